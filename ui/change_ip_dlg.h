// SPDX-License-Identifier: Apache-2.0
// Collects how the selected Ethernet controller gets its IP settings: DHCP,
// or a fixed address, mask and gateway. The caller reads the results.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace ui {
struct IPSettings;
}

namespace Ui {
class CCtrChangeIPDlg;
}

class CCtrChangeIPDlg : public QDialog {
  Q_OBJECT
 public:
  enum Setting { kEnable, kDisable, kLeave };

  explicit CCtrChangeIPDlg(QWidget* parent = nullptr);
  ~CCtrChangeIPDlg() override;

  // Results, valid once the dialog has ended.
  std::string addressText;
  std::string maskText;
  std::string gatewayText;
  bool dhcpChosen = true;
  bool cancelled = true;

  Ui::CCtrChangeIPDlg& controls() { return *ui_; }

  // Starts from these values instead of the template's (the last ones
  // sent to the controller).
  void Preset(const ui::IPSettings& settings);
  // Whom the settings go to, at the top: "Controller 100001 (VNT-C400,
  // 127.0.0.11)".
  void SetController(const QString& name);

  void OnRadioClicked();
  void EnableAddressControls(Setting address, Setting mask, Setting gateway);
  void accept() override;  // "Send"
  void reject() override;  // "Close", Escape, the window's close

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The first thing wrong with the boxes as typed, under them.
  void ShowProblem();
  // Refuses (and tells) what set-ip refuses; a warning is asked about.
  bool CheckBeforeSend();

  std::unique_ptr<Ui::CCtrChangeIPDlg> ui_;
};
