#include "ui/brixmond_dlg.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QStyle>
#include <algorithm>
#include <chrono>
#include <exception>

#include "network/fully_functional_nw.h"
#include "platform/message_box.h"
#include "platform/serial_port.h"
#include "support/app.h"
#include "support/format.h"
#include "ui/about_dlg.h"
#include "ui/change_ip_dlg.h"
#include "ui/controller_list_export.h"
#include "ui/dialog_support.h"
#include "ui/log_dlg.h"
#include "ui/ui_brixmond_dlg.h"

namespace {

constexpr const char* kAboutItem = "&About Brixmond...";
constexpr const char* kSaveListItem = "Save Controller List...";
constexpr const char* kQuitDuringUpgrade =
    "A firmware upgrade is running.\n\n"
    "Quitting now leaves the controller without its application: it stays in its boot "
    "loader until it is upgraded again.\n\nQuit anyway?";

void Say(const char* text) { platform::ShowMessageBox(text); }
void SayWithReason(const char* text, const std::string& reason) {
  platform::ShowMessageBox(reason.empty() ? std::string(text) : std::string(text) + "\n" + reason);
}

}  // namespace

CBrixmondDlg::CBrixmondDlg(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CBrixmondDlg>()) {
  ui_->setupUi(this);
  ui::PrepareDialog(this);
  setFixedSize(size());

  auto on = [this](QPushButton* button, void (CBrixmondDlg::*handler)()) {
    connect(button, &QPushButton::clicked, this,
            [this, handler] { Dispatch([this, handler] { (this->*handler)(); }); });
  };
  on(ui_->controllerSearchButton, &CBrixmondDlg::OnControllerSearch);
  on(ui_->changeIPButton, &CBrixmondDlg::OnChangeIP);
  on(ui_->upgradeFirmwareButton, &CBrixmondDlg::OnUpgradeFirmware);
  on(ui_->sendCommandButton, &CBrixmondDlg::OnSendCommand);
  on(ui_->viewLogButton, &CBrixmondDlg::OnViewLog);
  on(ui_->webLinkButton, &CBrixmondDlg::OnWebLink);
  connect(ui_->closeButton, &QPushButton::clicked, this, &CBrixmondDlg::reject);
  for (QRadioButton* radio : {ui_->tcpRadio, ui_->udpRadio}) {
    connect(radio, &QRadioButton::clicked, this,
            [this] { Dispatch([this] { OnProtocolClicked(); }); });
  }

  QTableWidget* list = ui_->controllerList;
  list->viewport()->installEventFilter(this);
  list->installEventFilter(this);
  // One line per controller, as tall as the text.
  list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
}

CBrixmondDlg::~CBrixmondDlg() {
  SetWaitCursor(false);
  network.reset();
}

bool CBrixmondDlg::OnInitDialog() {
  HideWebLink();
  try {
    network = std::make_unique<CFullyFunctionalNW>();
  } catch (const std::exception& e) {
    // The network has told the user; the dialog stays up without one.
    Log(ERROR, e.what());
  }
  SetRadios(false, true);
  ui_->mainStateLabel->clear();
  ui_->subStateLabel->clear();
  ui_->byteCountLabel->clear();
  ui_->progressBar->hide();
  ui_->messageStatusLabel->clear();
  ui_->lastCommandLabel->clear();
  ui_->lastReceivedEdit->clear();
  ui_->messageErrorLabel->clear();
  setWindowIcon(ui::AppIcon());

  if (network && !network->RefreshControllerList()) Say("Error - RefreshControllerList Failed");
  refreshTimerId = 0;
  settimer(kRefreshInterval, refreshTimerId);

  QTableWidget* list = ui_->controllerList;
  list->setShowGrid(true);
  list->setColumnCount(3);
  list->setHorizontalHeaderLabels({"Serial Nr.", "Model", "IP / Port"});
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  const int widths[] = {60, 150, 140};
  for (int c = 0; c < 3; ++c) list->setColumnWidth(c, widths[c]);

  UpdateData(false);
  selectedIndex = -1;
  upgradePending = false;
  ipChangePending = false;
  SetWaitCursor(false);
  CBrixmondApp::SetTimerDispatchEnabled(true);
  return true;
}

