// SPDX-License-Identifier: Apache-2.0
// The change-IP dialog and the log viewer, driven through their controls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>

#include "platform/clock.h"
#include "support/app.h"
#include "tests/ui/ui_testkit.h"
#include "ui/change_ip_dlg.h"
#include "ui/dialog_support.h"
#include "ui/ip_address_edit.h"
#include "ui/log_dlg.h"
#include "ui/ui_change_ip_dlg.h"
#include "ui/ui_log_dlg.h"

namespace {

// --- change IP ----------------------------------------------------------------

TEST(ChangeIPDialog, SendAtOnceGivesDhcpAndTheDefaults) {
  // The dialog is pressed without being shown: the click alone has to fill in the results.
  CCtrChangeIPDlg dialog;
  auto& c = dialog.controls();
  EXPECT_EQ(dialog.windowTitle(), "Change IP Settings");
  EXPECT_TRUE(c.dhcpRadio->isChecked());
  for (QLineEdit* edit : {c.addressEdit, c.maskEdit, c.gatewayEdit})
    EXPECT_FALSE(edit->isEnabled());
  // Cancelled is the starting state, and Send is what clears it, so a dialog left in another way
  // still reads as cancelled.
  EXPECT_TRUE(dialog.cancelled);

  QTest::mouseClick(c.sendButton, Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(dialog.cancelled);
  EXPECT_TRUE(dialog.dhcpChosen);
  // The address texts are copied out even with DHCP chosen; here they are the boxes' untouched
  // defaults.
  EXPECT_EQ(dialog.addressText, "192.168.1.1");
  EXPECT_EQ(dialog.maskText, "255.255.255.0");
  EXPECT_EQ(dialog.gatewayText, "0.0.0.0");
}

TEST(ChangeIPDialog, FixedIpEnablesTheAddressesAndSendsWhatWasTyped) {
  CCtrChangeIPDlg dialog;
  dialog.show();
  auto& c = dialog.controls();
  c.fixedRadio->click();
  for (QLineEdit* edit : {c.addressEdit, c.maskEdit, c.gatewayEdit}) EXPECT_TRUE(edit->isEnabled());
  // Back and forth, to see that the boxes follow the radios in both directions and not just on the
  // first change.
  c.dhcpRadio->click();
  for (QLineEdit* edit : {c.addressEdit, c.maskEdit, c.gatewayEdit})
    EXPECT_FALSE(edit->isEnabled());
  c.fixedRadio->click();

  // Cleared because the boxes start with default addresses, which the typed characters would
  // otherwise join.
  c.addressEdit->clear();
  QTest::keyClicks(c.addressEdit, "10.1.2.3");
  c.maskEdit->clear();
  QTest::keyClicks(c.maskEdit, "255.0.0.0");
  c.gatewayEdit->clear();
  QTest::keyClick(c.addressEdit, Qt::Key_Return);  // Enter is "Send"
  EXPECT_FALSE(dialog.cancelled);
  EXPECT_FALSE(dialog.dhcpChosen);
  EXPECT_EQ(dialog.addressText, "10.1.2.3");
  EXPECT_EQ(dialog.maskText, "255.0.0.0");
  EXPECT_EQ(dialog.gatewayText, "") << "a blank box is passed on blank";
}

// A partly typed address is refused with a message naming the box, which
// keeps the focus; the dialog stays open and nothing is sent.
TEST(ChangeIPDialog, IncompleteAddressesAreRefused) {
  // Collects the texts of message boxes in modal.boxes, where each case compares them with what it
  // expects.
  uitest::ModalRecorder modal;
  struct Case {
    // A pointer to member, since the table is built before there is a dialog; each case applies it
    // to the controls of its own dialog.
    QLineEdit* Ui::CCtrChangeIPDlg::*box;
    const char* typed;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {&Ui::CCtrChangeIPDlg::addressEdit, "127.0.0",
       "Incomplete address for IP #: 127.0.0 - please enter four numbers from 0 to 255, "
       "separated by dots."},
      {&Ui::CCtrChangeIPDlg::maskEdit, "255.255",
       "Incomplete address for Mask: 255.255 - please enter four numbers from 0 to 255, "
       "separated by dots."},
      {&Ui::CCtrChangeIPDlg::gatewayEdit, "10.0.0.",
       "Incomplete address for Gateway: 10.0.0. - please enter four numbers from 0 to 255, "
       "separated by dots."},
      {&Ui::CCtrChangeIPDlg::gatewayEdit, "1..2.3",
       "Incomplete address for Gateway: 1..2.3 - please enter four numbers from 0 to 255, "
       "separated by dots."},
      {&Ui::CCtrChangeIPDlg::addressEdit, "10.0.0.9", nullptr},
      {&Ui::CCtrChangeIPDlg::gatewayEdit, "", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    modal.boxes.clear();
    CCtrChangeIPDlg dialog;
    dialog.show();
    auto& c = dialog.controls();
    c.fixedRadio->click();
    QLineEdit* box = c.*k.box;
    // Only the box under test changes. The other two keep their defaults, so a refusal can come
    // from this box alone.
    box->clear();
    QTest::keyClicks(box, k.typed);
    // The focus is moved off the box first; finding it there again after Send is then the work of
    // the refusal.
    c.sendButton->setFocus();
    QTest::mouseClick(c.sendButton, Qt::LeftButton);
    if (k.message) {
      EXPECT_EQ(modal.boxes, (std::vector<std::string>{k.message}));
      EXPECT_TRUE(dialog.cancelled);
      EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
      EXPECT_EQ(dialog.focusWidget(), box);
      // The whole text is selected as well, so typing again replaces it.
      EXPECT_EQ(box->selectedText(), k.typed);
    } else {
      EXPECT_TRUE(modal.boxes.empty());
      EXPECT_FALSE(dialog.cancelled);
      // Picks the result field that belongs to the box. Only address and gateway are told apart,
      // because the accepted cases use just these two; an accepted mask case would need its own
      // branch, or it would be compared with gatewayText.
      EXPECT_EQ(
          (dialog.*(k.box == &Ui::CCtrChangeIPDlg::addressEdit ? &CCtrChangeIPDlg::addressText
                                                               : &CCtrChangeIPDlg::gatewayText)),
          k.typed);
    }
  }

  // With DHCP chosen the boxes are not used, whatever they hold.
  CCtrChangeIPDlg dialog;
  dialog.show();
  auto& c = dialog.controls();
  c.fixedRadio->click();
  c.maskEdit->clear();
  // The same kind of partial mask that is refused above when the fixed address is chosen.
  QTest::keyClicks(c.maskEdit, "255");
  c.dhcpRadio->click();
  modal.boxes.clear();
  QTest::mouseClick(c.sendButton, Qt::LeftButton);
  EXPECT_TRUE(modal.boxes.empty());
  EXPECT_FALSE(dialog.cancelled);
  EXPECT_TRUE(dialog.dhcpChosen);
}

// Enter presses the focused button, else the default one ("Send"); Escape
// cancels wherever the focus is.
TEST(ChangeIPDialog, EnterPressesTheFocusedButtonEscapeCancels) {
  struct Case {
    const char* name;
    const char* focus;  // object name
    // Applies to the Enter round only; with Escape every case expects a cancelled dialog.
    bool enterSends;
  } cases[] = {
      {"Send", "sendButton", true},
      {"Close", "closeButton", false},
      {"address box", "addressEdit", true},
      {"Fixed IP radio", "fixedRadio", true},
  };
  for (bool escape : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (escape ? ", Escape" : ", Enter"));
      CCtrChangeIPDlg dialog;
      dialog.show();
      // Enables the address box, which could not take the focus otherwise.
      dialog.controls().fixedRadio->click();
      QWidget* focus = dialog.findChild<QWidget*>(k.focus);
      ASSERT_TRUE(focus);
      focus->setFocus(Qt::TabFocusReason);
      ASSERT_EQ(dialog.focusWidget(), focus);
      QTest::keyClick(focus, escape ? Qt::Key_Escape : Qt::Key_Return);
      // For "Close" with Enter, escape is false and enterSends is false, so sent is false: the
      // dialog is expected to be cancelled and rejected. For the address box with Enter, sent is
      // true through the default button.
      const bool sent = !escape && k.enterSends;
      EXPECT_FALSE(dialog.isVisible());
      EXPECT_EQ(dialog.cancelled, !sent);
      EXPECT_EQ(dialog.result(), sent ? QDialog::Accepted : QDialog::Rejected);
    }
  }
}

TEST(ChangeIPDialog, CloseAndEscapeCancel) {
  // The key goes to the dialog itself here, with no control given the focus beforehand.
  for (bool escape : {false, true}) {
    CCtrChangeIPDlg dialog;
    dialog.show();
    if (escape)
      QTest::keyClick(&dialog, Qt::Key_Escape);
    else
      QTest::mouseClick(dialog.controls().closeButton, Qt::LeftButton);
    EXPECT_TRUE(dialog.cancelled) << "escape " << escape;
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
  }
}

// Digits and dots only; what is typed stays as typed (never a digit
// dropped), and a number above 255 or a leading zero is told under the
// boxes at once.
TEST(ChangeIPDialog, AddressBoxesKeepWhatIsTypedAndTellWhatIsWrong) {
  struct Case {
    const char* typed;
    const char* shown;
    bool complete;
    const char* problem;  // under the boxes
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", true, ""},
      {"10.0.0.256", "10.0.0.256", false, "IP #: 256 is more than 255"},
      {"300.1.1.1", "300.1.1.1", false, "IP #: 300 is more than 255"},
      {"1a.b2", "1.2", false, ""},  // letters never get in
      {"1.2.3.4.5", "1.2.3.45", true, ""},
      {"0.0.0.1", "0.0.0.1", true, "IP #: 0.0.0.1 is not an address a controller can take"},
      {"1.2.3.", "1.2.3.", false, ""},
      {"10.01.0.1", "10.01.0.1", true, "IP #: 01 has a leading zero"},
      {"<b>x</b>", "", false, ""},
  };
  CCtrChangeIPDlg dialog;
  dialog.controls().fixedRadio->click();
  QLineEdit* edit = dialog.controls().addressEdit;
  for (const Case& c : cases) {
    edit->clear();
    // Typed key by key, so that each character has to pass the box's own filter.
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->text(), c.shown) << c.typed;
    EXPECT_EQ(ui::IsCompleteAddress(edit->text()), c.complete) << c.typed;
    EXPECT_EQ(dialog.controls().problemLabel->text(), c.problem) << c.typed;
  }
}

