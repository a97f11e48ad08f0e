// Several controllers upgraded from the desktop: three simulated Ethernet
// controllers selected in the list, the rollout planned in its dialog and
// run on the virtual clock, one controller faulty. The list then tells each
// controller's state and result, with the reason as tooltip, and the audit
// log holds a line for each controller that was upgraded.
#include <gtest/gtest.h>

#include <QFile>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "tests/testkit/testkit.h"
#include "tests/ui/ui_testkit.h"
#include "ui/brixmond_dlg.h"
#include "ui/controller_table.h"
#include "ui/fleet_upgrade_dlg.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/ui_fleet_upgrade_dlg.h"

namespace {

class FleetTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
    std::string error;
    ASSERT_TRUE(simulator_.Start(&error)) << error;
    for (const char* address : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
      ASSERT_TRUE(simulator_.AddEthernet(address, {}, &error)) << error;
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
    CBrixmondApp::SetTimerDispatchEnabled(false);
    dialog_ = std::make_unique<CBrixmondDlg>();
    dialog_->setAuditLogPath(audit_.filePath("audit.jsonl").toStdString());
    dialog_->show();
    ASSERT_TRUE(dialog_->OnInitDialog());
  }
  void TearDown() override {
    dialog_.reset();
    platform::SetLocalIPv4Addresses({});
  }
  QTableView* list() { return dialog_->controls().controllerList; }
  void Tick(int n = 1) { fx_.loop().RunFor(n * CBrixmondDlg::kRefreshInterval); }
  int RowOf(const QString& where) {
    for (int r = 0; r < list()->model()->rowCount(); ++r)
      if (uitest::CellOf(list(), r, ui::kWhereColumn).text().startsWith(where)) return r;
    return -1;
  }
  uitest::Cell Cell(const QString& where, int column) {
    return uitest::CellOf(list(), RowOf(where), column);
  }

  testkit::LoopFixture fx_;
  uitest::ModalRecorder modal_;
  sim::Simulator simulator_;
  QTemporaryDir audit_;
  std::unique_ptr<CBrixmondDlg> dialog_;
};