// --- list and panel ---------------------------------------------------------

void CBrixmondDlg::RefreshListView() {
  PrepareRows();
  RefreshRows(0, false);
  ShowLostReplies();
  RefreshStatusPanel();
}

int CBrixmondDlg::PrepareRows() {
  QTableWidget* list = ui_->controllerList;
  const int count = network ? network->getControllerCount() : 0;
  // Rows come and go in one step: a flood may bring tens of thousands.
  const int had = list->rowCount();
  if (had != count) {
    list->setRowCount(count);
    for (int i = had; i < count; ++i)
      for (int c = 0; c < 3; ++c) list->setItem(i, c, new QTableWidgetItem(c == 0 ? "S.Nr." : ""));
  }
  shownRows_.resize(static_cast<size_t>(count));
  for (int i = had; i < count; ++i) shownRows_[static_cast<size_t>(i)] = ShownRow();
  return count;
}

int CBrixmondDlg::RefreshRows(int from, bool sliced) {
  QTableWidget* list = ui_->controllerList;
  const int count = list->rowCount();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kClockEvery = 256;  // rows between two looks at the clock
  for (int32_t i = from; i < count; ++i) {
    if (sliced && (i - from) % kClockEvery == kClockEvery - 1 &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kRefreshSliceMs))
      return i;  // the loop gets its turn; the pass goes on from here
    ShownRow row;
    row.shown = true;
    if (network->getControllerType(i) == CMS_COMMSTYPE_SERIAL) {
      row.texts[2] = network->getCommsPort(i);
      row.tip = network->getCommsDevice(i);
    } else {
      row.texts[2] = StrPrintf("%s - %s", DottedAddress(network->getIPAddress(i)).c_str(),
                               network->getProtocol(i).c_str());
    }
    row.texts[0] = network->getSerialNumber(i);
    row.texts[1] = network->getModel(i);
    // Address problems are marked on the row; the columns stay as they are.
    const std::vector<AddressWarning> warnings = network->getAddressWarnings(i);
    for (const AddressWarning& w : warnings) row.tip += (row.tip.empty() ? "" : "\n") + w.text;
    row.warned = !warnings.empty();
    // Setting an item repaints it: only rows that changed are touched, so
    // a long list does not stall the loop every second.
    ShownRow& shown = shownRows_[static_cast<size_t>(i)];
    if (shown.shown && shown.texts == row.texts && shown.tip == row.tip &&
        shown.warned == row.warned)
      continue;
    const QString tip = ui::FromWire(row.tip);
    for (int c = 0; c < 3; ++c) {
      QTableWidgetItem* item = list->item(i, c);
      if (!shown.shown || shown.texts[c] != row.texts[c]) item->setText(ui::FromWire(row.texts[c]));
      if (!shown.shown || shown.tip != row.tip) item->setToolTip(tip);
    }
    if (!shown.shown || shown.warned != row.warned)
      list->item(i, 0)->setIcon(row.warned ? style()->standardIcon(QStyle::SP_MessageBoxWarning)
                                           : QIcon());
    shown = std::move(row);
  }
  return count;
}

void CBrixmondDlg::ShowLostReplies() {
  // The log's ring may have been overwritten by the very flood that lost
  // them: the list's own caption says so.
  QString title = QStringLiteral("Controller List");
  if (network && network->getRepliesDropped() > 0)
    title += QStringLiteral(" - %1 replies lost (receive buffer full)")
                 .arg(static_cast<qulonglong>(network->getRepliesDropped()));
  if (network && network->getRepliesLeftOut() > 0)
    title += QStringLiteral(" - %1 replies left out (list full at %2)")
                 .arg(static_cast<qulonglong>(network->getRepliesLeftOut()))
                 .arg(static_cast<qulonglong>(network->getListCap()));
  if (ui_->controllerListGroup->title() != title) ui_->controllerListGroup->setTitle(title);
}

