// SPDX-License-Identifier: Apache-2.0
// The desktop's upgrade of one controller, on the upgrade job: its result
// box tells the job's outcome (never success for a failure after the
// erase), quitting stops it at its next safe point and the controller ends
// where the question said, and the job's refusals are the box's reasons.
// The main dialog against the simulator on loopback, on the virtual clock.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "controller/controller.h"
#include "controller/firmware_manifest.h"
#include "controller/intel_hex.h"
#include "network/fully_functional_nw.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "support/sha256.h"
#include "tests/testkit/testkit.h"
#include "tests/ui/ui_testkit.h"
#include "ui/brixmond_dlg.h"
#include "ui/controller_table.h"
#include "ui/dialog_support.h"
#include "ui/ui_brixmond_dlg.h"

namespace {

constexpr int kLines = 600;  // of 16 data bytes

class SingleUpgradeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
    // A fleet memory of its own: versions other tests installed are no
    // downgrade here.
    setenv("XDG_STATE_HOME", dir_.filePath("state").toStdString().c_str(), 1);
    std::string error;
    ASSERT_TRUE(simulator_.Start(&error)) << error;
    c_ = simulator_.AddEthernet("127.0.0.11", {}, &error);
    ASSERT_TRUE(c_) << error;
    // Slow answers, so that the loop turns during each step.
    c_->faults.replyDelayMs = 40;
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
    CBrixmondApp::SetTimerDispatchEnabled(false);
    firmware_ = uitest::WriteFirmware(dir_, kLines);
    dialog_ = std::make_unique<CBrixmondDlg>();
    dialog_->setAuditLogPath(AuditPath());
    dialog_->show();
    ASSERT_TRUE(dialog_->OnInitDialog());
    Tick();
  }
  void TearDown() override {
    dialog_.reset();
    platform::SetLocalIPv4Addresses({});
    if (state_)
      setenv("XDG_STATE_HOME", state_->c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
  }
  const std::optional<std::string> state_ =
      std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME"))
                                    : std::nullopt;

  std::string AuditPath() const { return dir_.filePath("audit.jsonl").toStdString(); }
  std::vector<nlohmann::json> AuditLines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(AuditPath());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  Ui::CBrixmondDlg& c() { return dialog_->controls(); }
  void Tick(int n = 1) { fx_.loop().RunFor(n * CBrixmondDlg::kRefreshInterval); }
  CController* Record() { return dialog_->getNetwork()->FindFromSerial(c_->serialNumber()); }
  // Selects the controller and upgrades it from the file.
  void Upgrade(const std::string& file) {
    modal_.boxes.clear();
    modal_.questions.clear();
    QTableView* list = c().controllerList;
    ASSERT_EQ(list->model()->rowCount(), 1);
    const QRect rect = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    modal_.nextFile = QString::fromStdString(file);
    QTest::mouseClick(c().upgradeFirmwareButton, Qt::LeftButton);
  }
  // Ticks until the result box; false when none came.
  bool AwaitBox() {
    for (int i = 0; i < 200 && modal_.boxes.empty(); ++i) Tick();
    return modal_.boxes.size() == 1;
  }
  std::string Name() const {
    return "Controller " + c_->serialNumber() + " (VNT-C400, 127.0.0.11 - UDP)\nFile: " + firmware_;
  }
  bool Erased() const { return c_->inBootLoader() && !c_->appValid(); }

  testkit::LoopFixture fx_;
  uitest::ModalRecorder modal_;
  sim::Simulator simulator_;
  sim::EmulatedController* c_ = nullptr;
  QTemporaryDir dir_;
  std::string firmware_;
  std::unique_ptr<CBrixmondDlg> dialog_;
};

// The manifest beside the file: this version, these models, this file.
void WriteManifestFor(const std::string& firmware, const std::string& version,
                      const std::string& models, bool sameFile = true) {
  FirmwareFileSummary summary;
  ASSERT_TRUE(CheckFirmwareFile(firmware, 0, intel_hex::kDefaultRangeHigh, summary));
  FirmwareManifest m;
  m.version = version;
  m.models = {models};
  std::string error;
  ASSERT_TRUE(Sha256OfFile(firmware, m.sha256, error)) << error;
  if (!sameFile) m.sha256[0] = m.sha256[0] == '0' ? '1' : '0';
  m.checksum = summary.checksum;
  ASSERT_TRUE(WriteManifest(ManifestPathFor(firmware), m, error)) << error;
}