// Send runs the checks the command line's set-ip runs: a refusal names the
// box, which keeps the focus, and nothing is sent; a gateway outside the
// subnet is asked about.
TEST(ChangeIPDialog, SendChecksLikeSetIp) {
  uitest::ModalRecorder modal;
  // A case has a refusal, a question or neither, but not both. With neither, the dialog sends and
  // focus is not looked at; with a question, focus matters only when the answer is no.
  struct Case {
    const char* address;
    const char* mask;
    const char* gateway;
    const char* refusal;   // the box, or nullptr
    const char* question;  // asked, or nullptr
    const char* focus;
  } cases[] = {
      {"10.0.0.5", "255.255.255.0", "10.0.0.1", nullptr, nullptr, nullptr},
      {"10.0.0.5", "255.0.255.0", "0.0.0.0",
       "Mask: not a subnet mask (ones from the left, then zeros): 255.0.255.0", nullptr,
       "maskEdit"},
      {"10.0.0.256", "255.255.255.0", "0.0.0.0",
       "Wrong number in IP #: 10.0.0.256 - 256 is more than 255; please enter four numbers "
       "from 0 to 255, separated by dots.",
       nullptr, "addressEdit"},
      {"10.0.0.0", "255.255.255.0", "0.0.0.0",
       "IP #: 10.0.0.0 is the network address of its subnet 255.255.255.0", nullptr, "addressEdit"},
      {"0.1.2.3", "255.0.0.0", "0.0.0.0", "IP #: 0.1.2.3 is not an address a controller can take",
       nullptr, "addressEdit"},
      {"10.0.0.5", "255.255.255.0", "10.0.0.5", "Gateway: 10.0.0.5 is the controller's own address",
       nullptr, "gatewayEdit"},
      {"10.0.0.5", "255.255.255.0", "10.0.1.1", nullptr,
       "Gateway: 10.0.1.1 is outside the subnet of 10.0.0.5 with mask 255.255.255.0.\n\nThe "
       "controller will not reach other networks through it. Send anyway?",
       "gatewayEdit"},
  };
  for (bool yes : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.address) + " " + k.mask + " " + k.gateway);
      modal.boxes.clear();
      modal.questions.clear();
      modal.answer = yes;
      CCtrChangeIPDlg dialog;
      dialog.show();
      auto& c = dialog.controls();
      c.fixedRadio->click();
      for (auto [edit, text] : {std::pair{c.addressEdit, k.address}, std::pair{c.maskEdit, k.mask},
                                std::pair{c.gatewayEdit, k.gateway}}) {
        edit->clear();
        QTest::keyClicks(edit, text);
      }
      QTest::mouseClick(c.sendButton, Qt::LeftButton);
      // A refusal stops the sending whatever the answer. The outside gateway has no refusal but a
      // question, so there sent equals yes.
      const bool sent = !k.refusal && (!k.question || yes);
      EXPECT_EQ(modal.boxes,
                k.refusal ? std::vector<std::string>{k.refusal} : std::vector<std::string>{});
      EXPECT_EQ(modal.questions.size(), k.question ? 1u : 0u);
      // The size check above does not end the test when it fails, so an empty list must not be
      // indexed here.
      if (k.question && !modal.questions.empty()) {
        EXPECT_EQ(modal.questions[0], k.question);
      }
      EXPECT_EQ(dialog.cancelled, !sent);
      if (!sent) {
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
        // After a refusal this is the box at fault; after a question answered with no it is the
        // gateway box.
        EXPECT_EQ(dialog.focusWidget()->objectName(), k.focus);
      } else {
        EXPECT_EQ(dialog.maskText, k.mask);
      }
    }
  }
}