TEST_F(FleetTest, RolloutHaltsAtTheFaultyControllerAndTheListTellsWhy) {
  QTemporaryDir dir;
  const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 200));
  simulator_.FindByAddress("127.0.0.12")->faults.wrongChecksum = true;
  Tick();
  ASSERT_EQ(list()->model()->rowCount(), 3);
  // Sorted by address, all three selected: the plan keeps that order.
  list()->sortByColumn(ui::kWhereColumn, Qt::AscendingOrder);
  list()->selectAll();
  ASSERT_EQ(dialog_->SelectedIndices().size(), 3u);

  std::vector<std::string> planned, results;
  QString planSummary;
  bool startedBeforePlan = true;
  modal_.onDialog = [&](QDialog& d) {
    auto* fleet = qobject_cast<CFleetUpgradeDlg*>(&d);
    if (!fleet) return d.result();
    auto& f = fleet->controls();
    f.fileEdit->setText(firmware);
    f.parallelSpin->setValue(1);
    f.canarySpin->setValue(0);
    f.haltSpin->setValue(0);  // halt at the first failure
    startedBeforePlan = f.startButton->isEnabled();
    QTest::mouseClick(f.planButton, Qt::LeftButton);
    planSummary = f.summaryLabel->text();
    for (int r = 0; r < f.planList->topLevelItemCount(); ++r) {
      QTreeWidgetItem* row = f.planList->topLevelItem(r);
      planned.push_back(row->text(2).toStdString() + " " + row->text(4).toStdString());
    }
    // Nothing runs before Start.
    EXPECT_EQ(Cell("127.0.0.11", ui::kStateColumn).text(), "Idle");
    QTest::mouseClick(f.startButton, Qt::LeftButton);
    EXPECT_FALSE(f.closeButton->isEnabled()) << "no closing while controllers upgrade";
    // The list shows who is upgrading while the rollout runs.
    bool sawUpgrading = false;
    fx_.loop().RunUntil(
        [&] {
          sawUpgrading =
              sawUpgrading || Cell("127.0.0.11", ui::kStateColumn).text().startsWith("Upgrading");
          return f.closeButton->isEnabled();
        },
        120000);
    EXPECT_TRUE(sawUpgrading);
    for (int r = 0; r < f.planList->topLevelItemCount(); ++r)
      results.push_back(f.planList->topLevelItem(r)->text(6).toStdString());
    QTest::mouseClick(f.closeButton, Qt::LeftButton);
    return d.result();
  };
  QTest::mouseClick(dialog_->controls().upgradeFirmwareButton, Qt::LeftButton);
  ASSERT_EQ(modal_.dialogsRun, 1);
  EXPECT_FALSE(startedBeforePlan) << "Start waits for the plan";
  EXPECT_EQ(planned,
            (std::vector<std::string>{"127.0.0.11 - UDP upgrade", "127.0.0.12 - UDP upgrade",
                                      "127.0.0.13 - UDP upgrade"}));
  EXPECT_TRUE(planSummary.startsWith("Plan: 3 to upgrade")) << planSummary.toStdString();
  EXPECT_EQ(results,
            (std::vector<std::string>{"Upgrade succeeded", "Upgrade failed", "Not started"}));
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_EQ(
      modal_.boxes[0].rfind(
          "Firmware Upgrade Finished\n1 succeeded, 1 failed, 0 skipped, 1 not started\nHalted", 0),
      0u)
      << modal_.boxes[0];

  // States and reasons, read from the list.
  Tick(2);
  for (const char* where : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
    EXPECT_EQ(Cell(where, ui::kStateColumn).text(), "Idle") << where;
  EXPECT_EQ(Cell("127.0.0.11", ui::kResultColumn).text(), "Upgrade succeeded");
  EXPECT_TRUE(Cell("127.0.0.11", ui::kResultColumn).toolTip().isEmpty());
  EXPECT_EQ(Cell("127.0.0.12", ui::kResultColumn).text(), "Upgrade failed");
  EXPECT_TRUE(Cell("127.0.0.12", ui::kResultColumn).toolTip().contains("checksum"))
      << Cell("127.0.0.12", ui::kResultColumn).toolTip().toStdString();
  EXPECT_EQ(Cell("127.0.0.13", ui::kResultColumn).text(), "Not started");
  EXPECT_FALSE(Cell("127.0.0.13", ui::kResultColumn).toolTip().isEmpty());
  uitest::SaveScreenshot(dialog_.get(), "main-dialog-after-rollout");

  // One audit line per controller the rollout touched.
  std::ifstream log(audit_.filePath("audit.jsonl").toStdString());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"result\":\"success\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"result\":\"failed\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"tool\":\"brixmond\""), std::string::npos) << lines[1];
}

// A file the loader would refuse is refused at the plan, with its line.
TEST_F(FleetTest, RefusedFileSaysWhyAndNothingStarts) {
  QTemporaryDir dir;
  const QString bad = dir.filePath("bad.hex");
  {
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a hex line\n");
  }
  Tick();
  list()->selectAll();
  bool startEnabled = true;
  modal_.onDialog = [&](QDialog& d) {
    auto* fleet = qobject_cast<CFleetUpgradeDlg*>(&d);
    if (!fleet) return d.result();
    fleet->controls().fileEdit->setText(bad);
    QTest::mouseClick(fleet->controls().planButton, Qt::LeftButton);
    startEnabled = fleet->controls().startButton->isEnabled();
    d.reject();
    return d.result();
  };
  QTest::mouseClick(dialog_->controls().upgradeFirmwareButton, Qt::LeftButton);
  EXPECT_FALSE(startEnabled);
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_EQ(
      modal_.boxes[0].rfind(
          "Upgrade Firmware - Request Failed\nFirmware file " + bad.toStdString() + ", line 1", 0),
      0u)
      << modal_.boxes[0];
}

}  // namespace
