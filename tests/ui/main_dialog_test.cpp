// SPDX-License-Identifier: Apache-2.0
// The main dialog against the in-process simulator: three Ethernet
// controllers on 127.0.0.11..13 and one on a pty, all on the virtual clock.
// Modal steps and message boxes are recorded, never shown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QContextMenuEvent>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <map>

#include "fleet/host_lock.h"
#include "network/fully_functional_nw.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "tests/testkit/testkit.h"
#include "tests/ui/csv_reader.h"
#include "tests/ui/ui_testkit.h"
#include "ui/about_dlg.h"
#include "ui/brixmond_dlg.h"
#include "ui/change_ip_dlg.h"
#include "ui/controller_table.h"
#include "ui/dialog_support.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/ui_change_ip_dlg.h"

namespace {

using Boxes = std::vector<std::string>;

// Opens the real dialog for each test and lets it find the simulated controllers. A test drives
// the widgets with mouse and keys, then advances the virtual clock with Tick or RunUntil, which is
// when replies arrive and the window refreshes. What the dialog would have asked or shown ends up
// in modal_, where the test reads it, or is answered from there through nextFile, answer and
// onDialog.
class MainDialogTest : public testing::Test {
 protected:
  // The simulator and the platform overrides must stand before the dialog is made, since opening
  // it starts the first search. A skip or a failed ASSERT leaves dialog_ null, and the test body
  // does not run.
  void SetUp() override {
    if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
    std::string error;
    ASSERT_TRUE(simulator_.Start(&error)) << error;
    for (const char* address : {"127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
      ASSERT_TRUE(simulator_.AddEthernet(address, {}, &error)) << error;
    }
    // The serial controller is reached through a pty. Mapping COM1 to the pty's slave path lets
    // the dialog open it under the port name that the list then shows.
    serial_ = simulator_.AddSerial({}, &error);
    ASSERT_TRUE(serial_) << error;
    platform::SetComMap({{1, serial_->slavePath()}});
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
    // Switched off so that a test can see OnInitDialog switch it on again;
    // ListsTheControllersFromTheFirstTick checks that.
    CBrixmondApp::SetTimerDispatchEnabled(false);

    dialog_ = std::make_unique<CBrixmondDlg>();
    dialog_->show();
    ASSERT_TRUE(dialog_->OnInitDialog());
  }
  // The dialog goes first, while the addresses and the COM map it was opened with are still in
  // force. This also runs after a skipped SetUp, where dialog_ is null and the reset does nothing.
  // The overrides are process-wide, so leaving them set would carry over into the next test.
  void TearDown() override {
    dialog_.reset();
    platform::SetLocalIPv4Addresses({});
    platform::ResetComMap();
  }

  Ui::CBrixmondDlg& c() { return dialog_->controls(); }
  QTableView* list() { return c().controllerList; }
  // Takes a row as the view shows it, after sorting and filtering, not the row of the dialog's own
  // listModel.
  uitest::Cell Item(int row, int column) { return uitest::CellOf(list(), row, column); }
  // Advances the virtual clock by n refresh intervals, so replies that are due arrive and the
  // window is redrawn without real waiting.
  void Tick(int n = 1) { fx_.loop().RunFor(n * CBrixmondDlg::kRefreshInterval); }
  bool RunUntil(const std::function<bool()>& pred, uint32_t ms) {
    return fx_.loop().RunUntil(pred, ms);
  }
  // Row of the controller whose last column starts with text.
  int RowOf(const QString& where) {
    for (int r = 0; r < list()->model()->rowCount(); ++r)
      if (Item(r, 2)->text().startsWith(where)) return r;
    return -1;
  }
  // Controller index of the row showing that address.
  int RowIndexOf(const QString& where) {
    for (int i = 0; i < dialog_->listModel().rowCount(); ++i)
      if (dialog_->listModel().index(i, ui::kWhereColumn).data().toString().startsWith(where))
        return i;
    return -1;
  }
  // The first selected row, or -1 for none. With several rows selected it tells nothing of the
  // others.
  int SelectedRow() {
    const QModelIndexList rows = list()->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
  }
  // Clicks the centre of the row's first cell, as a user would, so the view's own selection
  // handling runs. A failed ASSERT here ends this helper but not the calling test, which goes on
  // with the old selection.
  void ClickRow(int row) {
    ASSERT_GE(row, 0);
    const QRect rect = list()->visualRect(list()->model()->index(row, 0));
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rect.center());
  }
  // Clears first because keyClicks adds to what is there. Typing key by key sends real key events
  // through the edit, which setText would bypass.
  void Type(QLineEdit* edit, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
  }
  sim::EmulatedController* Ethernet(int n) {
    return simulator_.FindByAddress("127.0.0.1" + std::to_string(n));
  }

