#include "ui/change_ip_dlg.h"

#include "ui/dialog_support.h"
#include "ui/ip_address_edit.h"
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

  cancelled = true;
  ui_->dhcpRadio->setChecked(true);
  ui_->addressEdit->setText(QStringLiteral("192.168.1.1"));
  ui_->maskEdit->setText(QStringLiteral("255.255.255.0"));
  ui_->gatewayEdit->setText(QStringLiteral("0.0.0.0"));
  EnableAddressControls(kDisable, kDisable, kDisable);
}

CCtrChangeIPDlg::~CCtrChangeIPDlg() = default;

void CCtrChangeIPDlg::OnRadioClicked() {
  const Setting s = ui_->dhcpRadio->isChecked() ? kDisable : kEnable;
  EnableAddressControls(s, s, s);
}

void CCtrChangeIPDlg::EnableAddressControls(Setting address, Setting mask, Setting gateway) {
  auto apply = [](QWidget* w, Setting s) {
    if (s != kLeave) w->setEnabled(s == kEnable);
  };
  apply(ui_->addressEdit, address);
  apply(ui_->maskEdit, mask);
  apply(ui_->gatewayEdit, gateway);
}

void CCtrChangeIPDlg::accept() {
  dhcpChosen = ui_->dhcpRadio->isChecked();
  addressText = ui::DottedText(ui_->addressEdit->text()).toStdString();
  maskText = ui::DottedText(ui_->maskEdit->text()).toStdString();
  gatewayText = ui::DottedText(ui_->gatewayEdit->text()).toStdString();
  QDialog::accept();
  cancelled = false;
}

void CCtrChangeIPDlg::reject() {
  cancelled = true;
  QDialog::reject();
}