// Each ending as the box tells it, the simulator's own state beside it,
// and one audit line per upgrade.
TEST_F(SingleUpgradeTest, ResultBoxTellsTheJobsOutcome) {
  const std::string all = "All " + std::to_string(kLines * 16) + " data bytes";
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> fault;
    const char* manifestVersion;  // a manifest beside the file; null: none
    bool success;
    std::vector<std::string> lines;  // texts in the box's lines after the caption, in order
    bool erased;                     // the simulator: boot loader, application erased
  };
  const std::string failed = "Firmware Upgrade Failed - please check log for results";
  const Case cases[] = {
      {"good image",
       {},
       nullptr,
       true,
       {Name(), "Version: FW-1.2.3 before, V-", all + " of the file were loaded"},
       false},
      {"checksum mismatch after the load",
       [](sim::Faults& f) { f.wrongChecksum = true; },
       nullptr,
       false,
       {"checksum mismatch: calculated ", Name(),
        "The controller is in its boot loader, application erased: run the upgrade again.",
        "Version before the upgrade: ", all + " of the file were sent"},
       true},
      {"no answer in the data phase",
       [](sim::Faults& f) { f.silentDataPhase = true; },
       nullptr,
       false,
       {"no answer to a data batch after 4 tries", Name(),
        "The controller is in its boot loader, application erased: run the upgrade again.",
        "Version before the upgrade: ", " of the file's 9600 data bytes were sent"},
       true},
      {"not the manifest's version after the upgrade",
       {},
       "FW-100.0",
       false,
       {"reports version V-", Name(), "The controller is running the application loaded",
        "Version: V-", all + " of the file were sent"},
       false},
  };
  size_t audited = AuditLines().size();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c_->faults = {};
    c_->faults.replyDelayMs = 40;
    if (k.fault) k.fault(c_->faults);
    std::remove(ManifestPathFor(firmware_).c_str());
    if (k.manifestVersion) WriteManifestFor(firmware_, k.manifestVersion, "VNT-*");
    Upgrade(firmware_);
    ASSERT_TRUE(modal_.boxes.empty()) << modal_.boxes.front();
    ASSERT_TRUE(dialog_->getUpgradePending());
    // The list shows the load's progress meanwhile.
    bool sawProgress = false;
    for (int i = 0; i < 200 && modal_.boxes.empty(); ++i) {
      Tick();
      const QModelIndex state = dialog_->listModel().index(0, ui::kStateColumn);
      sawProgress = sawProgress || state.data(ui::kProgressRole).toInt() >= 0;
    }
    EXPECT_TRUE(sawProgress || !k.success);
    ASSERT_EQ(modal_.boxes.size(), 1u);
    const std::string& box = modal_.boxes[0];
    EXPECT_EQ(box.rfind((k.success ? "Firmware Upgrade Successful" : failed) + "\n", 0), 0u) << box;
    size_t at = 0;
    for (const std::string& line : k.lines) {
      const size_t found = box.find(line, at);
      EXPECT_NE(found, std::string::npos) << "'" << line << "' in order in:\n" << box;
      if (found != std::string::npos) at = found + 1;
    }
    EXPECT_FALSE(dialog_->getUpgradePending());
    EXPECT_EQ(Erased(), k.erased) << "the simulator's own state";
    Tick();
    EXPECT_EQ(dialog_->listModel().index(0, ui::kResultColumn).data().toString(),
              k.success ? "Upgrade succeeded" : "Upgrade failed");
    // The job's audit line, with its verdict.
    const std::vector<nlohmann::json> lines = AuditLines();
    ASSERT_EQ(lines.size(), audited + 1);
    EXPECT_EQ(lines.back()["action"], "upgrade");
    EXPECT_EQ(lines.back()["serial"], c_->serialNumber());
    EXPECT_EQ(lines.back()["result"], k.success ? "success" : "failed");
    audited = lines.size();
    // Whatever it was left in, the same upgrade brings it back.
    if (k.erased) {
      c_->faults = {};
      Upgrade(firmware_);
      ASSERT_TRUE(AwaitBox());
      EXPECT_EQ(modal_.boxes[0].rfind("Firmware Upgrade Successful\n", 0), 0u) << modal_.boxes[0];
      audited = AuditLines().size();
    }
  }
  std::remove(ManifestPathFor(firmware_).c_str());
}

