// SPDX-License-Identifier: Apache-2.0
// Several controllers upgraded from the desktop. The real program on the
// Qt loop with its demo controllers, one of them faulty: three selected in
// the list, the rollout planned and run in its dialog until it halts; the
// list then tells each controller's state and result, with the reason as
// tooltip, and the audit log in its default place holds a line for each
// controller that was upgraded. The refusals run on the virtual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "controller/controller.h"
#include "controller/firmware_manifest.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "support/sha256.h"
#include "tests/testkit/testkit.h"
#include "tests/ui/ui_testkit.h"
#include "ui/brixmond_dlg.h"
#include "ui/brixmond_qt_app.h"
#include "ui/change_ip_dlg.h"
#include "ui/controller_table.h"
#include "ui/fleet_upgrade_dlg.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/ui_change_ip_dlg.h"
#include "ui/ui_fleet_upgrade_dlg.h"

namespace {

// Runs the main window against three simulated Ethernet controllers. Time moves when a test calls
// Tick, and modal_ stands in for the user whenever a dialog or message box opens, so a test sets
// modal_.onDialog before the click that opens one.
class FleetTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves dialog_ null and the test body unrun, but TearDown still runs;
    // resetting a null pointer there does nothing.
    if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
    std::string error;
    ASSERT_TRUE(simulator_.Start(&error)) << error;
    for (const char* address : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
      ASSERT_TRUE(simulator_.AddEthernet(address, {}, &error)) << error;
    platform::SetLocalIPv4Addresses({"127.0.0.1"});
    // Timer dispatch is switched off before the dialog is made, leaving Tick to move the program
    // on.
    CBrixmondApp::SetTimerDispatchEnabled(false);
    dialog_ = std::make_unique<CBrixmondDlg>();
    // Set before OnInitDialog, so that these tests write their audit lines to their own temporary
    // folder and not to the program's default log.
    dialog_->setAuditLogPath(audit_.filePath("audit.jsonl").toStdString());
    dialog_->show();
    ASSERT_TRUE(dialog_->OnInitDialog());
  }
  void TearDown() override {
    // The dialog goes first, while the loop, the simulator and the local addresses it was built
    // with are still there.
    dialog_.reset();
    platform::SetLocalIPv4Addresses({});
  }
  QTableView* list() { return dialog_->controls().controllerList; }
  // Time is counted in the window's own refresh intervals, so a test need not know how long one
  // lasts.
  void Tick(int n = 1) { fx_.loop().RunFor(n * CBrixmondDlg::kRefreshInterval); }
  int RowOf(const QString& where) {
    for (int r = 0; r < list()->model()->rowCount(); ++r)
      if (uitest::CellOf(list(), r, ui::kWhereColumn).text().startsWith(where)) return r;
    return -1;
  }
  // A click on the first row, a shift-click on the last: all selected.
  void SelectAll() {
    // The list must already hold rows, so the tests call Tick first. The range between the two
    // clicks is filled in by the shift-click.
    const int last = list()->model()->rowCount() - 1;
    for (int row : {0, last}) {
      const QRect rect = list()->visualRect(list()->model()->index(row, 0));
      QTest::mouseClick(list()->viewport(), Qt::LeftButton,
                        row == 0 ? Qt::NoModifier : Qt::ShiftModifier, rect.center());
    }
  }
  // An address that is not listed gives row -1, hence an empty rectangle and a click on no row.
  // Tests call this after a Tick has filled the list.
  void ClickRow(const QString& where) {
    const QRect rect = list()->visualRect(list()->model()->index(RowOf(where), 0));
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rect.center());
  }
  // Sends real key events after clearing, so validators and edit signals take part as they would
  // with a user.
  void Type(QLineEdit* edit, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
  }

  // Members are destroyed in reverse order. The dialog must stay last and the loop first, so that
  // the dialog never outlives the simulator or the loop.
  testkit::LoopFixture fx_;
  uitest::ModalRecorder modal_;
  sim::Simulator simulator_;
  QTemporaryDir audit_;
  std::unique_ptr<CBrixmondDlg> dialog_;
};

// The limit PlayDemo hands to PlayScript for a whole script: 110 seconds, in milliseconds.
constexpr int kDeadlineMs = 110000;

