// SPDX-License-Identifier: Apache-2.0
// The main dialog: the controller list, the command controls and the status
// panel of the selected controller, refreshed once a second. It owns the
// controller network and names controllers by their row.
#pragma once

#include <QDialog>
#include <QMargins>
#include <QPointer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet/fleet_memory.h"
#include "fleet/host_lock.h"
#include "support/timer.h"

class CFleetUpgradeDlg;
class CFullyFunctionalNW;
class QAction;
class QMenuBar;
struct AuditEntry;

namespace ui {
class ControllerActivity;
class DesktopAudit;
class FleetUpgrade;
class ControllerTableModel;
class ControllerFilterModel;
}  // namespace ui

namespace Ui {
class CBrixmondDlg;
}

class CBrixmondDlg : public QDialog, public CTimer {
  Q_OBJECT
 public:
  static constexpr uint32_t kRefreshInterval = 1000;  // ms
  // A timed refresh gives the loop back after this long and goes on after
  // this gap.
  static constexpr int kRefreshSliceMs = 20;
  static constexpr uint32_t kRefreshSliceGapMs = 1;

  explicit CBrixmondDlg(QWidget* parent = nullptr);
  ~CBrixmondDlg() override;

  // Makes the network, starts the first search and the refresh timer and
  // enables timer dispatch. Called once, before the dialog is run.
  bool OnInitDialog();

  void RefreshListView();
  // Replies lost to the system or left out at the list's cap, in the list's
  // caption.
  void ShowLostReplies();
  // The panel, then the selection rules.
  void RefreshStatusPanel();
  void ProcessTimer(uint32_t id, uint32_t time) override;

  // Commands.
  void OnControllerSearch();
  void OnProtocolClicked();
  void OnChangeIP();
  void OnUpgradeFirmware();
  void OnSendCommand();
  void OnOK();  // Enter
  void OnViewLog();
  void OnListNotification();
  void OnWebLink();
  void OnAbout();
  void OnSaveControllerList();
  void OnCopyRows();
  // Upgrades the selected controllers through the rollout dialog.
  void OnFleetUpgrade();
  // Where desktop actions are recorded; "" turns the record off.
  void setAuditLogPath(const std::string& path);

  // Controller indices of the selected rows, in the list's order.
  std::vector<int32_t> SelectedIndices() const;
  // The list's model: row i is controller i, whatever the view's order.
  ui::ControllerTableModel& listModel() { return *listModel_; }
  ui::ControllerFilterModel& listView() { return *listProxy_; }
  ui::ControllerActivity& activity() { return *activity_; }
  // The upgrade of several controllers, while its window is open.
  CFleetUpgradeDlg* fleetDialog() const;
  QMenuBar* menuBar() { return menuBar_; }
  // Where the window's frame may go: the screen's free area less the
  // window manager's frame, once that is known.
  QRect Room() const;

  // The web link with its caption, in its group or, on a short screen, in
  // the bottom row.
  void ShowWebLink(const QString& text);

  // Ends the dialog (Close, Escape), once the user agrees when an upgrade
  // is still running.
  void reject() override;

  // Moves the four exchanged values between fields and boxes; false when a
  // number box does not hold a whole number (the user has been told).
  bool UpdateData(bool fromControls);