  // Members are destroyed from the last to the first, so the loop and the recorder outlive the
  // simulator, and all of them outlive the dialog. Keep this order when adding a member.
  testkit::LoopFixture fx_;
  uitest::ModalRecorder modal_;
  sim::Simulator simulator_;
  // Borrowed from simulator_, which made it; the fixture does not delete it.
  sim::EmulatedController* serial_ = nullptr;
  std::unique_ptr<CBrixmondDlg> dialog_;
};

// The opened window starts with an empty list. One tick fills it with all four controllers, and a
// new search empties and refills it.
TEST_F(MainDialogTest, ListsTheControllersFromTheFirstTick) {
  EXPECT_EQ(dialog_->windowTitle(), "Vantorell Maintenance Application v3.7.1.1");
  // SetUp switched this off before making the dialog, so finding it on shows that opening the
  // dialog did it.
  EXPECT_TRUE(CBrixmondApp::TimerDispatchEnabled());
  EXPECT_EQ(list()->model()->rowCount(), 0) << "empty until the first tick";
  QStringList headers;
  for (int col = 0; col < 3; ++col)
    headers << list()->model()->headerData(col, Qt::Horizontal).toString();
  EXPECT_EQ(headers, (QStringList{"Serial Nr.", "Model", "IP / Port"}));

  Tick();
  ASSERT_EQ(list()->model()->rowCount(), 4);
  for (int n : {1, 2, 3}) {
    const int row = RowOf(QString("127.0.0.1%1 - ").arg(n));
    ASSERT_GE(row, 0) << n;
    EXPECT_EQ(Item(row, 0)->text().toStdString(), Ethernet(n)->serialNumber());
    EXPECT_EQ(Item(row, 1)->text(), "VNT-C400");
    EXPECT_EQ(Item(row, 2)->text(), QString("127.0.0.1%1 - UDP").arg(n));
  }
  const int serialRow = RowOf("COM1");
  ASSERT_GE(serialRow, 0);
  EXPECT_EQ(Item(serialRow, 2)->text(), "COM1");
  EXPECT_EQ(Item(serialRow, 0)->text().toStdString(), serial_->serialNumber());
  // The cell shows the port name only; the device path behind it is in the tooltip.
  EXPECT_EQ(Item(serialRow, 2)->toolTip(),
            ui::PlainToolTip(QString::fromStdString(serial_->slavePath())));

  // A new search empties the list at once; the next tick brings them back.
  ClickRow(0);
  QTest::mouseClick(c().controllerSearchButton, Qt::LeftButton);
  EXPECT_EQ(list()->model()->rowCount(), 0);
  EXPECT_TRUE(c().mainStateLabel->text().isEmpty());
  Tick();
  EXPECT_EQ(list()->model()->rowCount(), 4);
  EXPECT_TRUE(modal_.boxes.empty());
}

TEST_F(MainDialogTest, PanelAndControlsFollowTheSelection) {
  Tick();
  // Gathers the five controls whose state depends on the selection, in the order TCP, UDP, Change
  // IP, Send, Upgrade. The expected vectors below follow that order.
  auto enabled = [this] {
    return std::vector<bool>{c().tcpRadio->isEnabled(), c().udpRadio->isEnabled(),
                             c().changeIPButton->isEnabled(), c().sendCommandButton->isEnabled(),
                             c().upgradeFirmwareButton->isEnabled()};
  };
  EXPECT_EQ(enabled(), std::vector<bool>(5, false)) << "nothing selected";
  EXPECT_TRUE(c().webLinkButton->isHidden());
  EXPECT_TRUE(c().progressBar->isHidden());

  ClickRow(RowOf("127.0.0.12"));
  EXPECT_EQ(enabled(), std::vector<bool>(5, true));
  EXPECT_EQ(c().mainStateLabel->text(), "Main State Idle");
  EXPECT_FALSE(c().webLinkButton->isHidden());
  EXPECT_FALSE(c().webLinkGroup->isHidden());
  EXPECT_EQ(c().webLinkButton->text().toStdString(),
            "Open web page for VNT-C400 " + Ethernet(2)->serialNumber() + " 127.0.0.12");
  EXPECT_TRUE(c().udpRadio->isChecked());

  QTest::mouseClick(c().webLinkButton, Qt::LeftButton);
  // The first click succeeds and the second fails. Both addresses are recorded, but only the
  // failure writes a log line and shows a box, hence two URLs against one of each.
  modal_.openUrlResult = false;
  QTest::mouseClick(c().webLinkButton, Qt::LeftButton);
  EXPECT_EQ(modal_.openedUrls, (std::vector<QString>(2, "http://127.0.0.12/index.cgi")));
  EXPECT_EQ(fx_.LogCount("Error 0 occurred when trying to open http://127.0.0.12/index.cgi\r\n"),
            1);
  // With no browser the address is shown, with a button to copy it.
  EXPECT_EQ(modal_.boxes, (Boxes{"No web browser could be opened for the controller's web page:\n"
                                 "http://127.0.0.12/index.cgi"}));
  EXPECT_EQ(modal_.offeredCopies, std::vector<QString>{"http://127.0.0.12/index.cgi"});
  modal_.boxes.clear();

  ClickRow(RowOf("COM1"));
  // Protocol and IP settings belong to Ethernet controllers, so the first three are off. Commands
  // and firmware upgrades work over the serial port as well, so the last two stay on.
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, true, true}));
  EXPECT_TRUE(c().webLinkButton->isHidden()) << "a serial controller has no address";

  // The selection leaves with its row.
  list()->clearSelection();
  // Without a selection the panel is emptied at the latest by the next refresh, so the state is
  // checked after a tick.
  Tick();
  EXPECT_EQ(enabled(), std::vector<bool>(5, false));
  EXPECT_TRUE(c().mainStateLabel->text().isEmpty());
  EXPECT_TRUE(modal_.boxes.empty());
}

// Sends a command by button and then by the Enter key. Each time the tick after it lets the
// controller answer, and the panel shows the exchange.
TEST_F(MainDialogTest, CommandIsAnsweredAndShown) {
  Tick();
  ClickRow(RowOf("127.0.0.11"));
  Type(c().commandEdit, "MODEL");
  QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
  // Checked before the tick: the box is emptied on sending, without waiting for the answer.
  EXPECT_TRUE(c().commandEdit->text().isEmpty());
  Tick();
  EXPECT_TRUE(modal_.boxes.empty());
  EXPECT_EQ(Ethernet(1)->CountMessages("MODEL"), 1);
  EXPECT_EQ(c().lastCommandLabel->text(), "MODEL");
  EXPECT_EQ(c().messageStatusLabel->text(), "Command Message State Received");
  EXPECT_TRUE(c().lastReceivedEdit->toPlainText().contains("VNT-C400"));
  EXPECT_TRUE(c().messageErrorLabel->text().isEmpty());
  uitest::SaveScreenshot(dialog_.get(), "main-dialog-command");

  // Enter in the command box sends too; an unknown command comes back as
  // an error.
  c().commandEdit->setFocus();
  // A command the controller does not know still counts as one message received by it. The error
  // text therefore comes from its answer, not from a check in the dialog.
  Type(c().commandEdit, "FROB");
  QTest::keyClick(c().commandEdit, Qt::Key_Return);
  Tick();
  EXPECT_EQ(Ethernet(1)->CountMessages("FROB"), 1);
  EXPECT_EQ(c().messageErrorLabel->text(), "ERROR IN MESSAGE");
  EXPECT_TRUE(dialog_->isVisible()) << "Enter never closes the dialog";
}