// Tab walks the boxes, then the radios, then the buttons, as they stand.
TEST(ChangeIPDialog, TabFollowsTheBoxesThenTheButtons) {
  CCtrChangeIPDlg dialog;
  dialog.show();
  // QApplication::focusWidget() is null unless a window of the application is active, and the loop
  // below uses it without a check.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  dialog.controls().fixedRadio->click();
  dialog.controls().addressEdit->setFocus(Qt::TabFocusReason);
  std::vector<QString> order;
  for (int i = 0; i < 6; ++i) {
    // The name is noted before Tab is pressed, so the box focused above is the first of the six
    // stops.
    order.push_back(QApplication::focusWidget()->objectName());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  // One stop for the two radios; the arrows move between them.
  ASSERT_EQ(order.size(), 6u);
  // The two radios count as one stop, so only the ending of the name is checked; it is then
  // replaced by a common name for the comparison of the whole order.
  EXPECT_TRUE(order[3].endsWith("Radio")) << order[3].toStdString();
  order[3] = "radio";
  EXPECT_EQ(order, (std::vector<QString>{"addressEdit", "maskEdit", "gatewayEdit", "radio",
                                         "sendButton", "closeButton"}));
}

// --- log viewer ---------------------------------------------------------------

class LogViewerTest : public testing::Test {
 protected:
  LogViewerTest() {
    CBrixmondApp::SetLogger(std::make_unique<CLogger>(100));
    // Three entries whose last letters tell their order. The tests compare only the ends of the
    // lines, so what the logger puts in front of the text does not matter.
    for (const char* text : {"A", "B", "C"}) CBrixmondApp::Log(INFO, text);
    // A fixed time, so that the name of a time-stamped dump is known beforehand: 2024-02-03
    // 04:05:06.007 becomes 20240203040506007.
    platform::SetUtcClock([] {
      platform::UtcTime t;
      t.year = 2024, t.month = 2, t.day = 3, t.hour = 4, t.minute = 5, t.second = 6;
      t.millisecond = 7;
      return t;
    });
  }
  // The logger and the clock are shared by the whole process and would otherwise stay set for the
  // tests that follow.
  ~LogViewerTest() override {
    platform::SetUtcClock({});
    CBrixmondApp::SetLogger(nullptr);
  }
  static QStringList Lines(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives no lines, which the caller's count of three then catches.
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The dump ends its lines with CR LF. Skipping empty parts drops the empty piece after the
    // last line end, so three entries give three lines.
    return QString::fromLatin1(file.readAll()).split("\r\n", Qt::SkipEmptyParts);
  }

  uitest::ModalRecorder modal;
  QTemporaryDir dir;
};

TEST_F(LogViewerTest, ListsNewestLineFirst) {
  CLogDlg viewer;
  QTreeWidget* list = viewer.controls().logList;
  EXPECT_EQ(viewer.windowTitle(), "Log Reader");
  EXPECT_EQ(list->headerItem()->text(0), "Log Text");
  EXPECT_EQ(list->columnWidth(0), 800);
  // An ASSERT, since the loop below would follow a null item if there were fewer rows.
  ASSERT_EQ(list->topLevelItemCount(), 3);
  QStringList texts;
  // Only the last character is the logged text; the logger's own prefix stands before it.
  for (int i = 0; i < 3; ++i) texts << list->topLevelItem(i)->text(0).right(1);
  EXPECT_EQ(texts, (QStringList{"C", "B", "A"}));
  CBrixmondApp::Log(INFO, "D");
  EXPECT_EQ(list->topLevelItemCount(), 3) << "a snapshot taken at opening";
}

TEST(LogRowText, LineBreaksAndControlsShowAsEscapes) {
  // Line breaks and tabs get their short escapes and other control bytes the form \x1B. A
  // backslash already in the entry is doubled, so the typed characters \x1B cannot be mistaken for
  // a real escape byte. The entry with a NUL gives its length of 7, or the string would end at
  // "nul".
  const std::pair<std::string, QString> cases[] = {
      {"plain text", "plain text"},
      {"VR\r\nVRBOOT V003\r\n>", "VR\\r\\nVRBOOT V003\\r\\n>"},
      {"a\tb\x1B[2J\x7F", "a\\tb\\x1B[2J\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"caf\xE9 \x9B", "caf\u00E9 \\x9B"},
      {"caf\xC3\xA9 \xC2\x9B", "caf\u00E9 \\xC2\\x9B"},
      {"a\xE2\x80\xAE"
       "b\xE2\x81\xA6"
       "c\xE2\x80\x8B",
       "a\\u202Eb\\u2066c\\u200B"},
      {"\\x1B \xEF\xBB\xBF\xE2\x80\xA8\xAD", "\\\\x1B \\uFEFF\\u2028\\xAD"},
      {"\xE0\x80\x80", "\u00E0\\x80\\x80"},
  };
  for (const auto& [entry, row] : cases) EXPECT_EQ(LogRowText(entry), row) << entry;
}

// Entries holding line breaks take one line like the rest: no row grows,
// none is cut.
TEST_F(LogViewerTest, EveryEntryOnOneRowOfOneHeight) {
  // Logged after the fixture's three entries, so with the newest first these two take rows 1 and
  // 0, and the plain "A" ends up in row 4.
  CBrixmondApp::Log(INFO, "Serial buffer - VR\r\nVRBOOT_ZEL V003\r\n>");
  CBrixmondApp::Log(INFO, "one\ntwo\nthree\nfour");
  CLogDlg viewer;
  viewer.show();
  QTreeWidget* list = viewer.controls().logList;
  ASSERT_EQ(list->topLevelItemCount(), 5);
  EXPECT_TRUE(list->topLevelItem(0)->text(0).endsWith("one\\ntwo\\nthree\\nfour"));
  EXPECT_TRUE(list->topLevelItem(1)->text(0).endsWith("VR\\r\\nVRBOOT_ZEL V003\\r\\n>"));
  const int plainHeight = list->visualItemRect(list->topLevelItem(4)).height();
  // Equal heights alone would also hold if every row had grown, so the plain row is first held to
  // about one line of text.
  EXPECT_LE(plainHeight, list->fontMetrics().height() + 8);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list->visualItemRect(list->topLevelItem(i)).height(), plainHeight) << i;
    EXPECT_FALSE(list->topLevelItem(i)->text(0).contains('\n'));
  }
  uitest::SaveScreenshot(&viewer, "log-viewer-line-breaks");
}