int CBrixmondDlg::SelectedRow() const {
  const QModelIndexList rows = ui_->controllerList->selectionModel()->selectedRows();
  int first = -1;
  for (const QModelIndex& index : rows) {
    if (first < 0 || index.row() < first) first = index.row();
  }
  return first;
}

void CBrixmondDlg::RefreshStatusPanel() {
  const int row = SelectedRow();
  bool noSelection = row == -1;
  if (!network) return;
  selectedIndex = row;
  if (row >= network->getControllerCount()) noSelection = true;

  if (!noSelection) {
    std::string mainText, subText, progressText;
    int32_t percent = 0;
    bool busy = false;
    if (network->getControllerStatusValues(row, mainText, subText, progressText, percent, busy)) {
      ui_->mainStateLabel->setText(ui::FromWire(mainText));
      ui_->subStateLabel->setText(ui::FromWire(subText));
      if (!progressText.empty()) {
        ui_->byteCountLabel->setText(ui::FromWire(progressText));
        ui_->progressBar->setRange(0, 100);
        ui_->progressBar->setValue(percent);
        ui_->progressBar->show();
      } else {
        ui_->byteCountLabel->clear();
        ui_->progressBar->hide();
      }
      const uint32_t address = network->getIPAddress(row);
      if (address != 0) {
        ui_->webLinkGroup->show();
        ui_->webLinkButton->show();
        webPageAddress = DottedAddress(address);
        ui::SetLiteralButtonText(
            ui_->webLinkButton, ui::FromWire("Open web page for " + network->getModel(row) + " " +
                                             network->getSerialNumber(row) + " " + webPageAddress));
      } else {
        HideWebLink();
      }
    } else {
      for (QLabel* label : {ui_->mainStateLabel, ui_->subStateLabel, ui_->messageStatusLabel,
                            ui_->byteCountLabel}) {
        label->setText("Failed to get Status");
      }
      ui_->progressBar->hide();
      busy = true;
      HideWebLink();
    }

    std::string cmdState, command, reply;
    bool inError = false;
    if (network->getControllerCMDStatusValues(selectedIndex, cmdState, command, reply, inError)) {
      ui_->messageStatusLabel->setText(ui::FromWire(cmdState));
      ui_->lastCommandLabel->setText(ui::FromWire(command));
      ui_->lastReceivedEdit->setPlainText(ui::FromWire(reply));
      ui_->messageErrorLabel->setText(inError ? "ERROR IN MESSAGE" : "");
    } else {
      ui_->messageStatusLabel->setText("Failed to get Status");
      ui_->lastCommandLabel->setText("Failed to get CMD");
      ui_->lastReceivedEdit->clear();
      ui_->messageErrorLabel->clear();
      HideWebLink();
    }

    // A failure's reason follows the box text on its own line.
    if (upgradePending && !busy) {
      upgradePending = false;
      if (network->getLastFirmwareUpgradeSuccessful(row)) {
        // A boot loader that came up at a new address is followed there:
        // the user hears where.
        const CController* record = network->FindFromSerial(network->getSerialNumber(row));
        SayWithReason("Firmware Upgrade Successful",
                      record ? record->getAddressChangeNote() : std::string());
      } else
        SayWithReason("Firmware Upgrade Failed - please check log for results",
                      network->getLastFirmwareUpgradeFailureReason(row));
      SetWaitCursor(false);
    }
    if (ipChangePending && !busy) {
      ipChangePending = false;
      if (network->getLastIPChangeSuccessful(row))
        Say("IP Config Successful");
      else
        SayWithReason("IP Config Failed - please check log for results",
                      network->getLastIPChangeFailureReason(row));
      SetWaitCursor(false);
    }

    if (!upgradePending && !ipChangePending) {
      ui_->controllerList->setEnabled(true);
      ui_->controllerSearchButton->setEnabled(true);
      const bool ethernet = network->getControllerType(row) == CMS_COMMSTYPE_ETHERNET;
      if (ethernet) {
        const std::string protocol = network->getProtocol(row);
        SetRadios(protocol == "TCP", protocol == "UDP");
      }
      ui_->tcpRadio->setEnabled(ethernet);
      ui_->udpRadio->setEnabled(ethernet);
      ui_->changeIPButton->setEnabled(ethernet);
      ui_->sendCommandButton->setEnabled(true);
      ui_->upgradeFirmwareButton->setEnabled(true);
      return;
    }
    ui_->controllerList->setEnabled(false);
    ui_->controllerSearchButton->setEnabled(false);
  }

  for (QWidget* w :
       {static_cast<QWidget*>(ui_->tcpRadio), static_cast<QWidget*>(ui_->udpRadio),
        static_cast<QWidget*>(ui_->sendCommandButton), static_cast<QWidget*>(ui_->changeIPButton),
        static_cast<QWidget*>(ui_->upgradeFirmwareButton)}) {
    w->setEnabled(false);
  }
  if (noSelection) {
    ClearPanelTexts();
    ui_->progressBar->hide();
    HideWebLink();
    SetWaitCursor(false);
  }
}