  CFullyFunctionalNW* getNetwork() { return network.get(); }
  Ui::CBrixmondDlg& controls() { return *ui_; }
  int32_t getSelectedIndex() const { return selectedIndex; }
  bool getUpgradePending() const { return upgrade_ != nullptr; }
  bool getIPChangePending() const { return ipChangePending; }
  bool getWaitCursorOn() const { return waitCursorOn; }
  const std::string& getWebPageAddress() const { return webPageAddress; }
  const std::string& getCommandText() const { return commandText; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void done(int result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int passNext_ = 0;  // first row the timed refresh has still to look at
  // Sizes the list to the network's controllers; their count.
  int PrepareRows();
  // Brings rows from `from` up to date; sliced, it stops once its slice is
  // used. The first row not looked at, or the row count.
  int RefreshRows(int from, bool sliced);

  void RefreshPanel();
  // "N controllers, M selected"; the one-controller commands off while
  // several rows are selected.
  void ShowSelection();
  // True when no upgrade runs. A Yes while one runs stops it at its next
  // safe point; the window closes after its result, and a close meanwhile,
  // or while the question is up, asks nothing more.
  bool MayQuit();
  // The title tells that the window waits for the upgrade's safe point.
  void ShowStopping(bool on);
  // The quit question, live; every upgrade's end waits while it is up.
  bool AskQuit(const std::function<QString()>& question);
  // The single upgrade's result box, from the job's outcome.
  void ShowUpgradeResult();
  // During a rollout: asks, and once the user agrees stops the job and
  // quits when every controller is at its safe point. True when nothing
  // runs any more and the program may quit now.
  bool MayQuitDuringRollout();
  // The commands that would meet the rollout's controllers (search, the
  // protocol, Change IP, upgrades) off while its window is open, with why.
  void ShowRolloutLock();
  void HideWebLink();
  void PlaceWebLink(bool bottomRow);
  // The progress bar and the byte count, shown during a transfer only.
  void ShowProgressArea(bool on);
  // The first selected row, or -1.
  int SelectedRow() const;
  // Stores the selected row in selectedIndex; false (and the user told) when
  // there is none.
  bool NeedSelection();
  void SetRadios(bool tcp, bool udp);
  void SetWaitCursor(bool on);
  void ClearPanelTexts();
  // "Controller 100001 (VNT-C400, 127.0.0.11 - UDP)": how boxes name it.
  std::string ControllerName(int32_t index);
  void BuildMenuAndLayout();
  int SerialColumnWidth() const;
  // The columns' widths (the saved ones where there are), then fitted.
  void SetUpColumns();
  // Fits the columns in the list's width where their titles allow.
  void FitListColumns();
  void RememberPlace();
  void Audit(const AuditEntry& entry);
  void TellAuditFailed(const std::string& error);
  // The host lock that a command-line upgrade or IP change on this network
  // also takes; false after telling who holds it.
  bool TakeHostLock(const std::string& command);
  // Sizes the window to the room: the natural width (or the screen's), the
  // screen's height.
  void FitToScreen();
  // Runs a handler the way the platform's message dispatch would: a failure
  // that escapes it is reported in a message box.
  void Dispatch(const std::function<void()>& handler);

  std::unique_ptr<Ui::CBrixmondDlg> ui_;
  std::unique_ptr<CFullyFunctionalNW> network;
  std::string commandText;
  int32_t allowedRetries = 2;
  int32_t sendTimeout = 2000;
  std::string lastReceivedText;
  int32_t selectedIndex = -1;
  uint32_t refreshTimerId = 0;
  bool ipChangePending = false;
  bool waitCursorOn = false;
  std::string webPageAddress;

  std::unique_ptr<ui::ControllerActivity> activity_;
  ui::ControllerTableModel* listModel_ = nullptr;
  ui::ControllerFilterModel* listProxy_ = nullptr;
  QMenuBar* menuBar_ = nullptr;
  QMargins frame_;  // the window manager's, once known
  bool fitted_ = false;
  bool linkInBottomRow_ = false;
  bool asking_ = false;  // the quit question is up
  // The user agreed to quit: the single upgrade stops at its safe point
  // and the window closes once its result has been shown.
  bool quitAfterResult_ = false;
  // Non-modal, so this window's own close and menu stay with the user.
  QPointer<CFleetUpgradeDlg> fleetDialog_;
  QAction* fleetAction_ = nullptr;
  std::unique_ptr<ui::DesktopAudit> audit_;
  HostLock hostLock_;
  // What each listed controller runs, kept for when one is stranded.
  ListedApplications listedApplications_{FleetMemory::DefaultPath()};
  // The single upgrade: one controller on the upgrade job, from its start
  // until its result is shown (the upgrade pending).
  std::unique_ptr<ui::FleetUpgrade> upgrade_;
  std::string pendingWhere;
  // Who the pending upgrade or IP change is for, and with what.
  std::string pendingSerial;
  std::string pendingName;
  std::string pendingFile;
  std::string pendingAddress;
};