// Enter presses the focused button (there is no default one); Escape
// closes the viewer.
TEST_F(LogViewerTest, EnterPressesTheFocusedButtonEscapeCloses) {
  struct Case {
    const char* name;
    const char* focus;  // object name
    bool enterDumps;
    bool enterCloses;
  } cases[] = {
      {"Dump Log", "dumpLogButton", true, false},
      {"Close", "closeButton", false, true},
      {"list", "logList", false, false},
  };
  for (bool escape : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (escape ? ", Escape" : ", Enter"));
      // The recorder belongs to the fixture and outlives each viewer; without this the count below
      // would include earlier cases.
      modal.fileRequests.clear();
      CLogDlg viewer;
      viewer.show();
      QWidget* focus = viewer.findChild<QWidget*>(k.focus);
      ASSERT_TRUE(focus);
      focus->setFocus(Qt::TabFocusReason);
      ASSERT_EQ(viewer.focusWidget(), focus);
      QTest::keyClick(focus, escape ? Qt::Key_Escape : Qt::Key_Return);
      // A request for a file name is the sign that Dump Log was pressed.
      EXPECT_EQ(modal.fileRequests.size(), !escape && k.enterDumps ? 1u : 0u);
      // With Enter only the Close button hides the viewer: after a dump, or with the focus on the
      // list, it stays open. With Escape it is hidden in all three cases.
      EXPECT_EQ(viewer.isVisible(), !escape && !k.enterCloses);
    }
  }
}