// A log that does not exist gives an empty list, since the first getline already fails. The tests
// can therefore ask for a count without checking for the file.
std::vector<std::string> AuditLines(const std::string& path) {
  std::ifstream log(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// Plays the steps on the real program with its demo controllers and
// checks that every step was taken, in order.
uitest::ScriptRun PlayDemo(CBrixmondQtApp& app, const std::vector<uitest::Step>& steps) {
  // The program runs inside PlayScript while the steps act on its windows. Run has to return for
  // the script to finish, so each list of steps must end by closing the main window or by making
  // the program quit.
  const uitest::ScriptRun run = uitest::PlayScript(steps, kDeadlineMs, [&] {
    ui::Options options;
    options.demo = true;
    EXPECT_EQ(app.Run(options), 0);
  });
  // Comparing names and not just a count makes a failure show the step at which the script stuck.
  // It also lets the tests trust values that were collected inside the steps.
  std::vector<std::string> all;
  for (const uitest::Step& s : steps) all.push_back(s.name);
  EXPECT_EQ(run.done, all);
  return run;
}

// The texts of one column of the rollout window's plan, row by row.
std::vector<std::string> PlanColumn(CFleetUpgradeDlg* fleet, int column) {
  // The tests read these columns by number: 0 the serial, 2 the place, 4 the action, 5 the wave, 6
  // the state or result, 7 the reason. A change to the order of the plan's columns has to be
  // followed wherever such a number is used.
  std::vector<std::string> texts;
  for (int r = 0; r < fleet->controls().planList->topLevelItemCount(); ++r)
    texts.push_back(fleet->controls().planList->topLevelItem(r)->text(column).toStdString());
  return texts;
}

// The real program's first steps to a rollout: the demo's three Ethernet
// controllers found, selected and planned (one at a time unless told) in the rollout's
// own window, then started (their replies slowed unless told, so a stop
// takes a while); the test's steps follow.
std::vector<uitest::Step> RolloutThen(CBrixmondQtApp& app, CBrixmondDlg*& d,
                                      QPointer<CFleetUpgradeDlg>& fleet, const QString& firmware,
                                      std::vector<uitest::Step> rest, int parallel = 1,
                                      uint32_t replyDelayMs = 40) {
  // The steps run long after this function has returned. They hold the caller's app, d and fleet
  // by reference, so those must outlive the script, while firmware, parallel and replyDelayMs are
  // captured by value because they are gone by then. d is null until the first step fills it in.
  auto list = [&d] { return d->controls().controllerList; };
  // A step is a name, a condition that is waited for, and an action taken once it holds. The
  // conditions of later steps may use d and fleet because earlier steps have set them by then.
  std::vector<uitest::Step> steps = {
      {"main dialog up", [&d] { return (d = uitest::Modal<CBrixmondDlg>()) != nullptr; },
       [&app, &d, replyDelayMs] {
         // The delay is set before the search is clicked, so it is in force for the whole session
         // unless a later step changes it.
         for (const char* where : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
           app.demoSimulator()->FindByAddress(where)->faults.replyDelayMs = replyDelayMs;
         QTest::mouseClick(d->controls().controllerSearchButton, Qt::LeftButton);
       }},
      {"controllers listed", [list] { return list()->model()->rowCount() >= 3; },
       [list, &d] {
         // The plain click on row 0 replaces whatever was selected, and the Ctrl+clicks add rows 1
         // and 2. The demo's three Ethernet controllers are expected in these first rows.
         for (int row = 0; row < 3; ++row) {
           const QRect rect = list()->visualRect(list()->model()->index(row, 0));
           QTest::mouseClick(list()->viewport(), Qt::LeftButton,
                             row == 0 ? Qt::NoModifier : Qt::ControlModifier, rect.center());
         }
         QTest::mouseClick(d->controls().upgradeFirmwareButton, Qt::LeftButton);
       }},
      {"rollout window",
       [&fleet] { return (fleet = uitest::Window<CFleetUpgradeDlg>()) != nullptr; },
       [&fleet, firmware, parallel] {
         // Both numbers are set, as the window can come up with the limits of an earlier plan. A
         // canary count of 0 means no separate first wave. The next step takes an enabled Start
         // button as the sign that the plan is ready.
         auto& f = fleet->controls();
         f.fileEdit->setText(firmware);
         f.parallelSpin->setValue(parallel);
         f.canarySpin->setValue(0);
         QTest::mouseClick(f.planButton, Qt::LeftButton);
       }},
      {"plan shown", [&fleet] { return fleet->controls().startButton->isEnabled(); },
       [&fleet] { QTest::mouseClick(fleet->controls().startButton, Qt::LeftButton); }},
  };
  // The caller's steps go in after Start was clicked, so their first condition has to wait for the
  // run to show itself.
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

TEST(FleetRealProgram, RolloutHaltsAtTheFaultyControllerAndTheListTellsWhy) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  QTemporaryDir dir;
  const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 40));
  // Where the program keeps its audit log unless told otherwise (the tests'
  // own state folder).
  const std::string auditPath =
      qEnvironmentVariable("XDG_STATE_HOME").toStdString() + "/brixmond/audit.jsonl";
  // The program adds to this log, and the test counts its lines at the end, so whatever an earlier
  // test left must go first.
  std::remove(auditPath.c_str());
  CBrixmondQtApp app;
  CBrixmondDlg* d = nullptr;
  CFleetUpgradeDlg* fleet = nullptr;
  const QStringList addresses = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  auto list = [&] { return d->controls().controllerList; };
  auto rowOf = [&](const QString& where) {
    for (int r = 0; r < list()->model()->rowCount(); ++r)
      if (uitest::CellOf(list(), r, ui::kWhereColumn).text().startsWith(where + " ")) return r;
    return -1;
  };
  auto cell = [&](const QString& where, int column) {
    return uitest::CellOf(list(), rowOf(where), column);
  };
  auto column = [&](int c) {
    std::vector<std::string> texts;
    for (const QString& where : addresses) texts.push_back(cell(where, c).text().toStdString());
    return texts;
  };
  auto planColumn = [&](int c) { return PlanColumn(fleet, c); };
  // Starts out as the wrong answer, so the check below fails unless the step really looked at the
  // button.
  bool startBeforePlan = true;
  std::vector<std::string> planned, statesAtPlan, results, finalStates, finalResults, tips;
  QString planSummary, box;

  const std::vector<uitest::Step> steps = {
      {"main dialog up", [&] { return (d = uitest::Modal<CBrixmondDlg>()) != nullptr; },
       [&] {
         // The second controller reports a wrong checksum after its load.
         app.demoSimulator()->FindByAddress("127.0.0.12")->faults.wrongChecksum = true;
         QTest::mouseClick(d->controls().controllerSearchButton, Qt::LeftButton);
       }},
      {"controllers listed",
       [&] {
         // Waits for all three addresses and not for a number of rows, because the later lookups
         // by address need each of them in the list.
         return std::all_of(addresses.begin(), addresses.end(),
                            [&](const QString& a) { return rowOf(a) >= 0; });
       },
       [&] {
         // A click, then Ctrl+clicks: the three Ethernet controllers.
         for (const QString& where : addresses) {
           // The clicks go by address, so this selection does not depend on how the list is sorted
           // or on what other rows the demo shows.
           const QRect rect = list()->visualRect(list()->model()->index(rowOf(where), 0));
           QTest::mouseClick(list()->viewport(), Qt::LeftButton,
                             where == addresses[0] ? Qt::NoModifier : Qt::ControlModifier,
                             rect.center());
         }
         QTest::mouseClick(d->controls().upgradeFirmwareButton, Qt::LeftButton);
       }},
      {"rollout dialog", [&] { return (fleet = uitest::Window<CFleetUpgradeDlg>()) != nullptr; },
       [&] {
         auto& f = fleet->controls();
         startBeforePlan = f.startButton->isEnabled();
         f.fileEdit->setText(firmware);
         f.parallelSpin->setValue(1);
         f.canarySpin->setValue(0);
         f.haltSpin->setValue(0);  // halt at the first failure
         QTest::mouseClick(f.planButton, Qt::LeftButton);
       }},
      {"plan shown", [&] { return fleet->controls().startButton->isEnabled(); },
       [&] {
         planSummary = fleet->controls().summaryLabel->text();
         const std::vector<std::string> where = planColumn(2), action = planColumn(4);
         for (size_t i = 0; i < where.size(); ++i) planned.push_back(where[i] + " " + action[i]);
         // Taken before the click on Start at the end of this step. "Idle" in all three rows then
         // shows that planning alone changed nothing in the list.
         statesAtPlan = column(ui::kStateColumn);
         uitest::SaveScreen(QStringLiteral("fleet-plan"));
         QTest::mouseClick(fleet->controls().startButton, Qt::LeftButton);
       }},
      {"the list shows the first upgrading",
       [&] { return cell(addresses[0], ui::kStateColumn).text().startsWith("Upgrading"); },
       [&] { uitest::SaveScreenshot(d, QStringLiteral("main-during-rollout")); }},
      {"the dialog shows its step",
       [&] { return QString::fromStdString(planColumn(6)[0]).startsWith("Upgrading: "); },
       [&] {
         // In the command line's words.
         const QString step = QString::fromStdString(planColumn(6)[0])
                                  .mid(11)
                                  .remove(QRegularExpression(QStringLiteral(" [0-9]+%$")));
         EXPECT_TRUE(QStringList({"boot loader", "erasing", "writing", "verifying checksum",
                                  "marking valid", "starting"})
                         .contains(step))
             << step.toStdString();
         uitest::SaveScreen(QStringLiteral("fleet-running"));
       }},
      {"summary box", [&] { return uitest::BoxSaying("Firmware Upgrade Finished") != nullptr; },
       [&] {
         // The text is read before OK is clicked, because the box cannot be asked once it has been
         // closed.
         box = uitest::Modal<QMessageBox>()->text();
         uitest::SaveScreen(QStringLiteral("fleet-summary-box"));
         uitest::Modal<QMessageBox>()->button(QMessageBox::Ok)->click();
       }},
      {"dialog after the run", [&] { return uitest::Window<CFleetUpgradeDlg>() == fleet; },
       [&] {
         // Results are copied out while the rollout window is still open; the click on Close below
         // ends it.
         results = planColumn(6);
         uitest::SaveScreen(QStringLiteral("fleet-summary"));
         QTest::mouseClick(fleet->controls().closeButton, Qt::LeftButton);
       }},
      {"states in the list",
       [&] {
         // Two things must have happened: the rollout window is gone and the main list has caught
         // up with the result. Reading the columns after the first alone could still find old
         // texts.
         return uitest::Window<CFleetUpgradeDlg>() == nullptr &&
                cell(addresses[1], ui::kResultColumn).text() == "Upgrade failed";
       },
       [&] {
         // Everything is read before the main window is closed, which is the click that ends the
         // program and with it the script.
         finalStates = column(ui::kStateColumn);
         finalResults = column(ui::kResultColumn);
         for (const QString& where : addresses)
           tips.push_back(cell(where, ui::kResultColumn).toolTip().toStdString());
         uitest::SaveScreen(QStringLiteral("main-after-rollout"));
         QTest::mouseClick(d->controls().closeButton, Qt::LeftButton);
       }},
  };
  const uitest::ScriptRun run = PlayDemo(app, steps);
  EXPECT_EQ(run.unexpected, std::vector<std::string>{}) << "message boxes nobody asked for";

  // The plan came first, nothing sent before Start.
  EXPECT_FALSE(startBeforePlan) << "Start waits for the plan";
  // With one upgrade at a time and no canary, three controllers make three waves of one.
  EXPECT_TRUE(planSummary.startsWith("Plan: 3 to upgrade in 3 wave(s), 0 skipped, 0 refused."))
      << planSummary.toStdString();
  EXPECT_EQ(planned,
            (std::vector<std::string>{"127.0.0.11 - UDP upgrade", "127.0.0.12 - UDP upgrade",
                                      "127.0.0.13 - UDP upgrade"}));
  EXPECT_EQ(statesAtPlan, (std::vector<std::string>{"Idle", "Idle", "Idle"}));
  // Halted as the command line halts, with its summary.
  EXPECT_EQ(results,
            (std::vector<std::string>{"Upgrade succeeded", "Upgrade failed", "Not started"}));
  // The first controller succeeds and the second fails on its checksum. That makes 1 failure
  // against a limit of 0, so the rollout halts and the third controller is never started.
  EXPECT_TRUE(
      box.startsWith("Firmware Upgrade Finished\n1 succeeded, 1 failed, 0 skipped, 1 not "
                     "started\nRollout halted when 1 had failed, more than the halt limit of 0"))
      << box.toStdString();
  // The list: every controller idle again, each result with its reason.
  EXPECT_EQ(finalStates, (std::vector<std::string>{"Idle", "Idle", "Idle"}));
  EXPECT_EQ(finalResults,
            (std::vector<std::string>{"Upgrade succeeded", "Upgrade failed", "Not started"}));
  ASSERT_EQ(tips.size(), 3u);
  // The brackets belong to the tooltip's markup. With a tag directly after the text there is no
  // room for a reason, unlike in the two tooltips checked next.
  EXPECT_NE(tips[0].find(">Upgrade succeeded<"), std::string::npos)
      << "the result whole, no reason after it: " << tips[0];
  EXPECT_NE(tips[1].find("checksum"), std::string::npos) << tips[1];
  EXPECT_NE(tips[2].find("halt"), std::string::npos) << tips[2];

  // One audit line per controller the rollout touched, in the default place.
  const std::vector<std::string> lines = AuditLines(auditPath);
  // Three controllers were planned but two were touched; the one that never started leaves no
  // line. The ASSERT protects the two index accesses below.
  ASSERT_EQ(lines.size(), 2u);
  for (const char* key : {"\"action\":\"upgrade\"", "\"tool\":\"brixmond\"",
                          "\"address\":\"127.0.0.11\"", "\"result\":\"success\""})
    EXPECT_NE(lines[0].find(key), std::string::npos) << key << " in " << lines[0];
  for (const char* key : {"\"address\":\"127.0.0.12\"", "\"result\":\"failed\"", "checksum"})
    EXPECT_NE(lines[1].find(key), std::string::npos) << key << " in " << lines[1];
}

// A rollout can be stopped: Escape asks first (what each running
// controller would be left in), Stop ends every upgrade at its next safe
// point, the count follows, and the dialog closes once it has ended.
TEST(FleetRealProgram, StopEndsTheRolloutAndEscapeAsksFirst) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  QTemporaryDir dir;
  // 3000 is passed here, against 40 in the test that runs to its halt, so that the first load is
  // still going while the question is asked and answered. Replies come without delay in this test,
  // and the size alone has to provide the time.
  const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 3000));
  CBrixmondQtApp app;
  CBrixmondDlg* d = nullptr;
  QPointer<CFleetUpgradeDlg> fleet;
  auto results = [&] { return PlanColumn(fleet, 6); };
  QString countWhileRunning, question, countAfterStop, box;
  std::vector<std::string> finalResults;
  bool stillOpenAfterNo = false;
  // The steps start from a percentage in the first row's result, which shows that a load is under
  // way and not just announced. Escape before that point would test a different moment of the run.
  const std::vector<uitest::Step> steps = RolloutThen(
      app, d, fleet, firmware,
      {
          {"the first upgrading",
           [&] { return QString::fromStdString(results()[0]).contains("%"); },
           [&] {
             // The count is read before Escape is pressed, so it shows the undisturbed run: none
             // done, none failed, one running.
             countWhileRunning = fleet->controls().summaryLabel->text();
             QTest::keyClick(fleet, Qt::Key_Escape);
           }},
          {"Escape asks",
           [&] {
             // This box is the message box on screen and hides the string of the same name
             // outside, which later keeps the summary's text.
             auto* box = uitest::Modal<QMessageBox>();
             return box && box->text().startsWith("The upgrade is running");
           },
           [&] {
             question = uitest::Modal<QMessageBox>()->text();
             uitest::SaveScreen(QStringLiteral("fleet-stop-question"));
             uitest::Modal<QMessageBox>()->button(QMessageBox::No)->click();
           }},
          {"No goes on", [&] { return uitest::Window<CFleetUpgradeDlg>() == fleet; },
           [&] {
             // Answering No must leave the window open and the run untouched. Both are noted
             // before the Stop button is clicked on the next line, as stopping() would be expected
             // to change after that.
             stillOpenAfterNo = fleet->isVisible() && !fleet->stopping();
             QTest::mouseClick(fleet->controls().stopButton, Qt::LeftButton);
             // Read straight after the click, without waiting for another step, so the label must
             // say "stopping" at once and not only when the controller has reached its safe point.
             countAfterStop = fleet->controls().summaryLabel->text();
           }},
          {"summary box", [&] { return uitest::BoxSaying("Firmware Upgrade Finished") != nullptr; },
           [&] {
             box = uitest::Modal<QMessageBox>()->text();
             uitest::Modal<QMessageBox>()->button(QMessageBox::Ok)->click();
           }},
          {"closed at the end", [&] { return uitest::Window<CFleetUpgradeDlg>() == fleet; },
           [&] {
             finalResults = results();
             uitest::SaveScreen(QStringLiteral("fleet-stopped"));
             QTest::mouseClick(fleet->controls().closeButton, Qt::LeftButton);
           }},
          {"main window again", [&] { return uitest::Window<CFleetUpgradeDlg>() == nullptr; },
           [&] { QTest::mouseClick(d->controls().closeButton, Qt::LeftButton); }},
      },
      1, 0);
  const uitest::ScriptRun run = PlayDemo(app, steps);
  EXPECT_EQ(run.unexpected, std::vector<std::string>{});
  EXPECT_TRUE(countWhileRunning.startsWith("0 of ") &&
              countWhileRunning.contains(" done, 0 failed, 1 running"))
      << countWhileRunning.toStdString();
  EXPECT_TRUE(question.contains("Left now, the controllers would be:\n")) << question.toStdString();
  EXPECT_TRUE(stillOpenAfterNo);
  EXPECT_TRUE(countAfterStop.contains("stopping")) << countAfterStop.toStdString();
  // The one running ended at its safe point; the others never started.
  EXPECT_TRUE(box.startsWith("Firmware Upgrade Finished\n")) << box.toStdString();
  // With one upgrade at a time, two of the three controllers were still waiting when Stop came,
  // and they must be counted as not started and not as failed.
  EXPECT_NE(box.indexOf("2 not started"), -1) << box.toStdString();
  EXPECT_NE(box.indexOf("Stopped: each upgrade ended at its next safe point"), -1)
      << box.toStdString();
  // Must stop the test when rows are missing, since the next two lines index into the list.
  ASSERT_EQ(finalResults.size(), 3u);
  EXPECT_EQ(finalResults[1], "Not started");
  EXPECT_EQ(finalResults[2], "Not started");
}

