// SPDX-License-Identifier: Apache-2.0
// Quitting during the single upgrade, in the real program with its demo
// controllers, the real question box and the real file dialog on the Qt
// loop: one question at a time whatever else asks to close, No goes on,
// Yes stops the upgrade at its safe point, and the window ends only after
// the result box, however often it is asked to close meanwhile.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "tests/ui/ui_testkit.h"
#include "ui/brixmond_dlg.h"
#include "ui/brixmond_qt_app.h"
#include "ui/ui_brixmond_dlg.h"

namespace {

constexpr int kDeadlineMs = 100000;
const QString kQuestion = QStringLiteral("A firmware upgrade is running.");
const QString kResult = QStringLiteral("Firmware Upgrade Failed - please check log for results");

// The quit questions on screen, the one in front and any under it.
int QuestionsUp() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w);
        box && box->isVisible() && box->text().startsWith(kQuestion))
      ++n;
  return n;
}

QAction* QuitItem(CBrixmondDlg* d) {
  for (QAction* action : d->menuBar()->actions().front()->menu()->actions())
    if (action->text() == "&Quit") return action;
  return nullptr;
}

// Every way the window is asked to close: the title bar's X (through the
// window manager when there is one) and File > Quit, which reach the
// window even while a question is up.
enum class Close { kTitleBar, kQuitItem };

TEST(QuitQuestion, OneQuestionAtATimeAndTheWindowEndsAfterTheResult) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  for (Close again : {Close::kTitleBar, Close::kQuitItem}) {
    SCOPED_TRACE(again == Close::kTitleBar ? "second close: title bar" : "second close: Quit");
    QTemporaryDir dir;
    const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 3000));
    CBrixmondQtApp app;
    CBrixmondDlg* d = nullptr;
    sim::EmulatedController* c = nullptr;
    auto closeAgain = [&] {
      if (again == Close::kTitleBar)
        uitest::CloseFromTitleBar(d);
      else
        QuitItem(d)->trigger();
    };
    auto question = [] { return uitest::BoxSaying(kQuestion); };
    // Not erased yet: stopping restarts its application, which takes a while.
    auto beforeTheErase = [&] { return c->inBootLoader() && c->appValid(); };
    bool secondCloseReturned = false, wentOn = false, stillUpWhileStopping = false;
    bool untouched = false;
    int questionsAfterSecondClose = 0, questionsWhileStopping = 0;
    QString result;
    const std::vector<uitest::Step> steps = {
        {"main dialog up", [&] { return (d = uitest::Modal<CBrixmondDlg>()) != nullptr; },
         [&] {
           c = app.demoSimulator()->FindByAddress("127.0.0.11");
           c->faults.replyDelayMs = 40;
           QTest::mouseClick(d->controls().controllerSearchButton, Qt::LeftButton);
         }},
        {"controllers listed",
         [&] { return d->controls().controllerList->model()->rowCount() > 0; },
         [&] {
           QTableView* list = d->controls().controllerList;
           for (int row = 0; row < list->model()->rowCount(); ++row) {
             if (!list->model()->index(row, 2).data().toString().startsWith("127.0.0.11 "))
               continue;
             QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                               list->visualRect(list->model()->index(row, 0)).center());
           }
           QTest::mouseClick(d->controls().upgradeFirmwareButton, Qt::LeftButton);
         }},
        {"file dialog", [] { return uitest::Modal<QFileDialog>() != nullptr; },
         [&] {
           auto* name = uitest::Modal<QFileDialog>()->findChild<QLineEdit*>("fileNameEdit");
           ASSERT_TRUE(name);
           name->setText(firmware);
           QTest::keyClick(name, Qt::Key_Return);
         }},
        {"upgrading", [&] { return d->getUpgradePending() && beforeTheErase(); },
         [&] { uitest::CloseFromTitleBar(d); }},
        {"the X asks", [&] { return question() != nullptr; },
         [&] { question()->button(QMessageBox::No)->click(); }},
        {"No goes on", [&] { return !uitest::Modal<QMessageBox>() && beforeTheErase(); },
         [&] {
           wentOn = d->getUpgradePending();
           uitest::CloseFromTitleBar(d);
         }},
        {"asked again", [&] { return question() != nullptr; },
         [&] {
           // Inside the question's loop: returns at once unless it asks.
           closeAgain();
           secondCloseReturned = true;
         },
         true},
        {"the second close asked nothing", [&] { return secondCloseReturned || QuestionsUp() > 1; },
         [&] {
           questionsAfterSecondClose = QuestionsUp();
           uitest::Modal<QMessageBox>()->button(QMessageBox::Yes)->click();
         }},
        {"stopping", [&] { return !uitest::Modal<QMessageBox>(); },
         [&] {
           uitest::CloseFromTitleBar(d);
           QuitItem(d)->trigger();
           questionsWhileStopping = QuestionsUp();
           stillUpWhileStopping = d->isVisible();
         }},
        {"the result", [&] { return uitest::BoxSaying(kResult) != nullptr; },
         [&] {
           result = uitest::Modal<QMessageBox>()->text();
           untouched = !c->inBootLoader() && c->appValid();
           uitest::Modal<QMessageBox>()->button(QMessageBox::Ok)->click();
         }},
    };
    const uitest::ScriptRun run = uitest::PlayScript(
        steps, kDeadlineMs,
        [&] {
          ui::Options options;
          options.demo = true;
          EXPECT_EQ(app.Run(options), 0);
        },
        [&] { return d ? d->controls().mainStateLabel->text().toStdString() : std::string(); });
    std::vector<std::string> all;
    for (const uitest::Step& s : steps) all.push_back(s.name);
    EXPECT_EQ(run.done, all);
    EXPECT_EQ(run.unexpected, std::vector<std::string>{}) << "boxes nobody asked for";
    EXPECT_TRUE(wentOn) << "No leaves the upgrade running";
    EXPECT_EQ(questionsAfterSecondClose, 1) << "one question, whose answer counts";
    EXPECT_EQ(questionsWhileStopping, 0);
    EXPECT_TRUE(stillUpWhileStopping) << "the window waits for the safe point";
    EXPECT_TRUE(
        result.contains("\nThe upgrade was interrupted; the controller was restarted with "
                        "its previous application\n"))
        << result.toStdString();
    EXPECT_TRUE(untouched) << "where the question said: running its application";
  }
}

}  // namespace
