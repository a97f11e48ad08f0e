// SPDX-License-Identifier: Apache-2.0
#include "ui/change_ip_dlg.h"

#include <QKeyEvent>

#include "controller/ip_settings_check.h"
#include "platform/message_box.h"
#include "ui/dialog_support.h"
#include "ui/ip_address_edit.h"
#include "ui/settings.h"
#include "ui/ui_change_ip_dlg.h"

CCtrChangeIPDlg::CCtrChangeIPDlg(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CCtrChangeIPDlg>()) {
  ui_->setupUi(this);
  ui::PrepareLaidOutDialog(this);
  ui_->controllerLabel->hide();
  for (QLineEdit* edit : {ui_->addressEdit, ui_->maskEdit, ui_->gatewayEdit}) {
    ui::MakeIPAddressEdit(edit);
    connect(edit, &QLineEdit::textChanged, this, &CCtrChangeIPDlg::ShowProblem);
  }
  connect(ui_->dhcpRadio, &QRadioButton::clicked, this, &CCtrChangeIPDlg::OnRadioClicked);
  connect(ui_->fixedRadio, &QRadioButton::clicked, this, &CCtrChangeIPDlg::OnRadioClicked);
  connect(ui_->sendButton, &QPushButton::clicked, this, &CCtrChangeIPDlg::accept);
  connect(ui_->closeButton, &QPushButton::clicked, this, &CCtrChangeIPDlg::reject);

  cancelled = true;
  ui_->dhcpRadio->setChecked(true);
  ui_->addressEdit->setText(QStringLiteral("192.168.1.1"));
  ui_->maskEdit->setText(QStringLiteral("255.255.255.0"));
  ui_->gatewayEdit->setText(QStringLiteral("0.0.0.0"));
  EnableAddressControls(kDisable, kDisable, kDisable);
}

CCtrChangeIPDlg::~CCtrChangeIPDlg() = default;

void CCtrChangeIPDlg::Preset(const ui::IPSettings& settings) {
  ui_->dhcpRadio->setChecked(settings.dhcp);
  ui_->fixedRadio->setChecked(!settings.dhcp);
  ui_->addressEdit->setText(settings.address);
  ui_->maskEdit->setText(settings.mask);
  ui_->gatewayEdit->setText(settings.gateway);
  // Setting a radio button from code emits no clicked signal, so the boxes are brought into line
  // by hand.
  OnRadioClicked();
}

void CCtrChangeIPDlg::SetController(const QString& name) {
  ui_->controllerLabel->setText(name);
  ui_->controllerLabel->setVisible(!name.isEmpty());
}

void CCtrChangeIPDlg::OnRadioClicked() {
  const Setting s = ui_->dhcpRadio->isChecked() ? kDisable : kEnable;
  EnableAddressControls(s, s, s);
  ShowProblem();
}

namespace {
const char* BoxName(ipcheck::Field field) {
  return field == ipcheck::Field::kAddress ? "IP #"
         : field == ipcheck::Field::kMask  ? "Mask"
                                           : "Gateway";
}
}  // namespace

void CCtrChangeIPDlg::ShowProblem() {
  QString problem;
  if (ui_->fixedRadio->isChecked()) {
    const std::pair<QLineEdit*, ipcheck::Field> boxes[] = {
        {ui_->addressEdit, ipcheck::Field::kAddress},
        {ui_->maskEdit, ipcheck::Field::kMask},
        {ui_->gatewayEdit, ipcheck::Field::kGateway}};
    bool complete = true;
    for (const auto& [edit, field] : boxes) {
      const QString typing = ui::TypingProblem(edit->text());
      if (!typing.isEmpty() && problem.isEmpty())
        problem = QStringLiteral("%1: %2").arg(QLatin1String(BoxName(field)), typing);
      complete = complete && ui::IsCompleteAddress(edit->text());
    }
    if (problem.isEmpty() && complete) {
      const auto found = ipcheck::CheckFixedIP(ui_->addressEdit->text().toStdString(),
                                               ui_->maskEdit->text().toStdString(),
                                               ui_->gatewayEdit->text().toStdString());
      if (!found.empty())
        problem = QStringLiteral("%1%2: %3")
                      .arg(found.front().warning ? QStringLiteral("Warning - ") : QString(),
                           QLatin1String(BoxName(found.front().field)),
                           QString::fromStdString(found.front().text));
    }
  }
  ui_->problemLabel->setText(problem);
}