// A model name made of markup must reach the labels, the received text and the link button as the
// characters it consists of.
TEST_F(MainDialogTest, ControllerTextsAreNeverMarkup) {
  std::string error;
  sim::ControllerConfig config;
  config.model = "<b>big</b>&amp;";
  ASSERT_TRUE(simulator_.AddEthernet("127.0.0.14", config, &error)) << error;
  // The controller was added after the dialog had opened, so a new search is run to bring it into
  // the list.
  QTest::mouseClick(c().controllerSearchButton, Qt::LeftButton);
  Tick();
  ClickRow(RowOf("127.0.0.14"));
  for (QLabel* label : dialog_->findChildren<QLabel*>()) {
    // Empty labels and those showing a picture carry no text that could be taken for markup. Every
    // other label must be set to plain text explicitly, as Qt's default for a label is to guess
    // the format.
    if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
  Type(c().commandEdit, "MODEL");
  QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
  Tick();
  EXPECT_TRUE(c().lastReceivedEdit->toPlainText().contains("<b>big</b>&amp;"));
  // In a button text Qt takes a single & as the mark of a mnemonic, so the dialog doubles it. The
  // model's "&amp;" becomes "&&amp;" here and is drawn as "&amp;".
  EXPECT_TRUE(c().webLinkButton->text().contains("<b>big</b>&&amp;"));
}

// Runs one table of bad inputs through three buttons and compares the exact boxes, in order. The
// order matters: a rejected number first gives the prompt for the field, then the message that the
// command was not sent.
TEST_F(MainDialogTest, RefusalsAreTold) {
  Tick();
  const int serialRow = RowOf("COM1");
  struct Case {
    const char* name;
    int row;  // -1: nothing selected
    const char* command;
    const char* retries;
    // A pointer to a member of the generated Ui class, so that a row of the table can name its
    // button before any dialog exists. It is applied with c().*k.button.
    QPushButton* Ui::CBrixmondDlg::*button;
    Boxes boxes;
    // Comes last with a valid default, so that only the case about the time-out has to give one.
    const char* timeout = "2000";
  } cases[] = {
      {"send without selection",
       -1,
       "VER",
       "2",
       &Ui::CBrixmondDlg::sendCommandButton,
       {"No Controller Selected"}},
      {"empty command, checked first",
       -1,
       "",
       "2",
       &Ui::CBrixmondDlg::sendCommandButton,
       {"No Command To Send"}},
      {"retries not a number",
       0,
       "VER",
       "abc",
       &Ui::CBrixmondDlg::sendCommandButton,
       {ui::kWholeNumberPrompt, "Command Not Sent - Validation Error"}},
      {"retries too big",
       0,
       "VER",
       "99999999999",
       &Ui::CBrixmondDlg::sendCommandButton,
       {ui::kWholeNumberPrompt, "Command Not Sent - Validation Error"}},
      {"negative retries",
       0,
       "VER",
       "-1",
       &Ui::CBrixmondDlg::sendCommandButton,
       {ui::kNotNegativePrompt, "Command Not Sent - Validation Error"}},
      {"negative time-out",
       0,
       "VER",
       "2",
       &Ui::CBrixmondDlg::sendCommandButton,
       {ui::kNotNegativePrompt, "Command Not Sent - Validation Error"},
       "-1"},
      {"upgrade without selection",
       -1,
       "",
       "2",
       &Ui::CBrixmondDlg::upgradeFirmwareButton,
       {"No Controller Selected"}},
      {"change IP without selection",
       -1,
       "",
       "2",
       &Ui::CBrixmondDlg::changeIPButton,
       {"No Controller Selected"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    modal_.boxes.clear();
    // Each case starts from no selection. Without this, a case with row -1 would inherit the row
    // clicked by the case before it.
    list()->clearSelection();
    if (k.row >= 0) ClickRow(k.row);
    // All three boxes are typed anew for each case, since a refused value stays in its box. The
    // "-1" of the time-out case would otherwise make later cases fail for the wrong reason.
    Type(c().commandEdit, k.command);
    Type(c().retriesEdit, k.retries);
    Type(c().timeoutEdit, k.timeout);
    (c().*k.button)->setEnabled(true);  // as if clicked while still enabled
    QTest::mouseClick(c().*k.button, Qt::LeftButton);
    EXPECT_EQ(modal_.boxes, k.boxes);
  }
  // The recorder's file requests are not cleared in the loop, so this covers all cases together.
  EXPECT_TRUE(modal_.fileRequests.empty()) << "no file dialog without a selection";
  for (int n : {1, 2, 3}) EXPECT_EQ(Ethernet(n)->CountMessages("VER"), 0);

  // A serial controller cannot change its IP settings.
  modal_.boxes.clear();
  ClickRow(serialRow);
  // The selection of a serial controller has turned the button off. Enabling it by hand reaches
  // the dialog's own check behind the button, and dialogsRun shows that the Change IP dialog was
  // not opened.
  c().changeIPButton->setEnabled(true);
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  EXPECT_EQ(modal_.boxes, (Boxes{"Selected Controller not Ethernet Type"}));
  EXPECT_EQ(modal_.dialogsRun, 0);
}

// Takes the two number boxes in turn and checks that a refusal leaves the focus in the wrong box
// with its text selected, ready to be typed over, and that a correct send works afterwards.
TEST_F(MainDialogTest, NegativeNumbersAreRefusedWhereTyped) {
  Tick();
  ClickRow(RowOf("127.0.0.11"));
  for (QLineEdit* box : {c().retriesEdit, c().timeoutEdit}) {
    SCOPED_TRACE(box->objectName().toStdString());
    modal_.boxes.clear();
    // Both boxes get valid values first and then only the tested one gets "-1", so the refusal can
    // come from that box alone.
    Type(c().retriesEdit, "2");
    Type(c().timeoutEdit, "2000");
    Type(box, "-1");
    Type(c().commandEdit, "VER");
    QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
    EXPECT_EQ(modal_.boxes, (Boxes{ui::kNotNegativePrompt, "Command Not Sent - Validation Error"}));
    EXPECT_EQ(dialog_->focusWidget(), box) << "the box is pointed out";
    EXPECT_EQ(box->selectedText(), "-1");
  }
  // Gives a command sent in spite of the refusal time to reach the controller before the count is
  // taken.
  Tick();
  EXPECT_EQ(Ethernet(1)->CountMessages("VER"), 0);

  // Nothing is held busy: the next proper send goes out and is answered.
  modal_.boxes.clear();
  // Only the time-out needs mending: the last pass left "2" in the retries box and "-1" in this
  // one.
  Type(c().timeoutEdit, "2000");
  Type(c().commandEdit, "VER");
  QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
  Tick();
  EXPECT_TRUE(modal_.boxes.empty());
  EXPECT_EQ(Ethernet(1)->CountMessages("VER"), 1);
  EXPECT_EQ(c().messageStatusLabel->text(), "Command Message State Received");
}

// Enter presses the button that has the focus, elsewhere it is the dialog's
// OK command (send from the command box, else nothing); Escape ends the
// dialog whatever has the focus.
TEST_F(MainDialogTest, EnterPressesTheFocusedButtonAndEscapeCloses) {
  Tick();
  ClickRow(RowOf("127.0.0.12"));
  const std::string webPage = "http://127.0.0.12/index.cgi";
  struct Case {
    const char* name;
    const char* focus;                 // object name
    // What the key press should cause, in the words built into done below. An empty list means
    // that Enter does nothing at all there.
    std::vector<std::string> onEnter;  // what Enter did
  } cases[] = {
      {"Controller Search", "controllerSearchButton", {"list emptied"}},
      {"Change IP", "changeIPButton", {"dialog Change IP Settings"}},
      {"Upgrade Firmware", "upgradeFirmwareButton", {"file Firmware Upgrade File Select"}},
      {"Send Command", "sendCommandButton", {"box No Command To Send"}},
      {"View Log", "viewLogButton", {"dialog Log Reader"}},
      {"web link", "webLinkButton", {"url " + webPage}},
      {"Close", "closeButton", {"closed"}},
      {"command box", "commandEdit", {"box No Command To Send"}},
      {"retries box", "retriesEdit", {}},
      {"UDP radio", "udpRadio", {}},
      {"list", "controllerList", {}},
  };
  // Every control is tried with both keys. With Escape the onEnter column is not used, as the one
  // expected outcome is that the window closes.
  for (bool escape : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (escape ? ", Escape" : ", Enter"));
      // An earlier pass may have emptied the list through Controller Search. The tick refills it,
      // and the selection after it is needed because Change IP, Upgrade and the web link cannot
      // take the focus without one.
      if (list()->model()->rowCount() == 0) Tick();
      if (SelectedRow() < 0) ClickRow(RowOf("127.0.0.12"));
      std::vector<std::string> done;
      std::vector<QString> titles;
      // Set again on each pass because it refers to the titles of that pass. It stands in for the
      // user: it notes which dialog came up and dismisses it.
      modal_.onDialog = [&titles](QDialog& d) {
        titles.push_back(d.windowTitle());
        d.reject();
        return d.result();
      };
      modal_.boxes.clear();
      modal_.fileRequests.clear();
      modal_.openedUrls.clear();
      // A value that is neither Accepted nor Rejected, so the Rejected checked below must come
      // from this key press and not from an earlier close.
      dialog_->setResult(-1);
      // Brings the window back if the pass before closed it.
      dialog_->show();
      // With an empty command box, a send shows itself as the box "No Command To Send" and puts
      // nothing on the wire.
      c().commandEdit->clear();
      QWidget* focus = dialog_->findChild<QWidget*>(k.focus);
      // A hidden or disabled control would not take the focus, and the key would then test some
      // other control.
      ASSERT_TRUE(focus && focus->isVisible() && focus->isEnabled());
      focus->setFocus(Qt::TabFocusReason);
      ASSERT_EQ(dialog_->focusWidget(), focus);
      QTest::keyClick(focus, escape ? Qt::Key_Escape : Qt::Key_Return);

      // Turns each recorded effect into a line of text. The lines come in this fixed order of
      // kinds, not in the order in which things happened, and any extra effect makes the
      // comparison fail.
      if (list()->model()->rowCount() == 0) done.push_back("list emptied");
      for (const QString& t : titles) done.push_back("dialog " + t.toStdString());
      for (const auto& r : modal_.fileRequests) done.push_back("file " + r.title.toStdString());
      for (const std::string& b : modal_.boxes) done.push_back("box " + b);
      for (const QString& u : modal_.openedUrls) done.push_back("url " + u.toStdString());
      if (!dialog_->isVisible()) {
        done.push_back("closed");
        EXPECT_EQ(dialog_->result(), QDialog::Rejected);
      }
      EXPECT_EQ(done, escape ? std::vector<std::string>{"closed"} : k.onEnter);
    }
  }
}

// The keyboard: Tab leaves the list without moving its selection and walks
// the controls in the order they stand; each mnemonic is one control's
// (Alt+F the File menu); the first Escape in the filter clears it, the next
// one closes the window.
TEST_F(MainDialogTest, KeyboardWalksTheWindowAndEscapeClearsTheFilterFirst) {
  Tick();
  ClickRow(RowOf("127.0.0.12"));
  // The refresh after the click brings the controls to the state of the selected controller, so
  // that all of them are in the Tab chain.
  Tick();
  const int selected = SelectedRow();
  std::vector<QString> order;
  dialog_->activateWindow();
  // Keyboard focus moves as it would for a user only in the active window, so the walk waits until
  // the window system has made it active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
  c().controllerSearchButton->setFocus(Qt::TabFocusReason);
  // Notes the focused control before pressing Tab, so 14 rounds give the starting button and the
  // 13 stops after it.
  for (int i = 0; i < 14; ++i) {
    QWidget* focus = dialog_->focusWidget();
    ASSERT_TRUE(focus);
    // The two protocol radios count as one stop, because Tab enters such a group at its checked
    // button. Which one that is depends on the controller, so both are noted as "radio".
    order.push_back(focus->objectName().endsWith("Radio") ? QString("radio") : focus->objectName());
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  EXPECT_EQ(order,
            (std::vector<QString>{
                "controllerSearchButton", "radio", "changeIPButton", "upgradeFirmwareButton",
                "filterEdit", "controllerList", "webLinkButton", "sendCommandButton", "commandEdit",
                "retriesEdit", "timeoutEdit", "lastReceivedEdit", "viewLogButton", "closeButton"}));
  EXPECT_EQ(SelectedRow(), selected) << "Tab in the list moved its selection";

  // One control per mnemonic, the menus' included.
  std::map<QChar, std::vector<std::string>> owners;
  // Files a text under the character after its first '&', in lower case since Alt+F and Alt+f are
  // the same key: "&File" goes under 'f'. Texts without an '&', or with nothing after it, have no
  // mnemonic and are passed over.
  auto note = [&owners](const QString& text, const std::string& who) {
    const qsizetype at = text.indexOf('&');
    if (at >= 0 && at + 1 < text.size()) owners[text[at + 1].toLower()].push_back(who);
  };
  for (auto* button : dialog_->findChildren<QAbstractButton*>())
    note(button->text(), button->objectName().toStdString());
  for (QAction* menu : dialog_->menuBar()->actions())
    note(menu->text(), "menu " + menu->text().toStdString());
  for (const auto& [key, who] : owners) EXPECT_EQ(who.size(), 1u) << "Alt+" << key.toLatin1();
  EXPECT_EQ(owners[QChar('f')], std::vector<std::string>{"menu &File"});

  // Escape: the filter first, then the window.
  Type(c().filterEdit, "no such controller");
  EXPECT_EQ(list()->model()->rowCount(), 0);
  QTest::keyClick(c().filterEdit, Qt::Key_Escape);
  EXPECT_TRUE(c().filterEdit->text().isEmpty());
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(list()->model()->rowCount(), 4);
  QTest::keyClick(c().filterEdit, Qt::Key_Escape);
  EXPECT_FALSE(dialog_->isVisible());
}

// Several rows selected: the commands for one controller are off and say
// why, Upgrade Firmware says it upgrades them all, and the count shows.
TEST_F(MainDialogTest, SeveralSelectedTurnOffTheOneControllerCommands) {
  Tick();
  EXPECT_EQ(c().countLabel->text(), "4 controllers, 0 selected");
  for (const char* where : {"127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
    // ClickRow has no modifier, so the clicks are made here. The first is plain and starts a new
    // selection; the other two hold Ctrl and add their rows to it.
    const QRect rect = list()->visualRect(list()->model()->index(RowOf(where), 0));
    QTest::mouseClick(list()->viewport(), Qt::LeftButton,
                      QString(where).endsWith("11") ? Qt::NoModifier : Qt::ControlModifier,
                      rect.center());
  }
  Tick();
  EXPECT_EQ(c().countLabel->text(), "4 controllers, 3 selected");
  for (QWidget* w : std::initializer_list<QWidget*>{c().sendCommandButton, c().changeIPButton,
                                                    c().tcpRadio, c().udpRadio}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(w->toolTip(), "Acts on one controller; 3 are selected");
  }
  EXPECT_TRUE(c().upgradeFirmwareButton->isEnabled());
  EXPECT_EQ(c().upgradeFirmwareButton->toolTip(),
            "Upgrades the 3 selected controllers, with a plan first");
  // The filter matches the three Ethernet addresses and hides COM1. The caption then adds how many
  // rows are shown, while the total stays at 4.
  Type(c().filterEdit, "127.0.0.1");
  EXPECT_EQ(c().countLabel->text(), "4 controllers, 3 selected, 3 shown");

  // One again: they act on it.
  c().filterEdit->clear();
  // A plain click drops the other rows from the selection. The controls must come back on and lose
  // the tooltip that explained why they were off.
  ClickRow(RowOf("127.0.0.12"));
  Tick();
  EXPECT_EQ(c().countLabel->text(), "4 controllers, 1 selected");
  EXPECT_TRUE(c().sendCommandButton->isEnabled());
  EXPECT_TRUE(c().sendCommandButton->toolTip().isEmpty());
}

// A plant's columns: the version each controller gave when found, the
// serial number whole beside a warning icon, the last result whole in its
// tooltip.
TEST_F(MainDialogTest, VersionColumnAndWholeSerials) {
  Tick();
  const int row = RowOf("127.0.0.11");
  ASSERT_GE(row, 0);
  EXPECT_EQ(list()->model()->headerData(ui::kVersionColumn, Qt::Horizontal).toString(), "Version");
  EXPECT_FALSE(Item(row, ui::kVersionColumn)->text().isEmpty());
  // The width the column needs: the serial number in the list's font, the icon beside it and 8
  // pixels more. Room for the icon is asked for whether or not this row shows one.
  const int serialWidth = list()->fontMetrics().horizontalAdvance(Item(row, 0)->text()) +
                          list()->iconSize().width() + 8;
  EXPECT_GE(list()->columnWidth(ui::kSerialColumn), serialWidth);
}

// Switching the radio changes the protocol kept for the controller. The list row shows it after a
// tick, and the next command is answered over TCP.
TEST_F(MainDialogTest, ProtocolRadioSetsTheControllerAndRewritesTheBoxes) {
  Tick();
  const int row = RowOf("127.0.0.13");
  ClickRow(row);
  // No command has been exchanged with this controller yet, so the text that replaces "unsent" is
  // empty.
  Type(c().commandEdit, "unsent");
  c().tcpRadio->click();
  EXPECT_TRUE(c().commandEdit->text().isEmpty()) << "replaced by the last exchanged command";
  Tick();
  EXPECT_EQ(Item(row, 2)->text(), "127.0.0.13 - TCP");
  EXPECT_TRUE(c().tcpRadio->isChecked());
  EXPECT_FALSE(c().udpRadio->isChecked());

  Type(c().commandEdit, "STATUS");
  QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
  Tick();
  EXPECT_EQ(c().messageStatusLabel->text(), "Command Message State Received");
  EXPECT_TRUE(c().lastReceivedEdit->toPlainText().contains("RUN"));
}

// A refused upgrade says why, for which controller and file, and the list
// keeps it as the row's last result.
TEST_F(MainDialogTest, RefusedUpgradeSaysWhyInItsBoxAndTheList) {
  QTemporaryDir dir;
  const QString bad = dir.filePath("bad.hex");
  {
    // The inner block closes the file at its end, so the line is on disk before the dialog reads
    // it.
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a hex line\n");
  }
  Tick();
  const int row = RowOf("127.0.0.11");
  ClickRow(row);
  modal_.nextFile = bad;
  QTest::mouseClick(c().upgradeFirmwareButton, Qt::LeftButton);
  ASSERT_EQ(modal_.boxes.size(), 1u);
  const std::string& box = modal_.boxes[0];
  // rfind with position 0 can only match at the very start, so this tests that the box begins with
  // the text, including the file and the number of the bad line.
  EXPECT_EQ(box.rfind("Upgrade Firmware - Request Failed\nFirmware file " + bad.toStdString() +
                          ", line 1: ",
                      0),
            0u)
      << box;
  EXPECT_NE(
      box.find("\nController " + Ethernet(1)->serialNumber() + " (VNT-C400, 127.0.0.11 - UDP)"),
      std::string::npos)
      << box;
  EXPECT_NE(box.find("\nFile: " + bad.toStdString()), std::string::npos) << box;
  // The file is refused before anything starts, so no upgrade may be left pending, which would
  // keep the window locked.
  EXPECT_FALSE(dialog_->getUpgradePending());
  Tick();
  // The row is looked up again after the tick instead of trusting the old number. The cell holds
  // the short result and the tooltip adds the reason.
  EXPECT_EQ(Item(RowOf("127.0.0.11"), ui::kResultColumn)->text(), "Upgrade refused");
  // The tooltip holds the result whole, then why.
  EXPECT_TRUE(Item(RowOf("127.0.0.11"), ui::kResultColumn)
                  ->toolTip()
                  .contains(">Upgrade refused\nFirmware file "));
  EXPECT_EQ(Ethernet(1)->CountMessages("DV"), 0) << "nothing was sent";
}

// The list sorts by any column and filters on any text; rows copy as
// tab-separated lines under a header.
TEST_F(MainDialogTest, ListSortsFiltersAndCopies) {
  Tick();
  ASSERT_EQ(list()->model()->rowCount(), 4);
  list()->sortByColumn(ui::kWhereColumn, Qt::DescendingOrder);
  QStringList order;
  for (int r = 0; r < 4; ++r) order << Item(r, ui::kWhereColumn)->text();
  // Texts compare by character, and 'C' comes after '1', so in descending order COM1 stands above
  // the addresses.
  EXPECT_EQ(order,
            (QStringList{"COM1", "127.0.0.13 - UDP", "127.0.0.12 - UDP", "127.0.0.11 - UDP"}));
  // The commands act on the controller shown, whatever the order.
  ClickRow(1);
  EXPECT_EQ(dialog_->getSelectedIndex(), RowIndexOf("127.0.0.13"));

  // The text is found in the middle of the cell, so the filter is not bound to the start as RowOf
  // is.
  QTest::keyClicks(c().filterEdit, "0.0.12");
  ASSERT_EQ(list()->model()->rowCount(), 1);
  EXPECT_EQ(Item(0, ui::kWhereColumn)->text(), "127.0.0.12 - UDP");
  c().filterEdit->clear();
  ASSERT_EQ(list()->model()->rowCount(), 4);

  list()->clearSelection();
  list()->selectionModel()->select(list()->model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list()->selectionModel()->select(list()->model()->index(3, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  const QString copied = ui::SelectedRowsText(*list()->selectionModel());
  const QStringList lines = copied.split('\n', Qt::SkipEmptyParts);
  // The header and two rows. Empty parts are skipped, so a line break at the end does not count as
  // a fourth line.
  ASSERT_EQ(lines.size(), 3) << copied.toStdString();
  EXPECT_EQ(lines[0], "Serial Nr.\tModel\tIP / Port\tVersion\tState\tLast Result");
  // The tab at the end is the empty Last Result column: a column without text keeps its place.
  EXPECT_EQ(lines[1], QString::fromStdString(Ethernet(2)->serialNumber()) +
                          "\tVNT-C400\t127.0.0.12 - UDP\tFW-1.2.3\tIdle\t");
  EXPECT_TRUE(lines[2].contains("\t127.0.0.11 - UDP\t"));
}

TEST_F(MainDialogTest, FirmwareUpgradeShowsProgressThenItsResult) {
  QTemporaryDir dir;
  const std::string firmware = uitest::WriteFirmware(dir, 600);
  // The second pass runs in the same window, so it also shows that a finished upgrade leaves
  // everything ready for the next one.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "wrong checksum" : "good image");
    Ethernet(1)->faults.wrongChecksum = fails;
    // Slow answers, so that ticks come during the load.
    Ethernet(1)->faults.replyDelayMs = 40;
    Tick();
    ClickRow(RowOf("127.0.0.11"));
    modal_.boxes.clear();
    modal_.nextFile = QString::fromStdString(firmware);
    QTest::mouseClick(c().upgradeFirmwareButton, Qt::LeftButton);
    ASSERT_TRUE(modal_.boxes.empty()) << modal_.boxes.front();
    const ui::FileDialogRequest& request = modal_.fileRequests.back();
    EXPECT_EQ(request.title, "Firmware Upgrade File Select");
    EXPECT_EQ(request.filter, "Firmware Upgrade Files (*.hex);;All Files (*)");
    EXPECT_EQ(request.defaultSuffix, "hex");
    // Checked before any tick: the click has only started the upgrade, and from then on the list
    // and the send button are locked and the wait cursor shows.
    EXPECT_TRUE(dialog_->getUpgradePending());
    EXPECT_EQ(dialog_->cursor().shape(), Qt::WaitCursor);
    EXPECT_FALSE(c().controllerList->isEnabled());
    EXPECT_FALSE(c().sendCommandButton->isEnabled());

    bool sawProgress = false;
    // The result box ends the loop. The limit of 120 ticks turns an upgrade that never ends into a
    // failed test instead of a hang.
    for (int i = 0; i < 120 && modal_.boxes.empty(); ++i) {
      Tick();
      // The bar is hidden at the start and perhaps at the end, so its texts are checked only on
      // ticks where it shows, and sawProgress makes sure there was at least one.
      if (!c().progressBar->isHidden()) {
        sawProgress = true;
        EXPECT_TRUE(c().byteCountLabel->text().startsWith("Transferred "));
        EXPECT_EQ(c().mainStateLabel->text(), "Main State Loading App");
        if (!fails) uitest::SaveScreenshot(dialog_.get(), "main-dialog-upgrade");
      }
    }
    EXPECT_TRUE(sawProgress);
    // A failure's reason follows the box text on its own line.
    ASSERT_EQ(modal_.boxes.size(), 1u);
    EXPECT_EQ(modal_.boxes.front().rfind(
                  fails ? "Firmware Upgrade Failed - please check log for results\n"
                          "checksum mismatch: calculated "
                        : "Firmware Upgrade Successful",
                  0),
              0u)
        << modal_.boxes.front();
    EXPECT_FALSE(dialog_->getUpgradePending());
    EXPECT_NE(dialog_->cursor().shape(), Qt::WaitCursor);
    EXPECT_TRUE(c().controllerList->isEnabled());
    // Two more refreshes would bring a second box if the finished result were not cleared once
    // shown.
    Tick(2);
    EXPECT_EQ(modal_.boxes.size(), 1u) << "the result is shown once";
  }
}

TEST_F(MainDialogTest, QuittingDuringAnUpgradeAsksFirst) {
  QTemporaryDir dir;
  const std::string firmware = uitest::WriteFirmware(dir, 600);
  Ethernet(1)->faults.replyDelayMs = 40;
  Tick();
  ClickRow(RowOf("127.0.0.11"));
  modal_.nextFile = QString::fromStdString(firmware);
  QTest::mouseClick(c().upgradeFirmwareButton, Qt::LeftButton);
  ASSERT_TRUE(dialog_->getUpgradePending());
  // Lets the upgrade get under way; with the slowed answers it is still running after three ticks.
  Tick(3);

  // Three ways out of the window, which must all lead to the same question.
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"Close", [this] { QTest::mouseClick(c().closeButton, Qt::LeftButton); }},
      {"Escape", [this] { QTest::keyClick(c().commandEdit, Qt::Key_Escape); }},
      {"window close", [this] { dialog_->close(); }},
  };
  for (const auto& [name, quit] : ways) {
    SCOPED_TRACE(name);
    modal_.questions.clear();
    // Plays the user's No. The upgrade goes on, so the next way out meets the same situation.
    modal_.answer = false;
    quit();
    ASSERT_EQ(modal_.questions.size(), 1u);
    EXPECT_TRUE(modal_.questions[0].startsWith("A firmware upgrade is running."));
    EXPECT_TRUE(modal_.questions[0].contains("Quitting stops it at its next safe point"));
    // The controller, and what stopping it now leaves it in.
    EXPECT_TRUE(
        modal_.questions[0].contains(QString::fromStdString(Ethernet(1)->serialNumber() + ": ")))
        << modal_.questions[0].toStdString();
    EXPECT_TRUE(dialog_->isVisible()) << "No keeps the dialog";
    EXPECT_TRUE(dialog_->getUpgradePending());
  }
  // Yes stops the upgrade; the window stays until it has stopped, then
  // closes after its result.
  modal_.questions.clear();
  modal_.answer = true;
  // The key press only asks for the stop and returns. The upgrade needs further ticks to reach a
  // point where it may end, so the window is still there.
  QTest::keyClick(c().commandEdit, Qt::Key_Escape);
  EXPECT_EQ(modal_.questions.size(), 1u);
  EXPECT_TRUE(dialog_->isVisible()) << "until the safe point";
  // The result box appears once the upgrade has ended, after which the window closes on its own
  // without another click.
  for (int i = 0; i < 120 && modal_.boxes.empty(); ++i) Tick();
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_NE(modal_.boxes[0].find("\nController " + Ethernet(1)->serialNumber()), std::string::npos)
      << modal_.boxes[0];
  EXPECT_NE(modal_.boxes[0].find("\nFile: "), std::string::npos) << modal_.boxes[0];
  EXPECT_FALSE(dialog_->isVisible()) << "closed after the result";

  // Once the upgrade has ended, quitting asks nothing.
  dialog_->show();
  modal_.questions.clear();
  QTest::mouseClick(c().closeButton, Qt::LeftButton);
  EXPECT_TRUE(modal_.questions.empty());
  EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(MainDialogTest, IpChangeThroughTheChangeIpDialog) {
  Tick();
  ClickRow(RowOf("127.0.0.12"));
  // Kept now because the change moves the controller from .12 to .22, after which Ethernet(2)
  // finds nothing and the serial number is the way to look it up.
  const std::string serialNumber = Ethernet(2)->serialNumber();

  // Closed with "Close": nothing is sent, nothing said.
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  EXPECT_EQ(modal_.dialogsRun, 1);
  EXPECT_TRUE(modal_.boxes.empty());
  EXPECT_FALSE(dialog_->getIPChangePending());

  // The dialog names the controller; a mask with a hole is refused in the
  // dialog, never sent, never offered again.
  QString named;
  // Runs in place of the modal loop and works the dialog's own controls. The cast holds because
  // the Change IP button is what opens a dialog here.
  modal_.onDialog = [&named](QDialog& d) {
    auto& ip = static_cast<CCtrChangeIPDlg&>(d).controls();
    named = ip.controllerLabel->text();
    ip.fixedRadio->click();
    ip.maskEdit->clear();
    QTest::keyClicks(ip.maskEdit, "255.0.255.0");
    QTest::mouseClick(ip.sendButton, Qt::LeftButton);
    // The flag stays true until a send is accepted, so the main dialog sees the same as if the
    // user had closed it.
    EXPECT_TRUE(static_cast<CCtrChangeIPDlg&>(d).cancelled) << "refused in the dialog";
    d.reject();
    return d.result();
  };
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  EXPECT_EQ(named,
            QString::fromStdString("Controller " + serialNumber + " (VNT-C400, 127.0.0.12)"));
  EXPECT_EQ(modal_.boxes,
            (Boxes{"Mask: not a subnet mask (ones from the left, then zeros): 255.0.255.0"}));
  EXPECT_FALSE(dialog_->getIPChangePending());
  modal_.boxes.clear();

  // Fixed address with an empty mask: nothing is sent.
  modal_.onDialog = [](QDialog& d) {
    EXPECT_EQ(static_cast<CCtrChangeIPDlg&>(d).controls().maskEdit->text(), "255.255.255.0");
    auto& ip = static_cast<CCtrChangeIPDlg&>(d).controls();
    ip.fixedRadio->click();
    ip.maskEdit->clear();
    QTest::mouseClick(ip.sendButton, Qt::LeftButton);
    return d.result();
  };
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  // The emptied mask is reported as 0.0.0.0. No change is started, so the following attempt begins
  // afresh.
  EXPECT_EQ(modal_.boxes, (Boxes{"No Change Performed - 192.168.1.1//0.0.0.0"}));

  modal_.boxes.clear();
  modal_.onDialog = [](QDialog& d) {
    auto& ip = static_cast<CCtrChangeIPDlg&>(d).controls();
    ip.fixedRadio->click();
    for (auto [edit, text] :
         {std::pair{ip.addressEdit, "127.0.0.22"}, std::pair{ip.maskEdit, "255.0.0.0"},
          std::pair{ip.gatewayEdit, "127.0.0.1"}}) {
      edit->clear();
      QTest::keyClicks(edit, text);
    }
    QTest::mouseClick(ip.sendButton, Qt::LeftButton);
    return d.result();
  };
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  EXPECT_TRUE(dialog_->getIPChangePending());
  EXPECT_TRUE(dialog_->getWaitCursorOn());
  // The change is done over several ticks, in which the controller takes its new address and is
  // found there. The box marks the end.
  for (int i = 0; i < 120 && modal_.boxes.empty(); ++i) Tick();
  // The controller is named by the address it had when the change began; the new one stands on its
  // own line.
  EXPECT_EQ(modal_.boxes, (Boxes{"IP Config Successful\nController " + serialNumber +
                                 " (VNT-C400, 127.0.0.12 - UDP)\nNew address: 127.0.0.22"}));
  uitest::SaveScreenshot(dialog_.get(), "main-dialog-ip-changed");
  auto* moved = simulator_.FindBySerial(serialNumber);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->address(), "127.0.0.22");
  // The list already shows the new address when the box appears, without another tick.
  EXPECT_GE(RowOf("127.0.0.22 - "), 0);
  EXPECT_FALSE(dialog_->getWaitCursorOn());
}

// The host lock of a command-line upgrade: the desktop's IP change is
// refused in a box naming its holder, and sends nothing; once free, the
// desktop holds it while its change runs.
TEST_F(MainDialogTest, IpChangeWaitsForNoOtherProgramOnTheNetwork) {
  Tick();
  ClickRow(RowOf("127.0.0.12"));
  HostLock other;
  std::string message;
  // The lock is taken by this same process, yet the dialog must treat it as another holder. That
  // is why the box below is expected to give the test's own pid, and the command text passed here.
  ASSERT_EQ(other.Take("upgrade app.hex 100121", false, message), HostLock::Outcome::kTaken);
  modal_.onDialog = [](QDialog& d) {
    auto& ip = static_cast<CCtrChangeIPDlg&>(d).controls();
    ip.fixedRadio->click();
    for (auto [edit, text] :
         {std::pair{ip.addressEdit, "127.0.0.22"}, std::pair{ip.maskEdit, "255.0.0.0"}}) {
      edit->clear();
      QTest::keyClicks(edit, text);
    }
    QTest::mouseClick(ip.sendButton, Qt::LeftButton);
    return d.result();
  };
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_EQ(modal_.boxes[0].rfind(
                "another brixmond-cli (pid " + std::to_string(getpid()) + ", started ", 0),
            0u)
      << modal_.boxes[0];
  EXPECT_NE(modal_.boxes[0].find(
                ": upgrade app.hex 100121) is working on this network; nothing was sent"),
            std::string::npos)
      << modal_.boxes[0];
  EXPECT_FALSE(dialog_->getIPChangePending());
  // Not one command reached the controller, so the lock is checked before the first message goes
  // out.
  EXPECT_TRUE(Ethernet(2)->messages().empty());

  other.Release();
  modal_.boxes.clear();
  // The onDialog hook is still set, so this click enters the same addresses again and differs from
  // the first try only in that the lock is free.
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  EXPECT_TRUE(dialog_->getIPChangePending());
  // Tried while the change is pending, which shows the dialog itself holding the lock. The last
  // Take shows that it lets go when the change has ended.
  EXPECT_EQ(other.Take("set-ip", false, message), HostLock::Outcome::kHeld);
  for (int i = 0; i < 120 && modal_.boxes.empty(); ++i) Tick();
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_EQ(modal_.boxes[0].rfind("IP Config Successful", 0), 0u) << modal_.boxes[0];
  EXPECT_EQ(other.Take("set-ip", false, message), HostLock::Outcome::kTaken) << message;
}

// Opens the dialog's context menu over the list and picks an item by text.
void PickFromContextMenu(QWidget* dialog, QWidget* over, const QString& item) {
  // Queued before the event is sent, because the menu runs its own event loop and sendEvent
  // returns only when it has closed. The timer fires inside that loop, with the menu open, so
  // callers can check the effect right after this function.
  QTimer::singleShot(0, [item] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    for (QAction* action : menu->actions()) {
      if (action->text() == item) {
        menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
        return;
      }
    }
    // Without closing the menu its loop would go on and the test would hang instead of reporting
    // the missing item.
    menu->close();
    ADD_FAILURE() << "no item " << item.toStdString();
  });
  const QPoint at = over->geometry().center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, dialog->mapToGlobal(at));
  QApplication::sendEvent(dialog, &event);
}

TEST_F(MainDialogTest, ControllerListSavedAsCsvOrJsonReadsBack) {
  Tick();
  ASSERT_EQ(list()->model()->rowCount(), 4);
  QTemporaryDir dir;
  // The ending of the chosen name decides the format. Both files are read back into the same kind
  // of map, so one set of checks serves for both.
  for (const char* name : {"site.csv", "site.json"}) {
    SCOPED_TRACE(name);
    modal_.boxes.clear();
    modal_.nextFile = dir.filePath(name);
    PickFromContextMenu(dialog_.get(), list(), "Save Controller List...");
    EXPECT_EQ(modal_.boxes, (Boxes{"Successfully saved controller list to file\n" +
                                   modal_.nextFile.toStdString()}));
    QFile file(modal_.nextFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();

    // One record per row, in list order: what the list shows, and more.
    std::vector<std::map<std::string, std::string>> saved;
    if (QString(name).endsWith(".csv")) {
      const auto records = uitest::ReadCsv(text.toStdString());
      // The header line and one record for each of the four controllers.
      ASSERT_EQ(records.size(), 5u);
      for (size_t r = 1; r < records.size(); ++r) {
        std::map<std::string, std::string> fields;
        // Pairs each value with its column name from the first record, so the checks do not depend
        // on the order of the columns.
        for (size_t k = 0; k < records[0].size() && k < records[r].size(); ++k)
          fields[records[0][k]] = records[r][k];
        saved.push_back(fields);
      }
    } else {
      const QJsonArray array = QJsonDocument::fromJson(text).array();
      ASSERT_EQ(array.size(), 4);
      for (const QJsonValue& v : array) {
        std::map<std::string, std::string> fields;
        const QJsonObject o = v.toObject();
        // Only "warnings" is a list in JSON. It is noted as an empty text to compare like the
        // empty CSV field, and that it is an array is checked apart.
        for (auto it = o.begin(); it != o.end(); ++it)
          fields[it.key().toStdString()] =
              it.value().isArray() ? "" : it.value().toString().toStdString();
        EXPECT_TRUE(o["warnings"].isArray());
        saved.push_back(fields);
      }
    }
    for (int row = 0; row < 4; ++row) {
      // Looking up a missing name in the map gives an empty text, so a field that was left out
      // fails where a value is expected.
      auto& f = saved[static_cast<size_t>(row)];
      EXPECT_EQ(f["serial"], Item(row, 0)->text().toStdString());
      EXPECT_EQ(f["model"], Item(row, 1)->text().toStdString());
      const std::string where = Item(row, 2)->text().toStdString();
      if (f["type"] == "serial") {
        EXPECT_EQ(f["port"], where);
        EXPECT_EQ(f["device"], serial_->slavePath());
        EXPECT_EQ(f["address"], "");
      } else {
        EXPECT_EQ(f["type"], "ethernet");
        EXPECT_EQ(f["address"] + " - " + f["protocol"], where);
        EXPECT_EQ(f["detail"], "FW-1.2.3");
        EXPECT_EQ(f["device"], "");
      }
      EXPECT_EQ(f["warnings"], "");
    }
  }
  const ui::FileDialogRequest& request = modal_.fileRequests.back();
  EXPECT_TRUE(request.save);
  EXPECT_EQ(request.filter, "CSV Files (*.csv);;JSON Files (*.json);;All Files (*)");

  // A file that cannot be written is told, with the reason.
  modal_.boxes.clear();
  // The directory "missing" does not exist, so the file cannot be created.
  modal_.nextFile = dir.filePath("missing/site.csv");
  PickFromContextMenu(dialog_.get(), list(), "Save Controller List...");
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_EQ(modal_.boxes[0].rfind("Failed to save controller list to file\n", 0), 0u);
  EXPECT_NE(modal_.boxes[0].find("missing/site.csv"), std::string::npos) << modal_.boxes[0];
  EXPECT_NE(modal_.boxes[0].find("; nothing was written"), std::string::npos) << modal_.boxes[0];
}

TEST_F(MainDialogTest, AboutBoxFromTheMenuAndF1) {
  std::vector<QString> titles;
  // Notes the title and dismisses the box at once, so the key press returns with the result ready
  // to check.
  modal_.onDialog = [&](QDialog& d) {
    titles.push_back(d.windowTitle());
    d.reject();
    return d.result();
  };
  QTest::keyClick(dialog_.get(), Qt::Key_F1);
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], "About Vantorell Maintenance Application ");
  CAboutDlg about;
  EXPECT_FALSE(about.findChildren<QLabel*>().empty());
}