void CBrixmondDlg::ProcessTimer(uint32_t, uint32_t) {
  refreshTimerId = 0;
  try {
    // A long list is brought up to date in slices, the loop running between
    // them: a refresh never holds it for long.
    const int count = PrepareRows();
    passNext_ = RefreshRows(std::min(passNext_, count), true);
    if (passNext_ < count) {
      settimer(kRefreshSliceGapMs, refreshTimerId);
      return;
    }
    passNext_ = 0;
    ShowLostReplies();
    RefreshStatusPanel();
    settimer(kRefreshInterval, refreshTimerId);
  } catch (...) {
    Say("CBrixmondDlg::ProcessRefreshTimer - Error Detected");
  }
}

void CBrixmondDlg::HideWebLink() {
  webPageAddress.clear();
  ui_->webLinkGroup->hide();
  ui_->webLinkButton->hide();
}

void CBrixmondDlg::ClearPanelTexts() {
  for (QLabel* label : {ui_->mainStateLabel, ui_->subStateLabel, ui_->byteCountLabel,
                        ui_->messageStatusLabel, ui_->lastCommandLabel, ui_->messageErrorLabel}) {
    label->clear();
  }
  ui_->lastReceivedEdit->clear();
}

void CBrixmondDlg::SetRadios(bool tcp, bool udp) {
  // Both may end up unchecked, which exclusive radios do not allow.
  for (QRadioButton* radio : {ui_->tcpRadio, ui_->udpRadio}) radio->setAutoExclusive(false);
  ui_->tcpRadio->setChecked(tcp);
  ui_->udpRadio->setChecked(udp);
  for (QRadioButton* radio : {ui_->tcpRadio, ui_->udpRadio}) radio->setAutoExclusive(true);
}

void CBrixmondDlg::SetWaitCursor(bool on) {
  if (on)
    setCursor(Qt::WaitCursor);
  else
    unsetCursor();
  waitCursorOn = on;
}

// --- commands ---------------------------------------------------------------

void CBrixmondDlg::Dispatch(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    platform::ShowMessageBox(e.what());
  } catch (...) {
    Say("Unexpected failure");
  }
}

bool CBrixmondDlg::NeedSelection() {
  const int row = SelectedRow();
  if (row < 0) {
    Say("No Controller Selected");
    return false;
  }
  selectedIndex = row;
  return true;
}

