// The main dialog against the in-process simulator: three Ethernet
// controllers on 127.0.0.11..13 and one on a pty, all on the virtual clock.
// Modal steps and message boxes are recorded, never shown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <fstream>

#include "network/fully_functional_nw.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "tests/testkit/testkit.h"
#include "tests/ui/ui_testkit.h"
#include "ui/about_dlg.h"
#include "ui/brixmond_dlg.h"
#include "ui/change_ip_dlg.h"
#include "ui/dialog_support.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/ui_change_ip_dlg.h"

namespace {

using Boxes = std::vector<std::string>;

// An Intel HEX file of n 16-byte data lines from address 0.
std::string WriteFirmware(const QTemporaryDir& dir, int lines) {
  const std::string path = dir.filePath("app.hex").toStdString();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < lines; ++i) {
    const unsigned address = static_cast<unsigned>(i * 16);
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    char buf[64];
    std::snprintf(buf, sizeof buf, ":10%04X00", address);
    out << buf;
    for (int b = 0; b < 16; ++b) {
      const unsigned v = static_cast<unsigned>((i + b) & 0xFF);
      std::snprintf(buf, sizeof buf, "%02X", v);
      out << buf;
      sum += v;
    }
    std::snprintf(buf, sizeof buf, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out << buf;
  }
  out << ":00000001FF\r\n";
  return path;
}

class MainDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
    std::string error;
    ASSERT_TRUE(simulator_.Start(&error)) << error;
    for (const char* address : {"127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
      ASSERT_TRUE(simulator_.AddEthernet(address, {}, &error)) << error;
    }
    serial_ = simulator_.AddSerial({}, &error);
    ASSERT_TRUE(serial_) << error;
    platform::SetComMap({{1, serial_->slavePath()}});
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
    CBrixmondApp::SetTimerDispatchEnabled(false);

    dialog_ = std::make_unique<CBrixmondDlg>();
    dialog_->show();
    ASSERT_TRUE(dialog_->OnInitDialog());
  }
  void TearDown() override {
    dialog_.reset();
    platform::SetLocalIPv4Addresses({});
    platform::ResetComMap();
  }

  Ui::CBrixmondDlg& c() { return dialog_->controls(); }
  QTableWidget* list() { return c().controllerList; }
  void Tick(int n = 1) { fx_.loop().RunFor(n * CBrixmondDlg::kRefreshInterval); }
  bool RunUntil(const std::function<bool()>& pred, uint32_t ms) {
    return fx_.loop().RunUntil(pred, ms);
  }
  // Row of the controller whose last column starts with text.
  int RowOf(const QString& where) {
    for (int r = 0; r < list()->rowCount(); ++r)
      if (list()->item(r, 2)->text().startsWith(where)) return r;
    return -1;
  }
  void ClickRow(int row) {
    ASSERT_GE(row, 0);
    const QRect rect = list()->visualRect(list()->model()->index(row, 0));
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rect.center());
  }
  void Type(QLineEdit* edit, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
  }
  sim::EmulatedController* Ethernet(int n) {
    return simulator_.FindByAddress("127.0.0.1" + std::to_string(n));
  }

  testkit::LoopFixture fx_;
  uitest::ModalRecorder modal_;
  sim::Simulator simulator_;
  sim::EmulatedController* serial_ = nullptr;
  std::unique_ptr<CBrixmondDlg> dialog_;
};

TEST_F(MainDialogTest, ListsTheControllersFromTheFirstTick) {
  EXPECT_EQ(dialog_->windowTitle(), "Vantorell Maintenance Application v3.7.1.1");
  EXPECT_TRUE(CBrixmondApp::TimerDispatchEnabled());
  EXPECT_EQ(list()->rowCount(), 0) << "empty until the first tick";
  QStringList headers;
  for (int col = 0; col < 3; ++col) headers << list()->horizontalHeaderItem(col)->text();
  EXPECT_EQ(headers, (QStringList{"Serial Nr.", "Model", "IP / Port"}));

  Tick();
  ASSERT_EQ(list()->rowCount(), 4);
  for (int n : {1, 2, 3}) {
    const int row = RowOf(QString("127.0.0.1%1 - ").arg(n));
    ASSERT_GE(row, 0) << n;
    EXPECT_EQ(list()->item(row, 0)->text().toStdString(), Ethernet(n)->serialNumber());
    EXPECT_EQ(list()->item(row, 1)->text(), "VNT-C400");
    EXPECT_EQ(list()->item(row, 2)->text(), QString("127.0.0.1%1 - UDP").arg(n));
  }
  const int serialRow = RowOf("COM1");
  ASSERT_GE(serialRow, 0);
  EXPECT_EQ(list()->item(serialRow, 2)->text(), "COM1");
  EXPECT_EQ(list()->item(serialRow, 0)->text().toStdString(), serial_->serialNumber());
  EXPECT_EQ(list()->item(serialRow, 2)->toolTip().toStdString(), serial_->slavePath());

  // A new search empties the list at once; the next tick brings them back.
  ClickRow(0);
  QTest::mouseClick(c().controllerSearchButton, Qt::LeftButton);
  EXPECT_EQ(list()->rowCount(), 0);
  EXPECT_TRUE(c().mainStateLabel->text().isEmpty());
  Tick();
  EXPECT_EQ(list()->rowCount(), 4);
  EXPECT_TRUE(modal_.boxes.empty());
}