// While a rollout runs in its own window the main window stays the user's:
// the commands that would meet its controllers are off and say why, and
// the main window's X (through the window manager) and File > Quit ask
// what quitting leaves each running controller in. No goes on; the question
// follows the run; Yes stops the job and the program ends once the running
// controller is at its safe point, without a box in the way.
TEST(FleetRealProgram, QuitDuringARolloutAsksThenStopsAndEnds) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  QTemporaryDir dir;
  const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 3000));
  const std::string auditPath =
      qEnvironmentVariable("XDG_STATE_HOME").toStdString() + "/brixmond/audit.jsonl";
  // One line is expected at the end, so lines from earlier tests have to go before the program
  // starts.
  std::remove(auditPath.c_str());
  CBrixmondQtApp app;
  CBrixmondDlg* d = nullptr;
  QPointer<CFleetUpgradeDlg> fleet;
  // Reads the rollout window directly, so it may be called only while that window exists. The
  // steps that run near the program's end test the fleet pointer first, which turns null when the
  // window is deleted.
  auto result = [&](int row) { return fleet->controls().planList->topLevelItem(row)->text(6); };
  std::string running;                                       // the serial being upgraded
  std::map<std::string, std::pair<bool, QString>> commands;  // enabled, tooltip
  bool viewLogEnabled = false;
  QString first, asked, followed, count;
  const std::vector<uitest::Step> steps = RolloutThen(
      app, d, fleet, firmware,
      {
          {"the first upgrading", [&] { return result(0).contains("%"); },
           [&] {
             // Remembered from the plan, so that the questions and the audit line can be checked
             // for the same controller later, when the window may be gone.
             running = fleet->controls().planList->topLevelItem(0)->text(0).toStdString();
             auto& c = d->controls();
             // The pair type is spelled out because the controls are of different classes, and a
             // list of mixed pointer types could not be deduced. State and tooltip are stored now
             // and judged after the run, when the buttons no longer exist.
             for (auto [name, w] : std::initializer_list<std::pair<const char*, QWidget*>>{
                      {"search", c.controllerSearchButton},
                      {"tcp", c.tcpRadio},
                      {"change ip", c.changeIPButton},
                      {"upgrade", c.upgradeFirmwareButton}})
               commands[name] = {w->isEnabled(), w->toolTip()};
             viewLogEnabled = c.viewLogButton->isEnabled();
             uitest::SaveScreen(QStringLiteral("fleet-beside-main"));
             uitest::CloseFromTitleBar(d);
           }},
          {"the X asks",
           [&] {
             auto* box = uitest::Modal<QMessageBox>();
             return box && box->text().startsWith("An upgrade of several controllers is running");
           },
           [&] {
             first = uitest::Modal<QMessageBox>()->text();
             uitest::Modal<QMessageBox>()->button(QMessageBox::No)->click();
           }},
          {"No goes on", [&] { return !uitest::Modal<QMessageBox>() && fleet && fleet->running(); },
           [&] {
             // Quit is looked for in the first menu by its text with the ampersand, and then
             // triggered as a menu click would trigger it. Should the text change, nothing is
             // triggered and the script stalls at the next step.
             for (QAction* action : d->menuBar()->actions().front()->menu()->actions())
               if (action->text() == "&Quit") action->trigger();
           }},
          {"File > Quit asks",
           [&] {
             auto* box = uitest::Modal<QMessageBox>();
             return box && box->text().startsWith("An upgrade of several controllers is running");
           },
           [&] { asked = uitest::Modal<QMessageBox>()->text(); }, true},
          {"the question follows the run",
           [&] {
             // The previous step left its box open without an answer. A text that differs from the
             // one noted then means the question has been rewritten while on screen, as the
             // running upgrade moved on.
             auto* box = uitest::Modal<QMessageBox>();
             return box && box->text() != asked;
           },
           [&] {
             followed = uitest::Modal<QMessageBox>()->text();
             uitest::SaveScreen(QStringLiteral("fleet-quit-question"));
             // Yes is the last thing the script clicks. No later step closes a window, so Run
             // returns only if the program ends by itself after the stop.
             uitest::Modal<QMessageBox>()->button(QMessageBox::Yes)->click();
           }},
          {"stopping, then the end",
           [&] { return fleet && fleet->quitting() && !uitest::Modal<QMessageBox>(); },
           [&] { count = fleet->controls().summaryLabel->text(); }},
      });
  const uitest::ScriptRun run = PlayDemo(app, steps);
  EXPECT_EQ(run.unexpected, std::vector<std::string>{}) << "no summary box on the way out";

  // These values were collected while the rollout ran. PlayDemo has already checked that the step
  // collecting them was taken, so an empty map cannot slip through here.
  for (const auto& [name, state] : commands) {
    EXPECT_FALSE(state.first) << name << " is on during the rollout";
    EXPECT_EQ(state.second, "Not while the upgrade of several controllers runs (in its own window)")
        << name;
  }
  EXPECT_TRUE(viewLogEnabled);
  // What quitting leaves each running controller in, and what Yes does.
  for (const QString& q : {first, asked, followed}) {
    // Each of the three texts must name the running controller on a line of its own, for example
    // "100001, Upgrading: " followed by its step. The line break in front keeps the serial from
    // matching somewhere else in the sentence.
    EXPECT_TRUE(q.contains(QString::fromStdString("\n" + running + ", Upgrading: ")))
        << q.toStdString();
    EXPECT_TRUE(q.contains("Left now, the controllers would be:\n")) << q.toStdString();
    EXPECT_TRUE(q.contains("Quitting stops the upgrade first: no other controller starts"))
        << q.toStdString();
    EXPECT_TRUE(q.endsWith("Stop the upgrade and quit?")) << q.toStdString();
  }
  EXPECT_TRUE(count.contains("stopping: each ends at its next safe point; the program ends then"))
      << count.toStdString();
  // The running one ended at its safe point, interrupted; no other started.
  const std::vector<std::string> lines = AuditLines(auditPath);
  // Of three planned controllers just the interrupted one leaves a line, which shows that quitting
  // did not let the next one begin.
  ASSERT_EQ(lines.size(), 1u);
  for (const std::string& key : {"\"serial\":\"" + running + "\"",
                                 std::string("\"result\":\"failed\""), std::string("interrupted")})
    EXPECT_NE(lines[0].find(key), std::string::npos) << key << " in " << lines[0];
}

