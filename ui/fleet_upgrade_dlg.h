// SPDX-License-Identifier: Apache-2.0
// The dialog of an upgrade of several controllers: file, manifest, limits,
// the plan shown before anything starts, each controller's result while it
// runs and the summary after. The run itself is FleetUpgrade's.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "support/timer.h"
#include "ui/controller_table.h"
#include "ui/fleet_upgrade.h"

namespace Ui {
class CFleetUpgradeDlg;
}

class CFleetUpgradeDlg : public QDialog, public CTimer {
  Q_OBJECT
 public:
  // onResult: a controller's end, for the main list (serial, result, reason).
  using ResultSink =
      std::function<void(const std::string& serial, const QString& result, const QString& reason)>;
  CFleetUpgradeDlg(ui::FleetUpgrade& fleet, const QString& file, ResultSink onResult,
                   QWidget* parent = nullptr);
  ~CFleetUpgradeDlg() override;

  // The dialog keeps the run it shows for as long as it lives.
  void TakeFleet(std::unique_ptr<ui::FleetUpgrade> fleet) { ownedFleet_ = std::move(fleet); }

  Ui::CFleetUpgradeDlg& controls() { return *ui_; }
  ui::FleetSettings Settings() const;

  void OnBrowse();
  void OnBrowseManifest();
  void OnPlan();
  void OnStart();
  // Every running upgrade ends at its next safe point; none starts after.
  void OnStop();
  bool stopping() const { return fleet_.stopped(); }
  // "12 of 200 done, 1 failed, 3 running".
  QString CountText() const;
  // While controllers are being upgraded: asks whether to stop them and
  // close once they have ended.
  void reject() override;

  // Controllers are being upgraded and the run has not ended.
  bool running() const { return fleet_.started() && !finished_; }
  // What closing this window or quitting the program during the run does,
  // naming what each running controller would be left in now; empty once
  // nothing runs.
  enum class Ending { kCloseWindow, kQuit };
  QString EndQuestion(Ending ending) const;
  // The program quits once the run has ended: the job stopped, each
  // controller at its next safe point; ended() is called then, from the
  // loop, without the summary box. False when nothing runs any more.
  bool StopForQuit(std::function<void()> ended);
  bool quitting() const { return static_cast<bool>(quitWhenEnded_); }
  // While a question about the run is up, its end (the summary box) waits.
  void HoldEnd(bool on) { holdEnd_ = on; }

 protected:
  // The end of the rollout, seen on the core's loop after the last change.
  void ProcessTimer(uint32_t id, uint32_t time) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void ShowOutcome(size_t i);
  void CheckDone();
  void FitColumns();
  void ShowProgress();
  // "300100, writing 45%: in its boot loader, ...", a line per running
  // controller.
  QString LeftNow() const;

  // Declared first: it outlives everything that refers to it.
  std::unique_ptr<ui::FleetUpgrade> ownedFleet_;
  std::unique_ptr<Ui::CFleetUpgradeDlg> ui_;
  ui::FleetUpgrade& fleet_;
  ResultSink onResult_;
  static constexpr uint32_t kProgressMs = 500;
  static constexpr uint32_t kHeldEndMs = 100;
  ui::ControllerActivity activity_;
  uint32_t progressTimerId_ = 0;
  uint32_t doneTimerId_ = 0;
  bool finished_ = false;
  bool closeWhenEnded_ = false;
  bool holdEnd_ = false;
  std::function<void()> quitWhenEnded_;
};
