// SPDX-License-Identifier: Apache-2.0
#include "ui/fleet_upgrade_dlg.h"

#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "controller/controller.h"
#include "network/fully_functional_nw.h"
#include "platform/message_box.h"
#include "ui/dialog_support.h"
#include "ui/settings.h"
#include "ui/ui_fleet_upgrade_dlg.h"

namespace {

// The order must match the texts OnPlan gives a new row. kReason has to stay last, because
// FitColumns sizes the columns before it and the header stretches the last one.
enum Column { kSerial, kModel, kWhere, kVersion, kAction, kWave, kResult, kReason };

// A refusal is an action of the plan, not a result, so it is tested before the result is looked
// at.
QString ResultText(const RolloutOutcome& r) {
  if (r.action == RolloutAction::kRefuse) return QStringLiteral("Refused");
  switch (r.result) {
    case RolloutResult::kPending:
      return QStringLiteral("Waiting");
    case RolloutResult::kRunning:
      return QStringLiteral("Upgrading");
    case RolloutResult::kVerifying:
      return QStringLiteral("Verifying");
    case RolloutResult::kSuccess:
      return QStringLiteral("Upgrade succeeded");
    case RolloutResult::kFailed:
      return QStringLiteral("Upgrade failed");
    case RolloutResult::kSkipped:
      return QStringLiteral("Skipped");
    case RolloutResult::kNotStarted:
      return QStringLiteral("Not started");
  }
  return {};
}

// "halted: 2 failed, more than the halt limit of 1" read beside a final
// "3 failed" as a contradiction: the count is the one at the halt.
std::string HaltWords(std::string text) {
  for (const char* from : {"halted: ", "Halted: "}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      const size_t number = at + std::strlen(from);
      size_t end = number;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end == number || text.compare(end, 8, " failed,") != 0) continue;
      text.replace(at, end + 8 - at,
                   std::string(from).substr(0, 6) + " when " + text.substr(number, end - number) +
                       " had failed,");
    }
  }
  return text;
}

}  // namespace

CFleetUpgradeDlg::CFleetUpgradeDlg(ui::FleetUpgrade& fleet, const QString& file,
                                   ResultSink onResult, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CFleetUpgradeDlg>()),
      fleet_(fleet),
      onResult_(std::move(onResult)) {
  ui_->setupUi(this);
  // Plans and results hold controllers' texts: never rich text.
  ui_->summaryLabel->setTextFormat(Qt::PlainText);
  ui::PrepareLaidOutDialog(this);
  ui_->fileEdit->setText(file);
  ui_->planList->header()->setStretchLastSection(true);
  // The limits of the last plan; force is chosen each time.
  auto settings = ui::OpenSettings();
  for (auto [spin, key] :
       {std::pair{ui_->parallelSpin, "fleet/parallel"}, std::pair{ui_->canarySpin, "fleet/canary"},
        std::pair{ui_->haltSpin, "fleet/halt"}}) {
    spin->setValue(settings->value(QLatin1String(key), spin->value()).toInt());
  }
  ui_->haltUnitCombo->setCurrentIndex(
      settings->value(QStringLiteral("fleet/haltUnit"), 0).toInt() == 1 ? 1 : 0);
  connect(ui_->browseButton, &QPushButton::clicked, this, &CFleetUpgradeDlg::OnBrowse);
  connect(ui_->manifestBrowseButton, &QPushButton::clicked, this,
          &CFleetUpgradeDlg::OnBrowseManifest);
  connect(ui_->planButton, &QPushButton::clicked, this, &CFleetUpgradeDlg::OnPlan);
  connect(ui_->startButton, &QPushButton::clicked, this, &CFleetUpgradeDlg::OnStart);
  connect(ui_->stopButton, &QPushButton::clicked, this, &CFleetUpgradeDlg::OnStop);
  connect(ui_->closeButton, &QPushButton::clicked, this, &CFleetUpgradeDlg::reject);
  // Any change asks for a new plan before a start.
  auto stale = [this] {
    if (!fleet_.started()) ui_->startButton->setEnabled(false);
  };
  for (QLineEdit* edit : {ui_->fileEdit, ui_->manifestEdit})
    connect(edit, &QLineEdit::textChanged, this, stale);
  connect(ui_->haltUnitCombo, &QComboBox::currentIndexChanged, this, stale);
  connect(ui_->manifestCheck, &QCheckBox::toggled, this, [this](bool on) {
    ui_->manifestEdit->setEnabled(on);
    ui_->manifestBrowseButton->setEnabled(on);
  });
  for (QSpinBox* spin : {ui_->parallelSpin, ui_->canarySpin, ui_->haltSpin})
    connect(spin, &QSpinBox::valueChanged, this, stale);
  for (QCheckBox* check : {ui_->manifestCheck, ui_->forceCheck})
    connect(check, &QCheckBox::toggled, this, stale);
}