// The rollout window's own X (through the window manager) asks what
// stopping leaves each running controller in; Yes stops the job, the
// summary is told, and the window closes by itself once the run has ended.
TEST(FleetRealProgram, TheRolloutWindowsXStopsItAndClosesWhenItHasEnded) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  QTemporaryDir dir;
  // The load has to last until the title bar's X has been clicked and the question answered, so
  // the large number is used here as well. The reply delay stays at its default of 40 ms.
  const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 3000));
  CBrixmondQtApp app;
  CBrixmondDlg* d = nullptr;
  QPointer<CFleetUpgradeDlg> fleet;
  QString question, box;
  bool searchBack = false;
  const std::vector<uitest::Step> steps = RolloutThen(
      app, d, fleet, firmware,
      {
          {"the first upgrading",
           [&] { return fleet->controls().planList->topLevelItem(0)->text(6).contains("%"); },
           [&] { uitest::CloseFromTitleBar(fleet); }},
          {"the X asks",
           [&] {
             auto* up = uitest::Modal<QMessageBox>();
             return up && up->text().startsWith("The upgrade is running");
           },
           [&] {
             // The question is kept for the checks at the end, and Yes then starts the stop. From
             // here on the script answers the summary box but never clicks the rollout window's
             // own Close button.
             question = uitest::Modal<QMessageBox>()->text();
             uitest::Modal<QMessageBox>()->button(QMessageBox::Yes)->click();
           }},
          {"summary box", [&] { return uitest::BoxSaying("Firmware Upgrade Finished") != nullptr; },
           [&] {
             box = uitest::Modal<QMessageBox>()->text();
             uitest::Modal<QMessageBox>()->button(QMessageBox::Ok)->click();
           }},
          {"closed by itself", [&] { return !fleet || !fleet->isVisible(); },
           [&] {
             // Looked at as soon as the rollout window is gone, before the main window is closed.
             // During the rollout this button is off, so finding it on shows that the commands
             // were released.
             searchBack = d->controls().controllerSearchButton->isEnabled();
             QTest::mouseClick(d->controls().closeButton, Qt::LeftButton);
           }},
      });
  const uitest::ScriptRun run = PlayDemo(app, steps);
  EXPECT_EQ(run.unexpected, std::vector<std::string>{});
  // The first row is expected to be the demo controller with serial 100001, directly below the
  // heading.
  EXPECT_TRUE(question.contains("Left now, the controllers would be:\n100001, Upgrading: "))
      << question.toStdString();
  EXPECT_TRUE(question.contains("This window closes once every controller is there."))
      << question.toStdString();
  EXPECT_NE(box.indexOf("2 not started"), -1) << box.toStdString();
  EXPECT_TRUE(searchBack) << "the main window's commands come back with the window gone";
}