TEST_F(LogViewerTest, DumpsUnderTheDefaultOrTheChosenName) {
  // The suggested name is not used as it stands: it is replaced by Log_ and the time from the
  // fixture's clock. Any other name is kept, as mine.log shows.
  struct Case {
    QString chosen;  // relative to the temporary folder
    QString written;
  } cases[] = {
      {"JustPressSaveforDefault.log", "Log_20240203040506007.log"},
      {"mine.log", "mine.log"},
  };
  for (const Case& c : cases) {
    CLogDlg viewer;
    modal.boxes.clear();
    // The recorder hands this to the viewer as the file the user chose.
    modal.nextFile = dir.filePath(c.chosen);
    QTest::mouseClick(viewer.controls().dumpLogButton, Qt::LeftButton);
    // The box names the file written, a time-stamped one too.
    const std::string folder = QDir(dir.path()).absolutePath().toStdString() + "/";
    EXPECT_EQ(modal.boxes, (std::vector<std::string>{"Successfully dumped log to file\n" + folder +
                                                     c.written.toStdString()}));
    const QStringList lines = Lines(dir.filePath(c.written));
    ASSERT_EQ(lines.size(), 3) << c.written.toStdString();
    // The file has the same order as the list, newest entry first.
    EXPECT_TRUE(lines[0].endsWith("C"));
    EXPECT_TRUE(lines[2].endsWith("A"));
  }
  // Requests are not cleared between the cases, so this is the one made in the first case.
  const ui::FileDialogRequest& request = modal.fileRequests.front();
  EXPECT_TRUE(request.save);
  EXPECT_EQ(request.defaultSuffix, "log");
  // With the default suffix added, this is the name that the first case gives as chosen and that
  // stands for a time-stamped file.
  EXPECT_EQ(request.initialName, "JustPressSaveforDefault");
  // The user's own folder, never a shared one.
  EXPECT_EQ(request.directory, qEnvironmentVariable("HOME") + "/");
  EXPECT_EQ(request.filter, "Log Files (*.log);;All Files (*)");
}