// A timer can still be pending here: the progress timer is not stopped when the rollout finishes,
// it just isn't set again after its next tick.
CFleetUpgradeDlg::~CFleetUpgradeDlg() {
  KillTimer(doneTimerId_);
  KillTimer(progressTimerId_);
}

// The halt box fills one of two policy limits and leaves the other at its default. A value of 20
// goes to maxFailures with the first unit and to maxFailurePercent with the second; -1 goes to
// maxFailures with both. Paths are converted to the file system's 8-bit encoding.
ui::FleetSettings CFleetUpgradeDlg::Settings() const {
  ui::FleetSettings settings;
  settings.file = QFile::encodeName(ui_->fileEdit->text().trimmed()).toStdString();
  settings.useManifest = ui_->manifestCheck->isChecked();
  settings.manifestPath = QFile::encodeName(ui_->manifestEdit->text().trimmed()).toStdString();
  settings.policy.force = ui_->forceCheck->isChecked();
  settings.policy.maxParallel = ui_->parallelSpin->value();
  settings.policy.canary = ui_->canarySpin->value();
  // -1 is "No limit" either way.
  if (ui_->haltUnitCombo->currentIndex() == 0 || ui_->haltSpin->value() < 0)
    settings.policy.maxFailures = ui_->haltSpin->value();
  else
    settings.policy.maxFailurePercent = ui_->haltSpin->value();
  return settings;
}

void CFleetUpgradeDlg::OnBrowse() {
  const QString chosen = ui::ChooseFirmwareFile(this);
  if (chosen.isEmpty()) return;
  // A different path fires textChanged, which disables Start until a new plan is made.
  ui_->fileEdit->setText(chosen);
}

void CFleetUpgradeDlg::OnBrowseManifest() {
  ui::FileDialogRequest request;
  request.parent = this;
  request.save = false;
  request.defaultSuffix = QStringLiteral("json");
  request.filter = QStringLiteral("Firmware Manifests (*.json);;All Files (*)");
  request.title = QStringLiteral("Firmware Manifest Select");
  // Opens in the firmware file's folder, where a manifest is looked for by default.
  request.directory = QFileInfo(ui_->fileEdit->text()).absolutePath();
  const QString chosen = ui::DialogHooks().chooseFile(request);
  if (!chosen.isEmpty()) ui_->manifestEdit->setText(chosen);
}

void CFleetUpgradeDlg::OnPlan() {
  if (fleet_.started()) return;
  ui_->planList->clear();
  ui_->startButton->setEnabled(false);
  std::string error;
  if (!fleet_.MakePlan(Settings(), error)) {
    ui_->summaryLabel->setText(ui::MessageText(error));
    platform::ShowMessageBox("Upgrade Firmware - Request Failed\n" + error);
    return;
  }
  auto settings = ui::OpenSettings();
  settings->setValue(QStringLiteral("fleet/parallel"), ui_->parallelSpin->value());
  settings->setValue(QStringLiteral("fleet/canary"), ui_->canarySpin->value());
  settings->setValue(QStringLiteral("fleet/halt"), ui_->haltSpin->value());
  settings->setValue(QStringLiteral("fleet/haltUnit"), ui_->haltUnitCombo->currentIndex());
  const RolloutPlan& plan = fleet_.plan();
  for (const PlannedController& p : plan.controllers) {
    const RolloutTarget& t = p.target;
    QString wave;
    if (p.wave >= 0)
      wave = p.wave == 0 && Settings().policy.canary > 0 ? QStringLiteral("canary")
                                                         : QString::number(p.wave + 1);
    auto* row = new QTreeWidgetItem(
        QStringList{ui::ShownText(t.serial), ui::ShownText(t.model),
                    ui::ShownText(t.address.empty() ? t.port : t.address + " - " + t.protocol),
                    ui::ShownText(t.version), QString::fromLatin1(RolloutActionName(p.action)),
                    wave, QString(), ui::ShownText(p.reason)});
    row->setToolTip(kReason, ui::PlainToolTip(ui::ShownText(p.reason)));
    ui_->planList->addTopLevelItem(row);
  }
  FitColumns();
  ui_->summaryLabel->setText(ui::ShownText(fleet_.PlanSummary(), true));
  ui_->startButton->setEnabled(fleet_.upgrades() > 0);
}

void CFleetUpgradeDlg::OnStart() {
  if (fleet_.started() || !ui_->startButton->isEnabled()) return;
  for (QWidget* w : std::initializer_list<QWidget*>{
           ui_->fileEdit, ui_->browseButton, ui_->manifestCheck, ui_->manifestEdit,
           ui_->manifestBrowseButton, ui_->parallelSpin, ui_->canarySpin, ui_->haltSpin,
           ui_->haltUnitCombo, ui_->forceCheck, ui_->planButton, ui_->startButton}) {
    w->setEnabled(false);
  }
  ui_->stopButton->setEnabled(true);
  fleet_.Start([this](size_t i) { ShowOutcome(i); });
  for (size_t i = 0; i < fleet_.plan().controllers.size(); ++i) ShowOutcome(i);
  ui_->summaryLabel->setText(CountText());
  settimer(kProgressMs, progressTimerId_);
  CheckDone();
}