// The quit question follows the run and closes by itself once it has
// ended: the main window stays, and only then does the summary box come.
TEST(FleetRealProgram, TheQuitQuestionClosesWhenTheRolloutEnds) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  QTemporaryDir dir;
  // A small number, since this rollout is meant to finish while the question is open. All three
  // controllers run at once here, so none is waiting when the question comes up.
  const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 40));
  CBrixmondQtApp app;
  CBrixmondDlg* d = nullptr;
  QPointer<CFleetUpgradeDlg> fleet;
  QString question, box;
  // Stays false unless the summary step is reached and finds no quit question on the screen.
  bool questionGoneFirst = false;
  const std::vector<uitest::Step> steps = RolloutThen(
      app, d, fleet, firmware,
      {
          {"running", [&] { return fleet->running(); },
           [&] {
             // Quick replies again: the run is to end while the question is up.
             for (const char* where : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
               app.demoSimulator()->FindByAddress(where)->faults.replyDelayMs = 0;
             // Closing comes after the delays were cleared above, so the run speeds up while the
             // question waits. The next step reads the question and leaves it unanswered.
             uitest::CloseFromTitleBar(d);
           }},
          {"the X asks",
           [&] {
             auto* up = uitest::Modal<QMessageBox>();
             return up && up->text().startsWith("An upgrade of several controllers is running");
           },
           [&] { question = uitest::Modal<QMessageBox>()->text(); }, true},
          {"the summary after the question",
           [&] { return uitest::BoxSaying("Firmware Upgrade Finished") != nullptr; },
           [&] {
             // The question is gone, not under the summary.
             questionGoneFirst = true;
             // Checking the active modal box would not be enough, as it would be the summary in
             // either case. All top-level windows are searched for a visible box that still asks
             // about quitting.
             for (QWidget* w : QApplication::topLevelWidgets())
               if (auto* other = qobject_cast<QMessageBox*>(w);
                   other && other->isVisible() && other->text().startsWith("An upgrade of several"))
                 questionGoneFirst = false;
             box = uitest::Modal<QMessageBox>()->text();
             uitest::Modal<QMessageBox>()->button(QMessageBox::Ok)->click();
           }},
          {"the main window stays",
           [&] {
             return !uitest::Modal<QMessageBox>() && d->isVisible() && fleet && !fleet->running();
           },
           [&] {
             // The rollout window is closed first and the main window after it. The run is over,
             // so neither should ask anything, and closing the main window lets Run return.
             QTest::mouseClick(fleet->controls().closeButton, Qt::LeftButton);
             QTest::mouseClick(d->controls().closeButton, Qt::LeftButton);
           }},
      },
      3);
  const uitest::ScriptRun run = PlayDemo(app, steps);
  EXPECT_EQ(run.unexpected, std::vector<std::string>{});
  EXPECT_TRUE(question.endsWith("Stop the upgrade and quit?")) << question.toStdString();
  EXPECT_TRUE(questionGoneFirst);
  // An open question must not stop anything by itself: all three upgrades went through to the end
  // while it was shown.
  EXPECT_TRUE(box.contains("3 succeeded")) << box.toStdString();
}