// Quitting in each phase: the question says where stopping leaves the
// controller, the window waits for the safe point, shows the result and
// closes; the simulator is where the question said.
TEST_F(SingleUpgradeTest, QuittingStopsAtTheNextSafePointTheQuestionNames) {
  struct Phase {
    const char* name;
    int32_t state;       // the record's main state when the user quits
    const char* leaves;  // what the question says of the controller
    bool success;
    const char* reason;  // the box's line after the caption
    const char* state2;  // the box's line on where the controller is
    bool erased;
  };
  const Phase phases[] = {
      {"before the erase", MSM_MAINSTATE_BOOT_REQ,
       "not erased yet: its previous application is started again, untouched", false,
       "the upgrade was interrupted; the controller was restarted with its previous application",
       "The controller is running its application, untouched.\nVersion before the upgrade: "
       "FW-1.2.3\nNo data of the file was sent",
       false},
      {"past the checksum", MSM_MAINSTATE_CHECKSUM_REQ,
       "past the checksum: it is finished and runs its new application", true, nullptr, nullptr,
       false},
      {"in the load", MSM_MAINSTATE_LOAD_APP_DATA,
       "it stops after the step under way and stays in its boot loader, without its application, "
       "until it is upgraded again",
       false, "the upgrade was interrupted",
       "The controller is in its boot loader, application erased: run the upgrade again.", true},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    dialog_->show();
    Tick();
    Upgrade(firmware_);
    ASSERT_TRUE(dialog_->getUpgradePending());
    ASSERT_TRUE(fx_.loop().RunUntil([&] { return Record() && Record()->getMainState() == p.state; },
                                    120000));
    const uint64_t batches = c_->dataBatches();
    modal_.answer = true;
    QTest::mouseClick(c().closeButton, Qt::LeftButton);
    ASSERT_EQ(modal_.questions.size(), 1u);
    const std::string question = modal_.questions[0].toStdString();
    EXPECT_EQ(question.rfind("A firmware upgrade is running.\n", 0), 0u) << question;
    EXPECT_NE(question.find(c_->serialNumber() + ": " + p.leaves + "\n"), std::string::npos)
        << question;
    EXPECT_TRUE(dialog_->isVisible()) << "the window waits for the safe point";
    EXPECT_TRUE(dialog_->windowTitle().endsWith(" - stopping the upgrade at its next safe point"))
        << "and says so: " << dialog_->windowTitle().toStdString();

    // Closed again while it stops, with Yes ready: nothing is asked, and
    // the window still waits for the result.
    QTest::mouseClick(c().closeButton, Qt::LeftButton);
    EXPECT_EQ(modal_.questions.size(), 1u);
    EXPECT_TRUE(dialog_->isVisible()) << "a close while stopping does not end it";

    ASSERT_TRUE(AwaitBox());
    const std::string& box = modal_.boxes[0];
    if (p.success) {
      EXPECT_EQ(box.rfind("Firmware Upgrade Successful\n" + Name() + "\n", 0), 0u) << box;
    } else {
      EXPECT_EQ(box.rfind("Firmware Upgrade Failed - please check log for results\n" +
                              std::string(p.reason) + "\n" + Name() + "\n" + p.state2,
                          0),
                0u)
          << box;
    }
    EXPECT_FALSE(dialog_->isVisible()) << "closed after the result";
    EXPECT_FALSE(dialog_->windowTitle().contains("stopping"))
        << dialog_->windowTitle().toStdString();
    EXPECT_EQ(Erased(), p.erased) << "where the question said";
    if (p.erased) {
      EXPECT_LT(c_->dataBatches(), batches + 3) << "stopped after the batch in flight";
    } else {
      EXPECT_FALSE(c_->inBootLoader());
    }
  }
}

// The question follows the upgrade while it is up, and closes (as No) when
// the upgrade ends; the result box comes after it.
TEST_F(SingleUpgradeTest, QuitQuestionFollowsTheUpgradeAndClosesWhenItEnds) {
  std::vector<std::string> seen;
  bool closedEmpty = false;
  ui::DialogHooks().askLive = [&](QWidget*, const std::function<QString()>& text) {
    for (int i = 0; i < 600; ++i) {
      const std::string now = text().toStdString();
      if (now.empty()) {
        closedEmpty = true;
        return false;
      }
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      fx_.loop().RunFor(500);
    }
    return false;
  };
  Upgrade(firmware_);
  ASSERT_TRUE(dialog_->getUpgradePending());
  QTest::mouseClick(c().closeButton, Qt::LeftButton);
  EXPECT_TRUE(closedEmpty);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen.front().find("not erased yet"), std::string::npos) << seen.front();
  bool sawLoad = false;
  for (const std::string& q : seen)
    sawLoad = sawLoad || q.find("stays in its boot loader") != q.npos;
  EXPECT_TRUE(sawLoad);
  EXPECT_TRUE(modal_.boxes.empty()) << "the result waits for the question";
  ASSERT_TRUE(AwaitBox());
  EXPECT_EQ(modal_.boxes[0].rfind("Firmware Upgrade Successful\n", 0), 0u) << modal_.boxes[0];
  EXPECT_TRUE(dialog_->isVisible()) << "closed as No";
  EXPECT_FALSE(c_->inBootLoader());
}