bool CCtrChangeIPDlg::CheckBeforeSend() {
  const std::pair<QLineEdit*, ipcheck::Field> boxes[] = {
      {ui_->addressEdit, ipcheck::Field::kAddress},
      {ui_->maskEdit, ipcheck::Field::kMask},
      {ui_->gatewayEdit, ipcheck::Field::kGateway}};
  auto refuse = [this](QLineEdit* edit, const std::string& message) {
    ui_->problemLabel->setText(QString::fromStdString(message));
    platform::ShowMessageBox(message);
    edit->setFocus();
    edit->selectAll();
    return false;
  };
  // A partly typed address would go out filled up with zeros: ask for the
  // rest. Blank boxes go on as they are (the caller says what it does).
  for (const auto& [edit, field] : boxes) {
    const QString typed = edit->text().trimmed();
    if (typed.isEmpty()) continue;
    const QString typing = ui::TypingProblem(typed);
    if (!typing.isEmpty())
      return refuse(edit, std::string("Wrong number in ") + BoxName(field) + ": " +
                              typed.toStdString() + " - " + typing.toStdString() +
                              "; please enter four numbers from 0 to 255, separated by dots.");
    if (!ui::IsCompleteAddress(typed))
      return refuse(edit, std::string("Incomplete address for ") + BoxName(field) + ": " +
                              typed.toStdString() +
                              " - please enter four numbers from 0 to 255, separated by dots.");
  }
  const std::string address = ui_->addressEdit->text().trimmed().toStdString();
  const std::string mask = ui_->maskEdit->text().trimmed().toStdString();
  if (address.empty() || mask.empty()) return true;
  auto edit = [&](ipcheck::Field field) {
    return field == ipcheck::Field::kAddress ? ui_->addressEdit
           : field == ipcheck::Field::kMask  ? ui_->maskEdit
                                             : ui_->gatewayEdit;
  };
  const auto found =
      ipcheck::CheckFixedIP(address, mask, ui_->gatewayEdit->text().trimmed().toStdString());
  for (const ipcheck::Problem& p : found)
    if (!p.warning) return refuse(edit(p.field), std::string(BoxName(p.field)) + ": " + p.text);
  for (const ipcheck::Problem& p : found) {
    const QString question =
        QStringLiteral(
            "%1: %2.\n\nThe controller will not reach other networks through it. "
            "Send anyway?")
            .arg(QLatin1String(BoxName(p.field)), QString::fromStdString(p.text));
    if (!ui::DialogHooks().askYesNo(this, question)) {
      edit(p.field)->setFocus();
      edit(p.field)->selectAll();
      return false;
    }
  }
  return true;
}

// Each box is set on its own; kLeave keeps its present state.
void CCtrChangeIPDlg::EnableAddressControls(Setting address, Setting mask, Setting gateway) {
  auto apply = [](QWidget* w, Setting s) {
    if (s != kLeave) w->setEnabled(s == kEnable);
  };
  apply(ui_->addressEdit, address);
  apply(ui_->maskEdit, mask);
  apply(ui_->gatewayEdit, gateway);
}

void CCtrChangeIPDlg::accept() {
  if (ui_->fixedRadio->isChecked() && !CheckBeforeSend()) return;
  dhcpChosen = ui_->dhcpRadio->isChecked();
  addressText = ui::DottedText(ui_->addressEdit->text()).toStdString();
  maskText = ui::DottedText(ui_->maskEdit->text()).toStdString();
  gatewayText = ui::DottedText(ui_->gatewayEdit->text()).toStdString();
  QDialog::accept();
  cancelled = false;
}

void CCtrChangeIPDlg::keyPressEvent(QKeyEvent* event) {
  // Return and Enter stop here, so QDialog's own default button handling does not run as well.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The focused button, else the default one ("Send").
    QPushButton* button = ui::FocusedButton(this);
    (button ? button : ui_->sendButton)->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Escape and the window's close button also arrive here through QDialog.
void CCtrChangeIPDlg::reject() {
  cancelled = true;
  QDialog::reject();
}