TEST_F(MainDialogTest, PanelAndControlsFollowTheSelection) {
  Tick();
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
  modal_.openUrlResult = false;
  QTest::mouseClick(c().webLinkButton, Qt::LeftButton);
  EXPECT_EQ(modal_.openedUrls, (std::vector<QString>(2, "http://127.0.0.12/index.cgi")));
  EXPECT_EQ(fx_.LogCount("Error 0 occurred when trying to open http://127.0.0.12/index.cgi\r\n"),
            1);

  ClickRow(RowOf("COM1"));
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, true, true}));
  EXPECT_TRUE(c().webLinkButton->isHidden()) << "a serial controller has no address";

  // The selection leaves with its row.
  list()->clearSelection();
  Tick();
  EXPECT_EQ(enabled(), std::vector<bool>(5, false));
  EXPECT_TRUE(c().mainStateLabel->text().isEmpty());
  EXPECT_TRUE(modal_.boxes.empty());
}

TEST_F(MainDialogTest, CommandIsAnsweredAndShown) {
  Tick();
  ClickRow(RowOf("127.0.0.11"));
  Type(c().commandEdit, "MODEL");
  QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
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
  Type(c().commandEdit, "FROB");
  QTest::keyClick(c().commandEdit, Qt::Key_Return);
  Tick();
  EXPECT_EQ(Ethernet(1)->CountMessages("FROB"), 1);
  EXPECT_EQ(c().messageErrorLabel->text(), "ERROR IN MESSAGE");
  EXPECT_TRUE(dialog_->isVisible()) << "Enter never closes the dialog";
}

TEST_F(MainDialogTest, ControllerTextsAreNeverMarkup) {
  std::string error;
  sim::ControllerConfig config;
  config.model = "<b>big</b>&amp;";
  ASSERT_TRUE(simulator_.AddEthernet("127.0.0.14", config, &error)) << error;
  QTest::mouseClick(c().controllerSearchButton, Qt::LeftButton);
  Tick();
  ClickRow(RowOf("127.0.0.14"));
  for (QLabel* label : dialog_->findChildren<QLabel*>()) {
    if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
  Type(c().commandEdit, "MODEL");
  QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
  Tick();
  EXPECT_TRUE(c().lastReceivedEdit->toPlainText().contains("<b>big</b>&amp;"));
  EXPECT_TRUE(c().webLinkButton->text().contains("<b>big</b>&&amp;"));
}

TEST_F(MainDialogTest, RefusalsAreTold) {
  Tick();
  const int serialRow = RowOf("COM1");
  struct Case {
    const char* name;
    int row;  // -1: nothing selected
    const char* command;
    const char* retries;
    QPushButton* Ui::CBrixmondDlg::*button;
    Boxes boxes;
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
    list()->clearSelection();
    if (k.row >= 0) ClickRow(k.row);
    Type(c().commandEdit, k.command);
    Type(c().retriesEdit, k.retries);
    (c().*k.button)->setEnabled(true);  // as if clicked while still enabled
    QTest::mouseClick(c().*k.button, Qt::LeftButton);
    EXPECT_EQ(modal_.boxes, k.boxes);
  }
  EXPECT_TRUE(modal_.fileRequests.empty()) << "no file dialog without a selection";
  for (int n : {1, 2, 3}) EXPECT_EQ(Ethernet(n)->CountMessages("VER"), 0);

  // A serial controller cannot change its IP settings.
  modal_.boxes.clear();
  ClickRow(serialRow);
  c().changeIPButton->setEnabled(true);
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  EXPECT_EQ(modal_.boxes, (Boxes{"Selected Controller not Ethernet Type"}));
  EXPECT_EQ(modal_.dialogsRun, 0);
}

TEST_F(MainDialogTest, ProtocolRadioSetsTheControllerAndRewritesTheBoxes) {
  Tick();
  const int row = RowOf("127.0.0.13");
  ClickRow(row);
  Type(c().commandEdit, "unsent");
  c().tcpRadio->click();
  EXPECT_TRUE(c().commandEdit->text().isEmpty()) << "replaced by the last exchanged command";
  Tick();
  EXPECT_EQ(list()->item(row, 2)->text(), "127.0.0.13 - TCP");
  EXPECT_TRUE(c().tcpRadio->isChecked());
  EXPECT_FALSE(c().udpRadio->isChecked());

  Type(c().commandEdit, "STATUS");
  QTest::mouseClick(c().sendCommandButton, Qt::LeftButton);
  Tick();
  EXPECT_EQ(c().messageStatusLabel->text(), "Command Message State Received");
  EXPECT_TRUE(c().lastReceivedEdit->toPlainText().contains("RUN"));
}

TEST_F(MainDialogTest, FirmwareUpgradeShowsProgressThenItsResult) {
  QTemporaryDir dir;
  const std::string firmware = WriteFirmware(dir, 600);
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
    EXPECT_TRUE(dialog_->getUpgradePending());
    EXPECT_EQ(dialog_->cursor().shape(), Qt::WaitCursor);
    EXPECT_FALSE(c().controllerList->isEnabled());
    EXPECT_FALSE(c().sendCommandButton->isEnabled());

    bool sawProgress = false;
    for (int i = 0; i < 120 && modal_.boxes.empty(); ++i) {
      Tick();
      if (!c().progressBar->isHidden()) {
        sawProgress = true;
        EXPECT_TRUE(c().byteCountLabel->text().startsWith("Transferred "));
        EXPECT_EQ(c().mainStateLabel->text(), "Main State Loading App");
        if (!fails) uitest::SaveScreenshot(dialog_.get(), "main-dialog-upgrade");
      }
    }
    EXPECT_TRUE(sawProgress);
    EXPECT_EQ(modal_.boxes, (Boxes{fails ? "Firmware Upgrade Failed - please check log for results"
                                         : "Firmware Upgrade Successful"}));
    EXPECT_FALSE(dialog_->getUpgradePending());
    EXPECT_NE(dialog_->cursor().shape(), Qt::WaitCursor);
    EXPECT_TRUE(c().controllerList->isEnabled());
    Tick(2);
    EXPECT_EQ(modal_.boxes.size(), 1u) << "the result is shown once";
  }
}