// The job's refusals: nothing is sent, the box gives the job's reason.
TEST_F(SingleUpgradeTest, RefusalsGiveTheJobsReason) {
  QTemporaryDir keys;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string reason;  // how the box's second line begins
  };
  const Case cases[] = {
      {"manifest of another file", [&] { WriteManifestFor(firmware_, "FW-2.0.0", "VNT-*", false); },
       firmware_ + " does not match its manifest " + ManifestPathFor(firmware_) + ": "},
      {"model the manifest does not name", [&] { WriteManifestFor(firmware_, "FW-2.0.0", "VX-*"); },
       "not upgraded: model VNT-C400 does not fit the firmware (VX-*); nothing was sent"},
      {"the version it runs", [&] { WriteManifestFor(firmware_, "FW-1.2.3", "VNT-*"); },
       "not upgraded: it already runs FW-1.2.3; nothing was sent. Upgrade Selected Controllers "
       "with Force installs it again"},
      {"an older version", [&] { WriteManifestFor(firmware_, "FW-1.0.0", "VNT-*"); },
       c_->serialNumber() + " runs FW-1.2.3; this file is FW-1.0.0: a downgrade"},
      {"unsigned once a key is trusted",
       [&] {
         WriteManifestFor(firmware_, "FW-2.0.0", "VNT-*");
         const std::string folder = keys.filePath("keys").toStdString();
         setenv("BRIXMOND_SYSTEM_TRUSTED_KEYS", folder.c_str(), 1);
         setenv("XDG_CONFIG_HOME", keys.filePath("config").toStdString().c_str(), 1);
         ASSERT_EQ(system(("cd '" + keys.path().toStdString() +
                           "' && mkdir keys && minisign -G -W -p keys/k.pub -s k.key "
                           "</dev/null >/dev/null")
                              .c_str()),
                   0);
       },
       "upgrade refused: the manifest " + ManifestPathFor(firmware_) + " is not signed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::remove(ManifestPathFor(firmware_).c_str());
    k.prepare();
    Upgrade(firmware_);
    ASSERT_EQ(modal_.boxes.size(), 1u);
    const std::string& box = modal_.boxes[0];
    EXPECT_EQ(box.rfind("Upgrade Firmware - Request Failed\n" + k.reason, 0), 0u) << box;
    EXPECT_NE(box.find("\n" + Name()), std::string::npos) << box;
    EXPECT_FALSE(dialog_->getUpgradePending());
    Tick();
    EXPECT_EQ(dialog_->listModel().index(0, ui::kResultColumn).data().toString(),
              "Upgrade refused");
  }
  unsetenv("BRIXMOND_SYSTEM_TRUSTED_KEYS");
  unsetenv("XDG_CONFIG_HOME");
  std::remove(ManifestPathFor(firmware_).c_str());
  EXPECT_EQ(c_->CountMessages("DV"), 0) << "nothing was sent";
  EXPECT_TRUE(AuditLines().empty());
}

}  // namespace

// While the one upgrade runs, no rollout of the selection starts: it would
// find that controller busy and record it as failed while it is upgraded.
// The menu offers neither that nor a search.
TEST_F(SingleUpgradeTest, NoRolloutWhileTheUpgradeRuns) {
  QAction *rollout = nullptr, *search = nullptr;
  for (QAction* action : dialog_->menuBar()->actions().front()->menu()->actions()) {
    if (action->text() == "&Upgrade Selected Controllers...") rollout = action;
    if (action->text() == "Controller Se&arch") search = action;
  }
  ASSERT_TRUE(rollout && search);
  EXPECT_TRUE(rollout->isEnabled());
  EXPECT_TRUE(search->isEnabled());
  Upgrade(firmware_);
  ASSERT_TRUE(dialog_->getUpgradePending());
  Tick();
  EXPECT_FALSE(rollout->isEnabled());
  // The search's item is off with its button, as the window shows it.
  EXPECT_FALSE(c().controllerSearchButton->isEnabled());
  EXPECT_FALSE(search->isEnabled());
  dialog_->OnFleetUpgrade();  // as the menu's item would, were it left on
  EXPECT_EQ(dialog_->fleetDialog(), nullptr);
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_EQ(modal_.boxes[0].rfind("Not while a controller's upgrade", 0), 0u) << modal_.boxes[0];
  modal_.boxes.clear();
  ASSERT_TRUE(AwaitBox());
  EXPECT_EQ(modal_.boxes[0].rfind("Firmware Upgrade Successful\n", 0), 0u) << modal_.boxes[0];
  Tick();
  EXPECT_TRUE(rollout->isEnabled());
  EXPECT_TRUE(search->isEnabled());
}