// Makes pictures of the windows and compares nothing in them; it fails only if the controller
// cannot be found or clicked.
TEST_F(MainDialogTest, ScreenshotOfTheListedControllers) {
  Tick();
  ClickRow(RowOf("127.0.0.11"));
  Tick();
  uitest::SaveScreenshot(dialog_.get(), "main-dialog-controllers");
  CCtrChangeIPDlg changeIP;
  changeIP.show();
  uitest::SaveScreenshot(&changeIP, "change-ip-dialog");
  CAboutDlg about;
  about.show();
  uitest::SaveScreenshot(&about, "about-box");
}

TEST_F(MainDialogTest, AddressWarningMarksTheRowAndExplainsInItsTooltip) {
  Tick();
  // A controller answering with an address the interface's subnet does not hold.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(CControllerNW::kControlPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string reply = "X,VNT-C400,400006,FW-1,0A000005";
  ASSERT_EQ(sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(reply.size()));
  close(fd);
  // Four controllers from the simulator and this one. The network knows it as soon as the reply is
  // handled; the tick after it brings the row into the view.
  ASSERT_TRUE(RunUntil([&] { return dialog_->getNetwork()->getControllerCount() == 5; }, 1000));
  Tick();
  const int row = RowOf("10.0.0.5 - ");
  ASSERT_GE(row, 0);
  EXPECT_FALSE(Item(row, 0)->icon().isNull());
  EXPECT_EQ(Item(row, 1)->text(), "VNT-C400");
  EXPECT_TRUE(Item(row, 1)->toolTip().contains("outside 127.0.0.0/8"))
      << Item(row, 1)->toolTip().toStdString();
  // The counterpart: a controller with a fitting address has neither icon nor tooltip.
  const int good = RowOf("127.0.0.11 - ");
  ASSERT_GE(good, 0);
  EXPECT_TRUE(Item(good, 0)->icon().isNull());
  EXPECT_TRUE(Item(good, 0)->toolTip().isEmpty());
  EXPECT_EQ(list()->model()->columnCount(), ui::kListColumns);
}