TEST_F(MainDialogTest, IpChangeThroughTheChangeIpDialog) {
  Tick();
  ClickRow(RowOf("127.0.0.12"));
  const std::string serialNumber = Ethernet(2)->serialNumber();

  // Closed with "Close": nothing is sent, nothing said.
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
  EXPECT_EQ(modal_.dialogsRun, 1);
  EXPECT_TRUE(modal_.boxes.empty());
  EXPECT_FALSE(dialog_->getIPChangePending());

  // Fixed address with an empty mask: nothing is sent.
  modal_.onDialog = [](QDialog& d) {
    auto& ip = static_cast<CCtrChangeIPDlg&>(d).controls();
    ip.fixedRadio->click();
    ip.maskEdit->clear();
    QTest::mouseClick(ip.sendButton, Qt::LeftButton);
    return d.result();
  };
  QTest::mouseClick(c().changeIPButton, Qt::LeftButton);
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
  for (int i = 0; i < 120 && modal_.boxes.empty(); ++i) Tick();
  EXPECT_EQ(modal_.boxes, (Boxes{"IP Config Successful"}));
  uitest::SaveScreenshot(dialog_.get(), "main-dialog-ip-changed");
  auto* moved = simulator_.FindBySerial(serialNumber);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->address(), "127.0.0.22");
  EXPECT_GE(RowOf("127.0.0.22 - "), 0);
  EXPECT_FALSE(dialog_->getWaitCursorOn());
}

TEST_F(MainDialogTest, AboutBoxFromTheMenuAndF1) {
  std::vector<QString> titles;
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
  ASSERT_TRUE(RunUntil([&] { return dialog_->getNetwork()->getControllerCount() == 5; }, 1000));
  Tick();
  const int row = RowOf("10.0.0.5 - ");
  ASSERT_GE(row, 0);
  EXPECT_FALSE(list()->item(row, 0)->icon().isNull());
  EXPECT_EQ(list()->item(row, 1)->text(), "VNT-C400");
  EXPECT_TRUE(list()->item(row, 1)->toolTip().contains("outside 127.0.0.0/8"))
      << list()->item(row, 1)->toolTip().toStdString();
  const int good = RowOf("127.0.0.11 - ");
  ASSERT_GE(good, 0);
  EXPECT_TRUE(list()->item(good, 0)->icon().isNull());
  EXPECT_TRUE(list()->item(good, 0)->toolTip().isEmpty());
  EXPECT_EQ(list()->columnCount(), 3);
}

}  // namespace