TEST_F(LogViewerTest, FailedOrCancelledDump) {
  CLogDlg viewer;
  // The folder does not exist, so the file cannot be created there, and the box has to name the
  // path that failed.
  modal.nextFile = dir.filePath("missing-folder/x.log");
  QTest::mouseClick(viewer.controls().dumpLogButton, Qt::LeftButton);
  EXPECT_EQ(modal.boxes, (std::vector<std::string>{"Failed to dump log to file\n" +
                                                   modal.nextFile.toStdString()}));
  EXPECT_TRUE(viewer.isVisible() || !viewer.result()) << "the viewer stays open";

  modal.boxes.clear();
  // An empty file name is how a cancelled file dialog looks to the viewer: nothing is written and
  // no box appears.
  modal.nextFile.clear();
  QTest::mouseClick(viewer.controls().dumpLogButton, Qt::LeftButton);
  EXPECT_TRUE(modal.boxes.empty());
}

TEST(LogDumpTarget, FolderEndsAtTheLastSlash) {
  // An empty name means that the suggested one was left as it was. The match is on the whole name,
  // so with .txt added it counts as the user's own. The path with a.log.d shows that the split is
  // at the last slash and not at the first place the name occurs; without a slash the folder is
  // empty.
  struct Case {
    const char* path;
    const char* name;
    const char* folder;
  } cases[] = {
      {"/tmp/JustPressSaveforDefault.log", "", "/tmp/"},
      {"/tmp/a.log", "a.log", "/tmp/"},
      {"/home/u/a.log.d/a.log", "a.log", "/home/u/a.log.d/"},
      {"/tmp/JustPressSaveforDefault.log.txt", "JustPressSaveforDefault.log.txt", "/tmp/"},
      {"a.log", "a.log", ""},
  };
  for (const Case& c : cases) {
    const LogDumpTarget t = LogDumpTargetFor(c.path);
    EXPECT_EQ(t.fileName, c.name) << c.path;
    EXPECT_EQ(t.folder, c.folder) << c.path;
  }
}

