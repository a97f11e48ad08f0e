// SPDX-License-Identifier: Apache-2.0
// The real program: its start-up, the Qt loop as the core's loop, the demo
// controllers, real message boxes, the real file dialog and Change IP
// dialog. A script of steps, run from a timer inside whatever modal loop is
// up, plays the user: search, a command, an upgrade, an IP change, Close.
// Real time: the upgrade and the IP change wait for controller restarts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>

#include "platform/local_addresses.h"
#include "tests/ui/ui_testkit.h"
#include "ui/brixmond_dlg.h"
#include "ui/brixmond_qt_app.h"
#include "ui/change_ip_dlg.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/ui_change_ip_dlg.h"

namespace {

// Plays a user's whole session against the running program and checks that every step is reached
// and no stray message box appears. PlayScript() gets a list of steps, each with a name, a
// condition to wait for and an action to take, together with a function that runs the application.
// The steps share d, the main dialog, which the first one finds and the later ones use, so their
// order matters. Each action sets off what the next condition waits for, down to the Close button
// that lets Run() return 0.
constexpr int kDeadlineMs = 100000;
using uitest::BoxSaying;
using uitest::Modal;
using uitest::Step;

QString RowText(CBrixmondDlg* d, int row, int column) {
  return uitest::CellOf(d->controls().controllerList, row, column).text();
}

int RowOf(CBrixmondDlg* d, const QString& where) {
  for (int r = 0; r < d->controls().controllerList->model()->rowCount(); ++r)
    if (RowText(d, r, 2).startsWith(where)) return r;
  return -1;
}

TEST(RealProgram, SearchCommandUpgradeAndIpChangeThroughTheQtLoop) {
  if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
  QTemporaryDir dir;
  const QString firmware = QString::fromStdString(uitest::WriteFirmware(dir, 40));
  CBrixmondDlg* d = nullptr;

  // The button pointer is taken when click() is called, not when the result runs. The steps
  // therefore call it inside their actions, as click(...)(), once d is set.
  auto click = [](QAbstractButton* button) {
    return [button] { QTest::mouseClick(button, Qt::LeftButton); };
  };
  const std::vector<Step> steps = {
      {"main dialog up",
       [&] {
         d = Modal<CBrixmondDlg>();
         return d != nullptr;
       },
       [&] { QTest::mouseClick(d->controls().controllerSearchButton, Qt::LeftButton); }},
      {"controllers listed", [&] { return d->controls().controllerList->model()->rowCount() == 4; },
       [&] {
         const int row = RowOf(d, "127.0.0.11 - UDP");
         // A failed ASSERT leaves only this action, not the test.
         ASSERT_GE(row, 0);
         QTableView* list = d->controls().controllerList;
         // visualRect() is in viewport coordinates, so the click has to go to the viewport and not
         // to the list itself.
         QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                           list->visualRect(list->model()->index(row, 0)).center());
         d->controls().commandEdit->setFocus();
         QTest::keyClicks(d->controls().commandEdit, "MODEL");
         QTest::keyClick(d->controls().commandEdit, Qt::Key_Return);
       }},
      {"the fleet memory holds what the list shows running",
       [&] {
         // Noted by the list's refresh, before any upgrade.
         QFile file(qEnvironmentVariable("XDG_STATE_HOME") + "/brixmond/fleet.json");
         // The file may not exist yet; false means "not yet" and not a failure. A missing or
         // unreadable "controllers" object comes out empty and leaves running at 0, with the same
         // effect.
         if (!file.open(QIODevice::ReadOnly)) return false;
         const QJsonObject controllers =
             QJsonDocument::fromJson(file.readAll()).object()["controllers"].toObject();
         int running = 0;
         for (const QJsonValue& c : controllers)
           running += c.toObject()["model"].toString().startsWith("VNT-C");
         return running >= 1;
       },
       [] {}},
      {"reply shown",
       [&] {
         // Both are needed: the label tells that a reply came, the text that it is the answer to
         // MODEL.
         return d->controls().messageStatusLabel->text() == "Command Message State Received" &&
                d->controls().lastReceivedEdit->toPlainText().contains("VNT-C400");
       },
       [&] { click(d->controls().upgradeFirmwareButton)(); }},
      {"file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
       [&] {
         QFileDialog* files = Modal<QFileDialog>();
         EXPECT_EQ(files->windowTitle(), "Firmware Upgrade File Select");
         // The path typed into the name box, then Enter.
         auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
         ASSERT_TRUE(name);
         name->setText(firmware);
         QTest::keyClick(name, Qt::Key_Return);
       }},
      {"upgrade result", [&] { return BoxSaying("Firmware Upgrade Successful") != nullptr; },
       [&] { BoxSaying("Firmware Upgrade Successful")->button(QMessageBox::Ok)->click(); }},
      {"controls back", [&] { return d->controls().changeIPButton->isEnabled(); },
       [&] { click(d->controls().changeIPButton)(); }},
      {"Change IP dialog", [&] { return Modal<CCtrChangeIPDlg>() != nullptr; },
       [&] {
         auto& ip = Modal<CCtrChangeIPDlg>()->controls();
         // The address boxes are disabled while DHCP is chosen and would take no typing.
         ip.fixedRadio->click();
         for (auto [edit, text] :
              {std::pair{ip.addressEdit, "127.0.0.21"}, std::pair{ip.maskEdit, "255.0.0.0"},
               std::pair{ip.gatewayEdit, "127.0.0.1"}}) {
           // Selected first so that the typed text replaces what the box holds instead of adding
           // to it.
           edit->selectAll();
           QTest::keyClicks(edit, text);
         }
         ip.sendButton->setFocus();
         QTest::keyClick(ip.sendButton, Qt::Key_Return);
       }},
      {"IP change result", [&] { return BoxSaying("IP Config Successful") != nullptr; },
       [&] { BoxSaying("IP Config Successful")->button(QMessageBox::Ok)->click(); }},
      {"listed at its new address", [&] { return RowOf(d, "127.0.0.21 - UDP") >= 0; },
       [&] { click(d->controls().closeButton)(); }},
  };

  uitest::ScriptRun run = uitest::PlayScript(
      steps, kDeadlineMs,
      [] {
        CBrixmondQtApp app;
        ui::Options options;
        options.demo = true;
        EXPECT_EQ(app.Run(options), 0);
      },
      [&] {
        // d is null until the first step has found the dialog.
        return "main state: " + (d ? d->controls().mainStateLabel->text().toStdString() : "");
      });
  // The expected list is every step name in order, so a step skipped or not reached fails the test
  // and shows by name.
  std::vector<std::string> all;
  for (const Step& s : steps) all.push_back(s.name);
  EXPECT_EQ(run.done, all);
  EXPECT_EQ(run.unexpected, std::vector<std::string>{}) << "message boxes nobody asked for";
}

}  // namespace