bool CBrixmondDlg::UpdateData(bool fromControls) {
  if (!fromControls) {
    ui_->commandEdit->setText(ui::FromWire(commandText));
    ui_->retriesEdit->setText(QString::number(allowedRetries));
    ui_->timeoutEdit->setText(QString::number(sendTimeout));
    ui_->lastReceivedEdit->setPlainText(ui::FromWire(lastReceivedText));
    return true;
  }
  commandText = ui::ToWire(ui_->commandEdit->text());
  for (auto [edit, field] :
       {std::pair{ui_->retriesEdit, &allowedRetries}, std::pair{ui_->timeoutEdit, &sendTimeout}}) {
    int32_t value = 0;
    const bool whole = ui::ParseWholeNumber(edit->text(), value);
    // A negative time-out would wrap to weeks and hold the controller busy.
    if (!whole || value < 0) {
      platform::ShowMessageBox(whole ? ui::kNotNegativePrompt : ui::kWholeNumberPrompt);
      edit->setFocus();
      edit->selectAll();
      return false;
    }
    *field = value;
  }
  lastReceivedText = ui::ToWire(ui_->lastReceivedEdit->toPlainText());
  return true;
}

void CBrixmondDlg::OnControllerSearch() {
  if (network) network->RefreshControllerList();
  RefreshListView();
}

void CBrixmondDlg::OnProtocolClicked() {
  const char* protocol = ui_->udpRadio->isChecked() ? "UDP" : "TCP";
  if (network) network->setProtocol(selectedIndex, protocol);
  UpdateData(false);
}

void CBrixmondDlg::OnChangeIP() {
  if (!NeedSelection() || !network) return;
  const int32_t index = selectedIndex;
  if (network->getControllerType(index) != CMS_COMMSTYPE_ETHERNET) {
    Say("Selected Controller not Ethernet Type");
    return;
  }
  CCtrChangeIPDlg dialog;
  ui::DialogHooks().execDialog(dialog);
  if (dialog.cancelled || !network) return;
  if (dialog.dhcpChosen) {
    if (!network->RequestIPDynamicCommand(index)) {
      Say("IP Dynamic - Request Failed");
      return;
    }
  } else if (!dialog.addressText.empty() && !dialog.maskText.empty()) {
    if (!network->RequestIPFixedCommand(index, dialog.addressText, dialog.maskText,
                                        dialog.gatewayText)) {
      Say("IP Fixed - Request Failed");
      return;
    }
  } else {
    platform::ShowMessageBox("No Change Performed - " + dialog.addressText + "/" + dialog.maskText +
                             "/" + dialog.gatewayText);
    return;
  }
  SetWaitCursor(true);
  ipChangePending = true;
  RefreshStatusPanel();
}

void CBrixmondDlg::OnUpgradeFirmware() {
  ui::FileDialogRequest request;
  request.parent = this;
  request.save = false;
  request.defaultSuffix = QStringLiteral("hex");
  request.filter = QStringLiteral("Firmware Upgrade Files (*.hex);;All Files (*)");
  request.title = QStringLiteral("Firmware Upgrade File Select");
  if (!NeedSelection() || !network) return;
  const int32_t index = selectedIndex;
  const QString chosen = ui::DialogHooks().chooseFile(request);
  if (chosen.isEmpty() || !network) return;
  network->setFirmwareFileName(index, QFile::encodeName(chosen).toStdString());
  if (!network->RequestUpgradeFirmware(index)) {
    Say("Upgrade Firmware - Request Failed");
    return;
  }
  SetWaitCursor(true);
  upgradePending = true;
  RefreshStatusPanel();
}

void CBrixmondDlg::OnSendCommand() {
  if (!UpdateData(true)) {
    Say("Command Not Sent - Validation Error");
    return;
  }
  if (commandText.empty()) {
    Say("No Command To Send");
    return;
  }
  if (!NeedSelection() || !network) return;
  int32_t cmdState = CMD_MSGSTATE_IDLE;
  if (!network->RequestSendCommand(selectedIndex, cmdState, commandText,
                                   static_cast<uint32_t>(sendTimeout), allowedRetries)) {
    // Another device answering for the serial number is worth saying.
    SayWithReason(StrPrintf("Send Command - Request Failed - %i", cmdState).c_str(),
                  network->getSourcesConflict(selectedIndex).empty()
                      ? std::string()
                      : network->getSourcesConflict(selectedIndex) + "; nothing was sent");
  }
  ui_->commandEdit->clear();
}