// Hostile discovery fields reach the list as the plain text they are: no
// control or hidden character, no heading rendered, no image loaded.
TEST_F(MainDialogTest, HostileFieldsShowAsPlainTextInCellsAndTooltips) {
  Tick();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(CControllerNW::kControlPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The first may be dropped where it arrives; if listed, it shows escaped.
  for (const std::string& reply :
       {std::string(
            "X,\x1b]0;title\x07\x1b[2J\xe2\x80\x8f\xe2\x80\xa8\xef\xbb\xbfM,400008,D,7F00000E"),
        std::string("X,<h1>BIG</h1>,400007,<img src=\"/dev/zero\">,0A000006")})
    ASSERT_EQ(
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(reply.size()));
  close(fd);
  // Waits for the second reply only, as the first need not be listed. It was sent before the
  // second, so it has had its turn by then.
  ASSERT_TRUE(
      RunUntil([&] { return dialog_->getNetwork()->FindFromSerial("400007") != nullptr; }, 1000));
  Tick();
  const int row = RowOf("10.0.0.6 - ");
  ASSERT_GE(row, 0);
  EXPECT_EQ(Item(row, 1)->text(), "<h1>BIG</h1>");
  const QString tip = Item(row, 1)->toolTip();
  QTextDocument doc;
  // Renders the tooltip as Qt would. The warning must be readable in the result, while the raw tip
  // may not contain "<h1", so the model name must have been escaped.
  doc.setHtml(tip);
  EXPECT_TRUE(doc.toPlainText().contains("outside 127.0.0.0/8")) << tip.toStdString();
  EXPECT_EQ(tip.indexOf("<h1"), -1);
  // Goes through every row, so the first reply is covered too if it was listed.
  for (int r = 0; r < list()->model()->rowCount(); ++r)
    for (int column = 0; column < list()->model()->columnCount(); ++column)
      for (QChar ch : Item(r, column)->text()) {
        const ushort u = ch.unicode();
        // Refuses the control characters below 0x20 and from 0x7F to 0x9F, the line separator
        // U+2028 and invisible format characters. A tab, 0x09, would fail here.
        EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 ||
                     ch.category() == QChar::Other_Format)
            << Item(r, column)->text().toStdString();
      }
  ClickRow(row);
  Tick();
  EXPECT_TRUE(c().webLinkButton->text().contains("<h1>BIG</h1> 400007"))
      << c().webLinkButton->text().toStdString();
}

}  // namespace