void CFleetUpgradeDlg::ShowOutcome(size_t i) {
  const CRollout* rollout = fleet_.rollout();
  if (!rollout || i >= rollout->outcomes().size()) return;
  const RolloutOutcome& r = rollout->outcomes()[i];
  QTreeWidgetItem* row = ui_->planList->topLevelItem(static_cast<int>(i));
  const QString result = ResultText(r);
  const QString reason = ui::ShownText(HaltWords(fleet_.ReasonText(i)));
  if (row) {
    row->setText(kResult, result);
    if (!reason.isEmpty()) {
      row->setText(kReason, reason);
      row->setToolTip(kReason, ui::PlainToolTip(reason));
    }
    if (!r.versionAfter.empty()) row->setText(kVersion, ui::ShownText(r.versionAfter));
    FitColumns();
  }
  if (r.Finished() && onResult_) onResult_(r.serial, result, reason);
  if (!finished_ && fleet_.started()) ui_->summaryLabel->setText(CountText());
  // Not from inside the rollout's own call: the box waits for the user.
  if (fleet_.done() && !finished_ && doneTimerId_ == 0) settimer(0, doneTimerId_);
}

void CFleetUpgradeDlg::FitColumns() {
  // The reason takes what is left, elided, with its tooltip.
  for (int c = 0; c < kReason; ++c) ui_->planList->resizeColumnToContents(c);
}

void CFleetUpgradeDlg::showEvent(QShowEvent* event) {
  // Never larger than the screen it opens on.
  if (QScreen* where = screen()) {
    const QSize room = where->availableGeometry().size();
    if (width() > room.width() || height() > room.height())
      resize(std::min(width(), room.width()), std::min(height(), room.height()));
  }
  QDialog::showEvent(event);
}

QString CFleetUpgradeDlg::CountText() const {
  const CRollout* rollout = fleet_.rollout();
  if (!rollout) return {};
  size_t done = 0, failed = 0, running = 0;
  for (const RolloutOutcome& r : rollout->outcomes()) {
    done += r.Finished();
    failed += r.result == RolloutResult::kFailed;
    running += r.result == RolloutResult::kRunning || r.result == RolloutResult::kVerifying;
  }
  QString text = QStringLiteral("%1 of %2 done, %3 failed, %4 running")
                     .arg(done)
                     .arg(rollout->outcomes().size())
                     .arg(failed)
                     .arg(running);
  if (fleet_.stopped() && running > 0)
    text += QStringLiteral(" - stopping: each ends at its next safe point");
  if (quitWhenEnded_ && running > 0) text += QStringLiteral("; the program ends then");
  return text;
}

void CFleetUpgradeDlg::OnStop() {
  if (!fleet_.started() || finished_ || fleet_.stopped()) return;
  ui_->stopButton->setEnabled(false);
  // The upgrade job's stop: each running controller to its next safe
  // point, none started after.
  fleet_.Stop();
  ui_->summaryLabel->setText(CountText());
}

QString CFleetUpgradeDlg::LeftNow() const {
  const CRollout* rollout = fleet_.rollout();
  if (!rollout) return {};
  QString left;
  for (size_t i = 0; i < rollout->outcomes().size(); ++i) {
    const RolloutOutcome& r = rollout->outcomes()[i];
    if (r.result != RolloutResult::kRunning && r.result != RolloutResult::kVerifying) continue;
    const CController* record = fleet_.network().FindFromSerial(r.serial);
    const char* where = record ? ConditionText(record->ConditionIfLeftNow()) : "not listed";
    // The step it is at, in the list's words.
    QString step;
    const int32_t index = rollout->networkIndex(i);
    if (index >= 0) {
      const ui::ControllerRow now = ui::ControllerActivity().ReadRow(fleet_.network(), index);
      step =
          now.progress >= 0 ? QStringLiteral("%1 %2%").arg(now.state).arg(now.progress) : now.state;
    }
    left += ui::ShownText(r.serial) + (step.isEmpty() ? QString() : QStringLiteral(", ") + step) +
            QStringLiteral(": ") + QString::fromLatin1(where) + QLatin1Char('\n');
  }
  return left;
}