TEST_F(LogViewerTest, NeverSmallerThanCreatedAndButtonsStayInTheCorners) {
  CLogDlg viewer;
  viewer.show();
  const QSize min = viewer.minimumWindowSize();
  // Asks for half the minimum; the size must stop at the minimum itself.
  viewer.resize(min.width() / 2, min.height() / 2);
  EXPECT_EQ(viewer.size(), min);

  // Larger than at the start, so that the checks below see a layout worked out anew by the resize.
  viewer.resize(min.width() + 200, min.height() + 100);
  auto& c = viewer.controls();
  // The margin is half a button's height, and the list leaves room for three margins and the
  // button. With a button of 24 and a client height of 400, m is 12 and the list is 400 - 36 - 24
  // = 340 high: it ends at 352, and the button takes 364 to 388.
  const int m = c.dumpLogButton->height() / 2;
  const QRect client = viewer.rect();
  EXPECT_EQ(c.logList->geometry(), QRect(m, m, client.width() - 2 * m,
                                         client.height() - 3 * m - c.dumpLogButton->height()));
  // The bottom and right of a QRect are the last pixels inside it, hence the extra 1.
  EXPECT_EQ(c.dumpLogButton->geometry().bottomLeft(), QPoint(m, client.height() - m - 1));
  EXPECT_EQ(c.closeButton->geometry().bottomRight(),
            QPoint(client.width() - m - 1, client.height() - m - 1));
  uitest::SaveScreenshot(&viewer, "log-viewer");
}

}  // namespace

namespace {

// Boxes that tell of a failure or a refusal carry the warning icon.
TEST(MessageBoxIcon, FailuresWarnSuccessesInform) {
  // The icon is worked out from the text alone, so changing the wording of a message can change
  // its icon. The "Finished" summary gets neither icon, although its second line speaks of a
  // failure.
  const std::pair<const char*, QMessageBox::Icon> cases[] = {
      {"Firmware Upgrade Failed - please check log for results\nwhy", QMessageBox::Warning},
      {"IP Fixed - Request Failed", QMessageBox::Warning},
      {"No Controller Selected", QMessageBox::Warning},
      {"Selected Controller not Ethernet Type", QMessageBox::Warning},
      {"Error - RefreshControllerList Failed", QMessageBox::Warning},
      {"Unable to Set Up Ethernet Communications", QMessageBox::Warning},
      {"Mask: not a subnet mask (ones from the left, then zeros): 255.0.255.0",
       QMessageBox::Warning},
      {"Firmware Upgrade Successful\nController 100001", QMessageBox::Information},
      {"Successfully dumped log to file\n/tmp/x.log", QMessageBox::Information},
      {"Firmware Upgrade Finished\n1 failed", QMessageBox::NoIcon},
  };
  for (const auto& [text, icon] : cases) EXPECT_EQ(ui::BoxIconFor(text), icon) << text;
}

}  // namespace