// A file the loader would refuse is refused at the plan, with its line.
TEST_F(FleetTest, RefusedFileSaysWhyAndNothingStarts) {
  QTemporaryDir dir;
  const QString bad = dir.filePath("bad.hex");
  {
    // The inner scope closes the file, so its content is on disk before the dialog reads it.
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a hex line\n");
  }
  // The controllers appear in the list after a refresh, and SelectAll needs their rows.
  Tick();
  SelectAll();
  bool startEnabled = true;
  // Called for a dialog in place of a user. Anything but the rollout window is passed through
  // untouched. The plan is asked for, the Start button noted, and reject() then closes the window
  // so that the click on Upgrade can return.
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

// Commands and IP changes leave a line each once they end, as the
// command line's do: who, where and how it ended, never the command's text.
TEST_F(FleetTest, CommandsAndIpChangesAreAuditedWhenTheyEnd) {
  Tick();
  auto& c = dialog_->controls();
  ClickRow("127.0.0.11");
  // A short timeout and no retries mean the silent controller below is given up after a single
  // wait, short enough for the few ticks this test allows.
  Type(c.timeoutEdit, "500");
  Type(c.retriesEdit, "0");
  Type(c.commandEdit, "MODEL");
  QTest::mouseClick(c.sendCommandButton, Qt::LeftButton);
  const std::string path = audit_.filePath("audit.jsonl").toStdString();
  // Gives the first controller time to answer, so its line is written before the second command is
  // sent. The count of one checked further down relies on that.
  Tick(2);
  ClickRow("127.0.0.12");
  // The controller goes silent before the command is sent, so no reply can come and the wait has
  // to run out.
  simulator_.FindByAddress("127.0.0.12")->faults.silent = true;
  Type(c.commandEdit, "PASSWORD=SECRET");
  QTest::mouseClick(c.sendCommandButton, Qt::LeftButton);
  // Nothing until its wait is over.
  ASSERT_EQ(AuditLines(path).size(), 1u);
  // Long enough for the timeout to pass. The failed line is written then, ahead of the one for the
  // IP change, and the final comparison relies on that order.
  Tick(3);
  ClickRow("127.0.0.13");
  // Replaces the user for the one dialog opened from here on, the IP change; the cast takes that
  // for granted. The fixed address is chosen, three fields are typed over, and Send is clicked.
  modal_.onDialog = [](QDialog& d) {
    auto& ip = static_cast<CCtrChangeIPDlg&>(d).controls();
    ip.fixedRadio->click();
    for (auto [edit, text] :
         {std::pair{ip.addressEdit, "127.0.0.23"}, std::pair{ip.maskEdit, "255.0.0.0"},
          std::pair{ip.gatewayEdit, "127.0.0.1"}}) {
      edit->clear();
      QTest::keyClicks(edit, text);
    }
    QTest::mouseClick(ip.sendButton, Qt::LeftButton);
    return d.result();
  };
  QTest::mouseClick(c.changeIPButton, Qt::LeftButton);
  // An IP change takes many refreshes, so the test waits until it is no longer pending, but for
  // 120 ticks at most. If it never ends, the count of three lines below fails.
  for (int i = 0; i < 120 && dialog_->getIPChangePending(); ++i) Tick();

  const std::vector<std::string> lines = AuditLines(path);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::vector<std::string>> wanted = {
      {"\"action\":\"send\"", "\"address\":\"127.0.0.11\"", "\"result\":\"success\""},
      {"\"action\":\"send\"", "\"address\":\"127.0.0.12\"", "\"result\":\"failed\"",
       "\"reason\":\"no reply (timed out)\""},
      {"\"action\":\"set-ip\"", "\"address\":\"127.0.0.13\"", "\"result\":\"success\""}};
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const std::string& key : wanted[i])
      EXPECT_NE(lines[i].find(key), std::string::npos) << key << " in " << lines[i];
    // Looks for the commands' texts in all three lines. The search is case-sensitive, so a
    // lower-case key such as "model" would not trip it.
    EXPECT_EQ(lines[i].find("MODEL"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("SECRET"), std::string::npos) << lines[i];
  }
}