// Rows that did not change are not set again each second (a text written
// into one stays), and a list at its cap says in its caption how many
// replies it left out.
TEST(MainDialogList, UnchangedRowsStayUntouchedAndTheCaptionTellsWhatWasLeftOut) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  testkit::LoopFixture fx;
  uitest::ModalRecorder modal;
  sim::Simulator simulator;
  std::string error;
  ASSERT_TRUE(simulator.Start(&error)) << error;
  for (const char* address : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
    ASSERT_TRUE(simulator.AddEthernet(address, {}, &error)) << error;
  platform::SetComMap({});
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  // The cap is process-wide. It is lowered only while the dialog opens and put back right after,
  // so that other tests get the default.
  CControllerNW::SetListCap(2);
  auto dialog = std::make_unique<CBrixmondDlg>();
  dialog->show();
  ASSERT_TRUE(dialog->OnInitDialog());
  CControllerNW::SetListCap(CControllerNW::kDefaultListCap);
  QTableView* list = dialog->controls().controllerList;
  // Three controllers answer and two fit, so the list stays at two rows and the caption reports
  // one reply left out.
  ASSERT_TRUE(fx.loop().RunUntil([&] { return list->model()->rowCount() == 2; }, 5000));
  fx.loop().RunFor(2 * CBrixmondDlg::kRefreshInterval);
  EXPECT_EQ(dialog->controls().controllerListGroup->title(),
            "Controller List - 1 replies left out (list full at 2)");
  int changed = 0;
  // Connected only after the list has settled, so that the changes made while filling it are not
  // counted.
  QObject::connect(&dialog->listModel(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
  fx.loop().RunFor(2 * CBrixmondDlg::kRefreshInterval);
  EXPECT_EQ(changed, 0) << "rows set again although nothing changed";
  // Destroyed by hand so that it is gone before the overrides it was opened with are reset.
  dialog.reset();
  platform::SetLocalIPv4Addresses({});
  platform::ResetComMap();
}

namespace {

// A second program on the control port: the user hears which port and
// address, and what to do, instead of an empty list.
TEST(MainDialogSecondProgram, TellsWhoHoldsTheControlPort) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "binds the fixed port in its own namespace";
  // Holds the control port for the whole life of the dialog, so the dialog cannot bind it. It is
  // closed only after the inner block has destroyed the dialog.
  const int other = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // The literal port is the same number that the expected message names.
  at.sin_port = htons(30310);
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  testkit::LoopFixture fx;
  uitest::ModalRecorder modal;
  CBrixmondApp::SetTimerDispatchEnabled(false);
  {
    CBrixmondDlg dialog;
    dialog.show();
    // The dialog still opens when the port is taken; the user is told in a box instead.
    ASSERT_TRUE(dialog.OnInitDialog());
  }
  close(other);
  platform::SetLocalIPv4Addresses({});
  // Guards the call to back() below, which needs at least one box. Only the last box is compared,
  // so others may come before it.
  ASSERT_FALSE(modal.boxes.empty());
  EXPECT_EQ(modal.boxes.back(),
            "No controllers can be found over Ethernet\nanother program uses UDP port 30310 on "
            "127.0.0.1.\nAnother copy of this program or a brixmond-cli may be running: end it, "
            "then press Controller Search.");
}

}  // namespace
