/*
 * Asks for a controller's IP settings: DHCP, or a fixed address, mask and gateway. The radio
 * buttons decide whether the three boxes can be edited, and accept checks the boxes before it
 * copies them into the result fields. The caller reads those fields and the cancelled flag once
 * the dialog has closed.
 */
#include "ui/change_ip_dlg.h"

#include <QKeyEvent>

#include "platform/message_box.h"
#include "ui/dialog_support.h"
#include "ui/ip_address_edit.h"
#include "ui/settings.h"
#include "ui/ui_change_ip_dlg.h"

CCtrChangeIPDlg::CCtrChangeIPDlg(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CCtrChangeIPDlg>()) {
  ui_->setupUi(this);
  ui::PrepareDialog(this);
  setFixedSize(size());
  for (QLineEdit* edit : {ui_->addressEdit, ui_->maskEdit, ui_->gatewayEdit}) {
    ui::MakeIPAddressEdit(edit);
  }
  connect(ui_->dhcpRadio, &QRadioButton::clicked, this, &CCtrChangeIPDlg::OnRadioClicked);
  connect(ui_->fixedRadio, &QRadioButton::clicked, this, &CCtrChangeIPDlg::OnRadioClicked);
  connect(ui_->sendButton, &QPushButton::clicked, this, &CCtrChangeIPDlg::accept);
  connect(ui_->closeButton, &QPushButton::clicked, this, &CCtrChangeIPDlg::reject);

  // Starts as true, so that only a completed accept counts as consent.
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

void CCtrChangeIPDlg::OnRadioClicked() {
  const Setting s = ui_->dhcpRadio->isChecked() ? kDisable : kEnable;
  EnableAddressControls(s, s, s);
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
  // A partly typed address would go out filled up with zeros: ask for the
  // rest. Blank boxes go on as they are (the caller says what it does).
  if (ui_->fixedRadio->isChecked()) {
    const std::pair<QLineEdit*, const char*> boxes[] = {
        {ui_->addressEdit, "IP #"}, {ui_->maskEdit, "Mask"}, {ui_->gatewayEdit, "Gateway"}};
    // Stops at the first incomplete box and returns before the base accept, so the dialog stays
    // open with that text selected for retyping.
    for (const auto& [edit, name] : boxes) {
      const QString typed = edit->text().trimmed();
      if (typed.isEmpty() || ui::IsCompleteAddress(typed)) continue;
      platform::ShowMessageBox(std::string("Incomplete address for ") + name + ": " +
                               typed.toStdString() +
                               " - please enter four numbers from 0 to 255, separated by dots.");
      edit->setFocus();
      edit->selectAll();
      return;
    }
  }
  // The three texts are copied under DHCP too, unchecked, so dhcpChosen tells whether they matter.
  dhcpChosen = ui_->dhcpRadio->isChecked();
  addressText = ui::DottedText(ui_->addressEdit->text()).toStdString();
  maskText = ui::DottedText(ui_->maskEdit->text()).toStdString();
  gatewayText = ui::DottedText(ui_->gatewayEdit->text()).toStdString();
  QDialog::accept();
  // Cleared after the base call, so a slot run directly by its accepted or finished signal still
  // reads true.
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