// The plan follows the manifest (beside the file or named), the force
// switch and the limits; a manifest that does not match the file refuses
// it. Nothing starts in any case here.
TEST_F(FleetTest, PlanFollowsTheManifestAndTheChoices) {
  QTemporaryDir dir;
  const std::string firmware = uitest::WriteFirmware(dir, 20);
  FirmwareFileSummary summary;
  // Fills in the summary, whose checksum goes into the manifest below. A manifest has to agree
  // with the file before the other choices can be tested.
  ASSERT_TRUE(CheckFirmwareFile(firmware, 0, intel_hex::kDefaultRangeHigh, summary));
  FirmwareManifest same;
  same.version = "FW-1.2.3";  // what the simulated controllers run
  same.models = {"VNT-*"};
  std::string error;
  ASSERT_TRUE(Sha256OfFile(firmware, same.sha256, error)) << error;
  same.checksum = summary.checksum;
  // Copied once the hash and checksum are in place, so each variant differs from the matching
  // manifest just in the fields changed below: otherModels in version and models, otherFile in its
  // hash.
  FirmwareManifest otherModels = same, otherFile = same;
  otherModels.version = "FW-2.0.0";
  otherModels.models = {"VX-*"};
  otherFile.sha256 = std::string(64, '0');
  const std::string named = dir.filePath("named.json").toStdString();

  // Actions and waves hold one entry per controller, in plan order. All cases plan two at a time.
  // Without a canary the three fall into waves 1, 1, 2; with a canary of 1 the first goes alone
  // and the other two share wave 2. Skipped controllers have no wave, and a refused file leaves
  // the plan empty.
  struct Case {
    const char* name;
    const FirmwareManifest* beside;  // FILE.hex.json, when not null
    const FirmwareManifest* other;   // written to named.json and named, when not null
    bool useManifest, force;
    int canary;
    std::vector<std::string> actions, waves;
    std::string reason;   // in every skipped controller's reason
    std::string summary;  // the start of the label
    bool startEnabled;
    std::string box;  // the start of the one box, or ""
  } cases[] = {
      {"no manifest, canary then pairs",
       nullptr,
       nullptr,
       true,
       false,
       1,
       {"upgrade", "upgrade", "upgrade"},
       {"canary", "2", "2"},
       "",
       "Plan: 3 to upgrade in 2 wave(s), 0 skipped, 0 refused. No manifest",
       true,
       ""},
      {"beside the file, already run",
       &same,
       nullptr,
       true,
       false,
       0,
       {"skip", "skip", "skip"},
       {"", "", ""},
       "already runs FW-1.2.3",
       "Plan: 0 to upgrade in 0 wave(s), 3 skipped, 0 refused. Manifest ",
       false,
       ""},
      {"forced",
       &same,
       nullptr,
       true,
       true,
       0,
       {"upgrade", "upgrade", "upgrade"},
       {"1", "1", "2"},
       "",
       "Plan: 3 to upgrade in 2 wave(s)",
       true,
       ""},
      {"manifest switched off",
       &same,
       nullptr,
       false,
       false,
       0,
       {"upgrade", "upgrade", "upgrade"},
       {"1", "1", "2"},
       "",
       "Plan: 3 to upgrade",
       true,
       ""},
      {"named, before the one beside",
       &same,
       &otherModels,
       true,
       false,
       0,
       {"skip", "skip", "skip"},
       {"", "", ""},
       "does not fit the firmware (VX-*)",
       "Plan: 0 to upgrade in 0 wave(s), 3 skipped",
       false,
       ""},
      {"not this file",
       &otherFile,
       nullptr,
       true,
       false,
       0,
       {},
       {},
       "",
       "",
       false,
       "Upgrade Firmware - Request Failed\n" + firmware + " does not match its manifest"},
  };
  // The selection is made once and serves each opening of the rollout window in this test.
  Tick();
  SelectAll();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The manifest beside the file may come from the case before, and would otherwise be found
    // again by a case that wants none.
    std::remove(ManifestPathFor(firmware).c_str());
    if (k.beside) {
      ASSERT_TRUE(WriteManifest(ManifestPathFor(firmware), *k.beside, error)) << error;
    }
    if (k.other) {
      ASSERT_TRUE(WriteManifest(named, *k.other, error)) << error;
    }
    modal_.boxes.clear();
    std::vector<std::string> actions, waves, reasons;
    std::string label;
    bool startEnabled = true;
    // Set anew for each case, because it refers to this round's locals. It fills in all the
    // inputs, including those a case leaves off, since the window may come up with values from the
    // last plan. The plan is read right after the click, and Close is pressed without Start.
    modal_.onDialog = [&](QDialog& d) {
      auto& f = static_cast<CFleetUpgradeDlg&>(d).controls();
      f.fileEdit->setText(QString::fromStdString(firmware));
      f.manifestCheck->setChecked(k.useManifest);
      f.manifestEdit->setText(k.other ? QString::fromStdString(named) : QString());
      f.forceCheck->setChecked(k.force);
      f.parallelSpin->setValue(2);
      f.canarySpin->setValue(k.canary);
      QTest::mouseClick(f.planButton, Qt::LeftButton);
      // Goes over the rows actually shown, so a refused file, which has no plan, leaves all three
      // lists empty as its case expects.
      for (int r = 0; r < f.planList->topLevelItemCount(); ++r) {
        actions.push_back(f.planList->topLevelItem(r)->text(4).toStdString());
        waves.push_back(f.planList->topLevelItem(r)->text(5).toStdString());
        reasons.push_back(f.planList->topLevelItem(r)->text(7).toStdString());
      }
      label = f.summaryLabel->text().toStdString();
      startEnabled = f.startButton->isEnabled();
      QTest::mouseClick(f.closeButton, Qt::LeftButton);
      return d.result();
    };
    QTest::mouseClick(dialog_->controls().upgradeFirmwareButton, Qt::LeftButton);
    EXPECT_EQ(actions, k.actions);
    EXPECT_EQ(waves, k.waves);
    // A reason must be there for a skipped controller and absent for one to be upgraded, so the
    // two comparisons together check both directions.
    for (size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(reasons[i].empty(), actions[i] == "upgrade") << reasons[i];
      EXPECT_NE(reasons[i].find(k.reason), std::string::npos) << reasons[i];
    }
    EXPECT_EQ(label.rfind(k.summary, 0), 0u) << label;
    EXPECT_EQ(startEnabled, k.startEnabled);
    if (k.box.empty()) {
      EXPECT_TRUE(modal_.boxes.empty());
    } else {
      ASSERT_EQ(modal_.boxes.size(), 1u);
      EXPECT_EQ(modal_.boxes[0].rfind(k.box, 0), 0u) << modal_.boxes[0];
    }
  }
  // The limits of the last plan come back; force does not.
  int parallel = 0, canary = -1;
  // The three variables start with values other than the expected ones, so a window that never
  // opened could not pass the checks.
  bool force = true;
  modal_.onDialog = [&](QDialog& d) {
    auto& f = static_cast<CFleetUpgradeDlg&>(d).controls();
    parallel = f.parallelSpin->value();
    canary = f.canarySpin->value();
    force = f.forceCheck->isChecked();
    d.reject();
    return d.result();
  };
  QTest::mouseClick(dialog_->controls().upgradeFirmwareButton, Qt::LeftButton);
  // The last case planned with 2 in parallel and a canary of 0, and the newly opened window must
  // show those numbers before anything is typed.
  EXPECT_EQ(parallel, 2);
  EXPECT_EQ(canary, 0);
  EXPECT_FALSE(force);
  // Nothing was sent to any controller.
  for (const char* where : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
    EXPECT_EQ(simulator_.FindByAddress(where)->CountMessages("DV"), 0) << where;
}