void CBrixmondDlg::OnOK() {
  if (focusWidget() == ui_->commandEdit) OnSendCommand();
}

void CBrixmondDlg::OnViewLog() {
  CLogDlg viewer;
  ui::DialogHooks().execDialog(viewer);
}

void CBrixmondDlg::OnListNotification() { RefreshStatusPanel(); }

void CBrixmondDlg::OnWebLink() {
  if (webPageAddress.empty()) return;
  const std::string address = "http://" + webPageAddress + "/index.cgi";
  if (!ui::DialogHooks().openUrl(QUrl(QString::fromStdString(address)))) {
    // No error number comes back from the desktop; 0 stands for "unknown".
    Logf(WARNING, "Error %ld occurred when trying to open %s\r\n", 0L, address.c_str());
  }
}

void CBrixmondDlg::OnAbout() {
  CAboutDlg about(this);
  ui::DialogHooks().execDialog(about);
}

void CBrixmondDlg::OnSaveControllerList() {
  ui::FileDialogRequest request;
  request.parent = this;
  request.save = true;
  request.title = QStringLiteral("Save Controller List");
  request.filter = QStringLiteral("CSV Files (*.csv);;JSON Files (*.json);;All Files (*)");
  request.defaultSuffix = QStringLiteral("csv");
  request.initialName = QStringLiteral("controllers.csv");
  const QString chosen = ui::DialogHooks().chooseFile(request);
  if (chosen.isEmpty()) return;
  const std::string path = QFile::encodeName(chosen).toStdString();
  std::string error = "no controller network";
  if (network && ui::SaveControllerList(chosen, ui::ControllerListRows(*network), error)) {
    Logf(INFO, "Saved the controller list to %s", path.c_str());
    Say("Successfully saved controller list to file");
    return;
  }
  Logf(ERROR, "Failed to save the controller list to %s - %s", path.c_str(), error.c_str());
  platform::ShowMessageBox("Failed to save controller list to file - " + error);
}

bool CBrixmondDlg::MayQuit() {
  if (!upgradePending || !network) return true;
  bool busy = true;
  try {
    std::string mainText, subText, progressText;
    int32_t percent = 0;
    if (!network->getControllerStatusValues(selectedIndex, mainText, subText, progressText, percent,
                                            busy)) {
      busy = true;
    }
  } catch (...) {
    busy = true;
  }
  // Finished but not yet reported: nothing is lost by quitting.
  if (!busy) return true;
  return ui::DialogHooks().askYesNo(this, QString::fromLatin1(kQuitDuringUpgrade));
}

void CBrixmondDlg::reject() {
  if (MayQuit()) QDialog::reject();
}

// --- events -----------------------------------------------------------------

void CBrixmondDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OnAbout();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Enter presses the focused button; elsewhere it is the dialog's OK
    // command, which only sends from the command box and never ends the
    // dialog.
    if (QPushButton* button = ui::FocusedButton(this)) {
      button->click();
    } else {
      Dispatch([this] { OnOK(); });
    }
    return;
  }
  QDialog::keyPressEvent(event);
}

void CBrixmondDlg::closeEvent(QCloseEvent* event) {
  if (!MayQuit()) {
    event->ignore();
    return;
  }
  event->accept();
  done(QDialog::Accepted);
}

void CBrixmondDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(kSaveListItem, this, [this] { Dispatch([this] { OnSaveControllerList(); }); });
  menu.addSeparator();
  menu.addAction(kAboutItem, this, &CBrixmondDlg::OnAbout);
  menu.exec(event->globalPos());
}

bool CBrixmondDlg::eventFilter(QObject* watched, QEvent* event) {
  QTableWidget* list = ui_->controllerList;
  const bool click = watched == list->viewport() && event->type() == QEvent::MouseButtonRelease;
  // A key arrives before the list moves its selection.
  const bool key = watched == list && event->type() == QEvent::KeyPress;
  if (click || key) Dispatch([this] { OnListNotification(); });
  return QDialog::eventFilter(watched, event);
}