QString CFleetUpgradeDlg::EndQuestion(Ending ending) const {
  if (!running() || fleet_.done()) return {};
  const QString left = LeftNow();
  if (left.isEmpty()) return {};
  // What a stop leaves, step by step, as the job's stop does it.
  const QString safe = QStringLiteral(
      "no other controller starts, and each running one ends at its next safe point: before "
      "the erase its application is restarted; during the load it stops after the batch in "
      "flight and stays in its boot loader, application erased; past the checksum its upgrade "
      "completes.");
  if (ending == Ending::kQuit) {
    return QStringLiteral(
               "An upgrade of several controllers is running: %1.\n\nLeft now, the controllers "
               "would be:\n%2\nQuitting stops the upgrade first: %3 The program ends once "
               "every controller is there.\n\nStop the upgrade and quit?")
        .arg(CountText(), left, safe);
  }
  return QStringLiteral(
             "The upgrade is running: %1.\n\nLeft now, the controllers would be:\n%2\n"
             "Stop: %3 This window closes once every controller is there.\n\n"
             "Stop the upgrade?")
      .arg(CountText(), left, safe);
}

bool CFleetUpgradeDlg::StopForQuit(std::function<void()> ended) {
  if (!running() || fleet_.done()) return false;
  quitWhenEnded_ = std::move(ended);
  if (!fleet_.stopped()) {
    OnStop();
  } else {
    ui_->summaryLabel->setText(CountText());
  }
  return true;
}

void CFleetUpgradeDlg::ShowProgress() {
  const CRollout* rollout = fleet_.rollout();
  if (!rollout) return;
  if (!finished_) ui_->summaryLabel->setText(CountText());
  bool changed = false;
  for (size_t i = 0; i < rollout->outcomes().size(); ++i) {
    const int32_t index = rollout->networkIndex(i);
    QTreeWidgetItem* row = ui_->planList->topLevelItem(static_cast<int>(i));
    if (rollout->outcomes()[i].result != RolloutResult::kRunning || index < 0 || !row) continue;
    // The step and its progress, in the main list's words.
    const ui::ControllerRow now = activity_.ReadRow(fleet_.network(), index);
    const QString step =
        now.progress >= 0 ? QStringLiteral("%1 %2%").arg(now.state).arg(now.progress) : now.state;
    if (row->text(kResult) == step) continue;
    row->setText(kResult, step);
    changed = true;
  }
  // Only the result column changes here: the list is measured again only
  // when one did.
  if (changed) ui_->planList->resizeColumnToContents(kResult);
}

// The id is cleared before the work, so 0 means that no timer is pending and a new one may be set.
// The progress timer sets itself again until finished_ is true; the other one runs CheckDone
// outside the rollout's call.
void CFleetUpgradeDlg::ProcessTimer(uint32_t id, uint32_t) {
  if (id == progressTimerId_) {
    progressTimerId_ = 0;
    ShowProgress();
    if (!finished_) settimer(kProgressMs, progressTimerId_);
    return;
  }
  if (id != doneTimerId_) return;
  doneTimerId_ = 0;
  CheckDone();
}

void CFleetUpgradeDlg::CheckDone() {
  if (finished_ || !fleet_.done()) return;
  if (holdEnd_) {
    // The question goes first: it closes once it sees the run has ended.
    if (doneTimerId_ == 0) settimer(kHeldEndMs, doneTimerId_);
    return;
  }
  finished_ = true;
  ui_->stopButton->setEnabled(false);
  ui_->closeButton->setEnabled(true);
  std::string summary = HaltWords(fleet_.Summary());
  if (!fleet_.auditError().empty()) summary += "\nAudit log not written: " + fleet_.auditError();
  ui_->summaryLabel->setText(ui::MessageText(summary));
  if (quitWhenEnded_) {
    // The user is quitting: the summary goes to the log, not into a box
    // that would hold the program up.
    Logf(INFO, "Firmware Upgrade Finished - %s", summary.c_str());
    const std::function<void()> ended = std::move(quitWhenEnded_);
    quitWhenEnded_ = nullptr;
    ended();
    return;
  }
  platform::ShowMessageBox("Firmware Upgrade Finished\n" + summary);
  if (closeWhenEnded_) QDialog::reject();
}

void CFleetUpgradeDlg::reject() {
  // Closing would leave controllers half-way: the user may stop them
  // instead, and the window closes once they have ended.
  if (fleet_.started() && !finished_) {
    if (fleet_.stopped()) return;
    HoldEnd(true);
    const bool stop =
        ui::DialogHooks().askLive(this, [this] { return EndQuestion(Ending::kCloseWindow); });
    HoldEnd(false);
    if (stop) {
      closeWhenEnded_ = true;
      OnStop();
    }
    return;
  }
  QDialog::reject();
}

// Enter presses the focused button or does nothing. Passed on to QDialog, it would press the
// default button, even from within a text box.
void CFleetUpgradeDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (QPushButton* button = ui::FocusedButton(this)) button->click();
    return;
  }
  QDialog::keyPressEvent(event);
}