// With a trusted key the dialog wants a signed manifest, and says who
// signed it. Keys and signature are made by minisign, as a release would.
TEST_F(FleetTest, PlanNeedsASignatureOnceAKeyIsTrusted) {
  QTemporaryDir dir;
  const std::string firmware = uitest::WriteFirmware(dir, 20);
  const std::string folder = dir.filePath("keys").toStdString();
  // Points the program to a key folder inside this test's temporary directory. The folder is made
  // by the command below, so it exists before the first plan looks for keys. Both variables are
  // removed again at the end, as later tests share the process.
  setenv("BRIXMOND_SYSTEM_TRUSTED_KEYS", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.filePath("config").toStdString().c_str(), 1);
  // Each command runs in its own shell, so each has to change to the folder itself. The path is
  // quoted in case it contains spaces.
  const std::string at = "cd '" + dir.path().toStdString() + "' && ";
  // Makes a key pair without a password. The public half goes into the trusted folder and the
  // secret half stays outside it. Input comes from /dev/null, so a prompt could not hold up the
  // test.
  ASSERT_EQ(system((at + "mkdir keys && minisign -G -W -p keys/k.pub -s k.key "
                         "</dev/null >/dev/null")
                       .c_str()),
            0);
  FirmwareFileSummary summary;
  ASSERT_TRUE(CheckFirmwareFile(firmware, 0, intel_hex::kDefaultRangeHigh, summary));
  FirmwareManifest m;
  m.version = "FW-2.0.0";
  m.models = {"VNT-*"};
  std::string error;
  ASSERT_TRUE(Sha256OfFile(firmware, m.sha256, error)) << error;
  m.checksum = summary.checksum;
  // The manifest matches the file in hash and checksum but has no signature yet, so a refusal of
  // the first plan can be put down to the signature alone.
  ASSERT_TRUE(WriteManifest(ManifestPathFor(firmware), m, error)) << error;
  Tick();
  SelectAll();
  std::string label;
  // Serves both openings of the window. It asks for the same plan each time, and between the two
  // nothing changes but the signature on disk.
  modal_.onDialog = [&](QDialog& d) {
    auto& f = static_cast<CFleetUpgradeDlg&>(d).controls();
    f.fileEdit->setText(QString::fromStdString(firmware));
    f.manifestCheck->setChecked(true);
    QTest::mouseClick(f.planButton, Qt::LeftButton);
    label = f.summaryLabel->text().toStdString();
    QTest::mouseClick(f.closeButton, Qt::LeftButton);
    return d.result();
  };
  QTest::mouseClick(dialog_->controls().upgradeFirmwareButton, Qt::LeftButton);
  // The first plan must be refused with a single box that gives the missing signature as the
  // reason.
  ASSERT_EQ(modal_.boxes.size(), 1u);
  EXPECT_NE(modal_.boxes[0].find("is not signed"), std::string::npos) << modal_.boxes[0];

  modal_.boxes.clear();
  // minisign puts the signature in a file next to the manifest and signs the manifest's exact
  // bytes, so the manifest must not be written again after this. The -t text is the trusted
  // comment, which the signature covers too and which the label must repeat.
  ASSERT_EQ(system((at + "minisign -S -s k.key -m '" + ManifestPathFor(firmware) +
                    "' -t 'release FW-2.0.0' </dev/null >/dev/null")
                       .c_str()),
            0);
  QTest::mouseClick(dialog_->controls().upgradeFirmwareButton, Qt::LeftButton);
  EXPECT_TRUE(modal_.boxes.empty());
  // The label comes from the second opening, as the handler overwrites it each time. It names the
  // key and repeats the trusted comment given to minisign.
  EXPECT_NE(label.find("Signed by key "), std::string::npos) << label;
  EXPECT_NE(label.find("(trusted comment: release FW-2.0.0)"), std::string::npos) << label;
  unsetenv("BRIXMOND_SYSTEM_TRUSTED_KEYS");
  unsetenv("XDG_CONFIG_HOME");
  for (const char* where : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
    EXPECT_EQ(simulator_.FindByAddress(where)->CountMessages("DV"), 0) << where;
}

}  // namespace
