// SPDX-License-Identifier: Apache-2.0
#include "ui/brixmond_dlg.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <chrono>
#include <exception>

#include "network/fully_functional_nw.h"
#include "platform/message_box.h"
#include "platform/serial_port.h"
#include "support/app.h"
#include "support/audit_log.h"
#include "support/format.h"
#include "ui/about_dlg.h"
#include "ui/change_ip_dlg.h"
#include "ui/controller_list_export.h"
#include "ui/controller_table.h"
#include "ui/desktop_audit.h"
#include "ui/dialog_support.h"
#include "ui/fleet_upgrade.h"
#include "ui/fleet_upgrade_dlg.h"
#include "ui/log_dlg.h"
#include "ui/settings.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/upgrade_words.h"

namespace {

constexpr const char* kAboutItem = "&About Brixmond...";
constexpr const char* kSaveListItem = "Save Controller List...";

void Say(const char* text) { platform::ShowMessageBox(text); }
// The box's own text first, then why and whom it is about, a line each.
void SayAbout(const char* text, const std::string& who, const std::string& reason = {}) {
  // An empty reason or name adds no line. Text "Failed", reason "no reply" and name "Controller 7"
  // give three lines in that order.
  std::string message = text;
  if (!reason.empty()) message += "\n" + reason;
  if (!who.empty()) message += "\n" + who;
  platform::ShowMessageBox(message);
}

// Rows the list shows at the least, and lines of the reply box.
constexpr int kLeastListRows = 3;
// Rows the list should show before the banner gets room.
constexpr int kWantedListRows = 12;
constexpr int kReplyLines = 3;

}  // namespace

CBrixmondDlg::CBrixmondDlg(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CBrixmondDlg>()) {
  ui_->setupUi(this);
  ui::PrepareLaidOutDialog(this);
  activity_ = std::make_unique<ui::ControllerActivity>();
  listModel_ = new ui::ControllerTableModel(this);
  listProxy_ = new ui::ControllerFilterModel(this);
  listProxy_->setSourceModel(listModel_);
  listProxy_->setFilterKeyColumn(-1);
  listProxy_->setFilterCaseSensitivity(Qt::CaseInsensitive);
  ui_->controllerList->setModel(listProxy_);
  ui_->controllerList->setItemDelegateForColumn(ui::kStateColumn,
                                                new ui::ProgressDelegate(ui_->controllerList));
  // Unsorted until the user asks: the controllers' own order.
  ui_->controllerList->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  listProxy_->sort(-1);
  connect(ui_->filterEdit, &QLineEdit::textChanged, listProxy_,
          &QSortFilterProxyModel::setFilterFixedString);
  SetUpColumns();
  BuildMenuAndLayout();
  // Why a command is off shows while the rollout's window has the focus.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  audit_ = std::make_unique<ui::DesktopAudit>(AuditLog::DefaultPath());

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

  QTableView* list = ui_->controllerList;
  list->viewport()->installEventFilter(this);
  list->installEventFilter(this);
  ui_->filterEdit->installEventFilter(this);
  connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { ShowSelection(); });
  connect(listProxy_, &QAbstractItemModel::rowsInserted, this, [this] { ShowSelection(); });
  connect(listProxy_, &QAbstractItemModel::rowsRemoved, this, [this] { ShowSelection(); });
  // One line per controller, as tall as the text.
  list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
}

int CBrixmondDlg::SerialColumnWidth() const {
  // The serial number whole beside a warning icon.
  const QTableView* list = ui_->controllerList;
  return list->fontMetrics().horizontalAdvance(QStringLiteral("000000000")) +
         list->iconSize().width() + style()->pixelMetric(QStyle::PM_SmallIconSize) / 2 + 16;
}

void CBrixmondDlg::SetUpColumns() {
  QTableView* list = ui_->controllerList;
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Narrower than the template's three, so the state shows beside them.
  const int serial = SerialColumnWidth();
  const int widths[] = {serial, 100, 115, 90, 150, 130};
  static_assert(std::size(widths) == ui::kListColumns);
  for (int c = 0; c < ui::kListColumns; ++c) list->setColumnWidth(c, widths[c]);
  list->horizontalHeader()->restoreState(
      ui::OpenSettings()->value(QStringLiteral("main/listColumns")).toByteArray());
  list->setColumnWidth(ui::kSerialColumn, std::max(serial, list->columnWidth(ui::kSerialColumn)));
  FitListColumns();
}

void CBrixmondDlg::FitListColumns() {
  // Every column in the list's width, so Last Result shows (elided, with
  // its tooltip) without sideways scrolling: the columns with room to
  // spare give it up; the serial number and the address stay whole.
  QTableView* list = ui_->controllerList;
  QHeaderView* header = list->horizontalHeader();
  // Before the window is shown the viewport has no width of its own.
  const int room = list->viewport()->width();
  if (!list->isVisible() || room <= 0) return;
  const QFontMetrics metrics = list->fontMetrics();
  const int pad = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 8;
  auto least = [&](int c) {
    int need = header->fontMetrics().horizontalAdvance(
                   listModel_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString()) +
               pad + header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
    if (c == ui::kSerialColumn) need = std::max(need, SerialColumnWidth());
    if (c == ui::kWhereColumn)
      need =
          std::max(need, metrics.horizontalAdvance(QStringLiteral("127.100.100.100 - UDP")) + pad);
    return need;
  };
  const int last = ui::kListColumns - 1;
  // Last Result keeps a fifth of the width: enough to tell one from another.
  const auto leastLast = [&] { return std::max(least(last), room / 5); };
  int wanted = leastLast();
  int slack = 0;
  for (int c = 0; c < last; ++c) {
    wanted += list->columnWidth(c);
    slack += std::max(0, list->columnWidth(c) - least(c));
  }
  // The last column stretches over what the others leave, but never below
  // the width it was given: it is given only its title's.
  if (list->columnWidth(last) > leastLast() && header->length() > room)
    list->setColumnWidth(last, leastLast());
  const int excess = wanted - room;
  if (excess <= 0 || slack <= 0) return;
  // Each gives up its share of what it has to spare.
  int cut = std::min(excess, slack);
  for (int c = 0; c < last && cut > 0; ++c) {
    const int spare = std::max(0, list->columnWidth(c) - least(c));
    const int share = std::min(
        {spare, cut,
         static_cast<int>((static_cast<long long>(std::min(excess, slack)) * spare + slack - 1) /
                          slack)});
    list->setColumnWidth(c, list->columnWidth(c) - share);
    cut -= share;
  }
}

CBrixmondDlg::~CBrixmondDlg() {
  SetWaitCursor(false);
  // The upgrade jobs work on the network: they go first.
  upgrade_.reset();
  delete fleetDialog_.data();
  network.reset();
}

CFleetUpgradeDlg* CBrixmondDlg::fleetDialog() const {
  return fleetDialog_ && fleetDialog_->isVisible() ? fleetDialog_.data() : nullptr;
}

bool CBrixmondDlg::OnInitDialog() {
  HideWebLink();
  try {
    network = std::make_unique<CFullyFunctionalNW>();
  } catch (const std::exception& e) {
    // The network has told the user; the dialog stays up without one.
    Log(ERROR, e.what());
  }
  // A port held by another program: the user hears which, and what to do.
  if (network && network->getEthernetSetUpFailure().rfind("another program uses", 0) == 0)
    SayAbout("No controllers can be found over Ethernet", "",
             network->getEthernetSetUpFailure() +
                 ".\nAnother copy of this program or a brixmond-cli may be running: end it, "
                 "then press Controller Search.");
  SetRadios(false, true);
  ui_->mainStateLabel->clear();
  ui_->subStateLabel->clear();
  ui_->byteCountLabel->clear();
  ShowProgressArea(false);
  ui_->messageStatusLabel->clear();
  ui_->lastCommandLabel->clear();
  ui_->lastReceivedEdit->clear();
  ui_->messageErrorLabel->clear();
  setWindowIcon(ui::AppIcon());

  if (network && !network->RefreshControllerList()) Say("Error - RefreshControllerList Failed");
  refreshTimerId = 0;
  settimer(kRefreshInterval, refreshTimerId);

  ui_->controllerList->setShowGrid(true);

  UpdateData(false);
  selectedIndex = -1;
  ipChangePending = false;
  SetWaitCursor(false);
  CBrixmondApp::SetTimerDispatchEnabled(true);
  return true;
}

// --- list and panel ---------------------------------------------------------

void CBrixmondDlg::RefreshListView() {
  // A full pass in one go, for commands whose effect should show at once. ProcessTimer does the
  // same steps in slices.
  PrepareRows();
  RefreshRows(0, false);
  ShowLostReplies();
  RefreshStatusPanel();
}

int CBrixmondDlg::PrepareRows() {
  // Rows come and go in one step: a flood may bring tens of thousands.
  const int count = network ? network->getControllerCount() : 0;
  // Must run before RefreshRows, which takes its row count from the model. Without a network the
  // count is 0, and this also keeps RefreshRows from using the null pointer.
  listModel_->Resize(count);
  return count;
}

// Copies rows from the given one onwards and returns the next row to read, or the row count when
// the pass is complete. Unsliced calls run to the end.
int CBrixmondDlg::RefreshRows(int from, bool sliced) {
  const int count = listModel_->rowCount();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kClockEvery = 256;  // rows between two looks at the clock
  for (int32_t i = from; i < count; ++i) {
    // The clock is first read at the 256th row of a slice, so at least 255 rows are done however
    // slow they are and a pass keeps moving. Starting from 0, a late slice returns 255, and that
    // row is read first next time.
    if (sliced && (i - from) % kClockEvery == kClockEvery - 1 &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kRefreshSliceMs))
      return i;  // the loop gets its turn; the pass goes on from here
    // Only rows that changed are signalled, so a long list does not stall
    // the loop every second.
    listModel_->SetRow(i, activity_->ReadRow(*network, i));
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
  // The title is set just when it differs, since this runs after each completed pass.
  if (ui_->controllerListGroup->title() != title) ui_->controllerListGroup->setTitle(title);
}

// Returns controller indices in the order the user sees them. The view's rows are sorted or
// filtered, so each goes through the proxy: view rows 4 and 1 that map to controllers 0 and 7 give
// 7, 0.
std::vector<int32_t> CBrixmondDlg::SelectedIndices() const {
  std::vector<std::pair<int, int32_t>> rows;  // (view row, controller index)
  for (const QModelIndex& index : ui_->controllerList->selectionModel()->selectedRows()) {
    rows.emplace_back(index.row(), listProxy_->mapToSource(index).row());
  }
  // The selection model does not promise an order by row; the pairs sort by view row first.
  std::sort(rows.begin(), rows.end());
  std::vector<int32_t> indices;
  for (const auto& row : rows) indices.push_back(row.second);
  return indices;
}

int CBrixmondDlg::SelectedRow() const {
  // The first selected row as the user sees the list.
  const std::vector<int32_t> indices = SelectedIndices();
  return indices.empty() ? -1 : indices.front();
}

// Describes a controller for message boxes: serial number, model, then the port of a serial one or
// the address and protocol of another. An index out of range gives an empty text, which SayAbout
// leaves out.
std::string CBrixmondDlg::ControllerName(int32_t index) {
  if (!network || index < 0 || index >= network->getControllerCount()) return {};
  std::string where =
      network->getControllerType(index) == CMS_COMMSTYPE_SERIAL
          ? network->getCommsPort(index)
          : DottedAddress(network->getIPAddress(index)) + " - " + network->getProtocol(index);
  return "Controller " + network->getSerialNumber(index) + " (" + network->getModel(index) + ", " +
         where + ")";
}

void CBrixmondDlg::RefreshStatusPanel() {
  RefreshPanel();
  ShowSelection();
}

void CBrixmondDlg::ShowSelection() {
  const size_t selected = SelectedIndices().size();
  const int total = listModel_->rowCount(), shown = listProxy_->rowCount();
  QString text = QStringLiteral("%1 controller%2, %3 selected")
                     .arg(total)
                     .arg(total == 1 ? "" : "s")
                     .arg(selected);
  if (shown != total) text += QStringLiteral(", %1 shown").arg(shown);
  if (ui_->countLabel->text() != text) ui_->countLabel->setText(text);
  // Several rows: the commands for one controller say so instead of
  // acting on the first.
  const QString one = selected > 1
                          ? QStringLiteral("Acts on one controller; %1 are selected").arg(selected)
                          : QString();
  for (QWidget* w : std::initializer_list<QWidget*>{ui_->tcpRadio, ui_->udpRadio,
                                                    ui_->changeIPButton, ui_->sendCommandButton}) {
    if (selected > 1) w->setEnabled(false);
    w->setToolTip(one);
  }
  ui_->upgradeFirmwareButton->setToolTip(
      selected > 1
          ? QStringLiteral("Upgrades the %1 selected controllers, with a plan first").arg(selected)
          : QString());
  ShowRolloutLock();
}

void CBrixmondDlg::ShowRolloutLock() {
  if (!fleetDialog()) {
    // Back as the selection has them.
    if (!ui_->controllerSearchButton->toolTip().isEmpty()) {
      ui_->controllerSearchButton->setToolTip(QString());
      ui_->controllerSearchButton->setEnabled(!upgrade_ && !ipChangePending);
      if (fleetAction_) fleetAction_->setEnabled(true);
      RefreshPanel();
    }
    return;
  }
  const QString why = fleetDialog_->running()
                          ? QStringLiteral(
                                "Not while the upgrade of several controllers runs "
                                "(in its own window)")
                          : QStringLiteral(
                                "Not while the upgrade of several controllers is open "
                                "(in its own window)");
  for (QWidget* w :
       std::initializer_list<QWidget*>{ui_->controllerSearchButton, ui_->tcpRadio, ui_->udpRadio,
                                       ui_->changeIPButton, ui_->upgradeFirmwareButton}) {
    w->setEnabled(false);
    w->setToolTip(why);
  }
  if (fleetAction_) fleetAction_->setEnabled(false);
}

void CBrixmondDlg::RefreshPanel() {
  const std::vector<int32_t> selected = SelectedIndices();
  const int row = selected.empty() ? -1 : selected.front();
  bool noSelection = row == -1;
  if (!network) return;
  selectedIndex = row;
  if (row >= network->getControllerCount()) noSelection = true;

  if (!noSelection) {
    std::string mainText, subText, progressText;
    int32_t percent = 0;
    bool busy = false;
    if (network->getControllerStatusValues(row, mainText, subText, progressText, percent, busy)) {
      ui::SetElidedText(ui_->mainStateLabel, ui::ShownText(mainText));
      ui::SetElidedText(ui_->subStateLabel, ui::ShownText(subText));
      if (!progressText.empty()) {
        ui_->byteCountLabel->setTextFormat(Qt::PlainText);
        ui_->byteCountLabel->setText(ui::ShownText(progressText));
        ui_->progressBar->setRange(0, 100);
        ui_->progressBar->setValue(percent);
        ShowProgressArea(true);
      } else {
        ui_->byteCountLabel->clear();
        ShowProgressArea(false);
      }
      const uint32_t address = network->getIPAddress(row);
      if (address != 0) {
        webPageAddress = DottedAddress(address);
        ShowWebLink(ui::ShownText("Open web page for " + network->getModel(row) + " " +
                                  network->getSerialNumber(row) + " " + webPageAddress));
      } else {
        HideWebLink();
      }
    } else {
      for (QLabel* label : {ui_->mainStateLabel, ui_->subStateLabel, ui_->messageStatusLabel,
                            ui_->byteCountLabel}) {
        label->setText("Failed to get Status");
      }
      ShowProgressArea(false);
      ui_->byteCountLabel->show();
      busy = true;
      HideWebLink();
    }

    std::string cmdState, command, reply;
    bool inError = false;
    if (network->getControllerCMDStatusValues(selectedIndex, cmdState, command, reply, inError)) {
      ui::SetElidedText(ui_->messageStatusLabel, ui::ShownText(cmdState));
      ui::SetElidedText(ui_->lastCommandLabel, ui::ShownText(command));
      ui_->lastReceivedEdit->setPlainText(ui::ShownText(reply, true));
      ui_->messageErrorLabel->setText(inError ? "ERROR IN MESSAGE" : "");
    } else {
      ui_->messageStatusLabel->setText("Failed to get Status");
      ui_->lastCommandLabel->setText("Failed to get CMD");
      ui_->lastReceivedEdit->clear();
      ui_->messageErrorLabel->clear();
      HideWebLink();
    }

    // A failure's reason follows the box text on its own line. Not while
    // the quit question is up: it goes first.
    if (asking_) busy = true;
    // The job ends after the record: it looks the controller up again.
    if (upgrade_ && !busy && upgrade_->done()) ShowUpgradeResult();
    if (ipChangePending && !busy) {
      ipChangePending = false;
      if (!upgrade_) hostLock_.Release();
      const bool ok = network->getLastIPChangeSuccessful(row);
      Audit({"set-ip", pendingSerial, network->getModel(row), pendingWhere, "", "", "", "",
             ok ? "success" : "failed", ok ? "" : network->getLastIPChangeFailureReason(row)});
      if (network->getLastIPChangeSuccessful(row)) {
        // DHCP gives the address only once the controller answers again.
        const uint32_t now = network->getIPAddress(row);
        const std::string address = !pendingAddress.empty() ? pendingAddress
                                    : now != 0              ? DottedAddress(now)
                                                            : "";
        SayAbout("IP Config Successful",
                 pendingName + (address.empty() ? "" : "\nNew address: " + address));
      } else {
        SayAbout("IP Config Failed - please check log for results", pendingName,
                 network->getLastIPChangeFailureReason(row));
      }
      SetWaitCursor(false);
    }

    if (!upgrade_ && !ipChangePending) {
      // Each command as the selection and the rollout's window leave it
      // (ShowSelection, ShowRolloutLock), so the refresh never turns one
      // on for a moment.
      const bool one = selected.size() <= 1, locked = fleetDialog() != nullptr;
      ui_->controllerList->setEnabled(true);
      ui_->controllerSearchButton->setEnabled(!locked);
      const bool ethernet = network->getControllerType(row) == CMS_COMMSTYPE_ETHERNET;
      if (ethernet) {
        const std::string protocol = network->getProtocol(row);
        SetRadios(protocol == "TCP", protocol == "UDP");
      }
      for (QWidget* w :
           std::initializer_list<QWidget*>{ui_->tcpRadio, ui_->udpRadio, ui_->changeIPButton})
        w->setEnabled(ethernet && one && !locked);
      ui_->sendCommandButton->setEnabled(one);
      ui_->upgradeFirmwareButton->setEnabled(!locked);
      if (fleetAction_) fleetAction_->setEnabled(!locked);
      return;
    }
    ui_->controllerList->setEnabled(false);
    ui_->controllerSearchButton->setEnabled(false);
    if (fleetAction_) fleetAction_->setEnabled(false);
  }

  for (QWidget* w :
       {static_cast<QWidget*>(ui_->tcpRadio), static_cast<QWidget*>(ui_->udpRadio),
        static_cast<QWidget*>(ui_->sendCommandButton), static_cast<QWidget*>(ui_->changeIPButton),
        static_cast<QWidget*>(ui_->upgradeFirmwareButton)}) {
    w->setEnabled(false);
  }
  if (noSelection) {
    ClearPanelTexts();
    ShowProgressArea(false);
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
    if (network) {
      // A memory that cannot be kept only loses what it would have known.
      std::string unsaved;
      listedApplications_.Note(*network, unsaved);
    }
    ShowLostReplies();
    RefreshStatusPanel();
    std::string error;
    if (network && !audit_->Poll(*network, error)) TellAuditFailed(error);
    settimer(kRefreshInterval, refreshTimerId);
  } catch (...) {
    Say("CBrixmondDlg::ProcessRefreshTimer - Error Detected");
  }
}

void CBrixmondDlg::ShowProgressArea(bool on) {
  if (ui_->progressBar->isHidden() != on) return;
  ui_->progressBar->setVisible(on);
  ui_->byteCountLabel->setVisible(on);
}

void CBrixmondDlg::ShowWebLink(const QString& text) {
  ui::SetLiteralButtonText(ui_->webLinkButton, text);
  // A short screen has the link in the bottom row, without its frame.
  ui_->webLinkGroup->setVisible(!linkInBottomRow_);
  ui_->webLinkButton->show();
}

void CBrixmondDlg::PlaceWebLink(bool bottomRow) {
  if (bottomRow == linkInBottomRow_) return;
  linkInBottomRow_ = bottomRow;
  QPushButton* link = ui_->webLinkButton;
  const bool shown = !link->isHidden();
  if (bottomRow) {
    ui_->webLinkLayout->removeWidget(link);
    link->setParent(this);
    // Where the banner would be, between View Log and Close.
    ui_->bottomRow->insertWidget(ui_->bottomRow->indexOf(ui_->banner), link, 0, Qt::AlignBottom);
    ui_->webLinkGroup->hide();
  } else {
    ui_->bottomRow->removeWidget(link);
    link->setParent(ui_->webLinkGroup);
    ui_->webLinkLayout->addWidget(link);
    ui_->webLinkGroup->setVisible(shown);
  }
  link->setVisible(shown);
}

void CBrixmondDlg::HideWebLink() {
  // An empty address also makes OnWebLink do nothing.
  webPageAddress.clear();
  ui_->webLinkGroup->hide();
  ui_->webLinkButton->hide();
}

void CBrixmondDlg::ClearPanelTexts() {
  for (QLabel* label : {ui_->mainStateLabel, ui_->subStateLabel, ui_->byteCountLabel,
                        ui_->messageStatusLabel, ui_->lastCommandLabel, ui_->messageErrorLabel}) {
    label->clear();
    // Clearing a label's text leaves its tooltip and properties in place, so the previous
    // controller's full text has to be removed separately.
    label->setToolTip(QString());
    label->setProperty("brixmondFullText", QVariant());
  }
  ui_->lastReceivedEdit->clear();
}

void CBrixmondDlg::SetRadios(bool tcp, bool udp) {
  // Both may end up unchecked, which exclusive radios do not allow.
  for (QRadioButton* radio : {ui_->tcpRadio, ui_->udpRadio}) radio->setAutoExclusive(false);
  // setChecked does not emit clicked, so showing a controller's protocol does not run
  // OnProtocolClicked and send it back.
  ui_->tcpRadio->setChecked(tcp);
  ui_->udpRadio->setChecked(udp);
  for (QRadioButton* radio : {ui_->tcpRadio, ui_->udpRadio}) radio->setAutoExclusive(true);
}

// Sets the dialog's own cursor, not an application-wide override, so repeated calls need no
// matching number of resets.
void CBrixmondDlg::SetWaitCursor(bool on) {
  if (on)
    setCursor(Qt::WaitCursor);
  else
    unsetCursor();
  waitCursorOn = on;
}

// --- commands ---------------------------------------------------------------

void CBrixmondDlg::Dispatch(const std::function<void()>& handler) {
  // Qt does not support exceptions passing through its event loop, so they end here and the window
  // stays usable.
  try {
    handler();
  } catch (const std::exception& e) {
    platform::ShowMessageBox(e.what());
  } catch (...) {
    Say("Unexpected failure");
  }
}

// Tells the user when nothing is selected; otherwise it sets selectedIndex, so callers read that
// field after a true result.
bool CBrixmondDlg::NeedSelection() {
  const int row = SelectedRow();
  if (row < 0) {
    Say("No Controller Selected");
    return false;
  }
  selectedIndex = row;
  return true;
}

// Moves values between the fields and the edit boxes: false fills the boxes, true reads and checks
// them. When a check fails it returns false, but values read before the bad one have already been
// stored.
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
      // The prompt depends on what was wrong: -5 parses but is negative, while letters do not
      // parse at all. The faulty box gets the focus with its text selected, ready to be retyped.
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

// Makes no selection check of its own; RefreshStatusPanel enables the radios just for a selected
// Ethernet controller.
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
  const std::string serial = network->getSerialNumber(index);
  const std::string name = ControllerName(index);
  CCtrChangeIPDlg dialog;
  dialog.Preset(ui::LoadIPSettings(serial));
  dialog.SetController(ui::ShownText("Controller " + serial + " (" + network->getModel(index) +
                                     ", " + DottedAddress(network->getIPAddress(index)) + ")"));
  ui::DialogHooks().execDialog(dialog);
  if (dialog.cancelled || !network) return;
  if (!TakeHostLock("set-ip " + serial)) return;
  // A request refused here leaves nothing running to hold the lock for.
  const auto releaseUnlessBusy = [this] {
    if (!upgrade_ && !ipChangePending) hostLock_.Release();
  };
  if (dialog.dhcpChosen) {
    if (!network->RequestIPDynamicCommand(index)) {
      releaseUnlessBusy();
      const std::string reason = network->getLastIPChangeFailureReason(index);
      activity_->NoteResult(serial, QStringLiteral("IP change refused"), ui::ShownText(reason));
      SayAbout("IP Dynamic - Request Failed", name, reason);
      return;
    }
    pendingAddress.clear();
  } else if (!dialog.addressText.empty() && !dialog.maskText.empty()) {
    if (!network->RequestIPFixedCommand(index, dialog.addressText, dialog.maskText,
                                        dialog.gatewayText)) {
      releaseUnlessBusy();
      const std::string reason = network->getLastIPChangeFailureReason(index);
      activity_->NoteResult(serial, QStringLiteral("IP change refused"), ui::ShownText(reason));
      SayAbout("IP Fixed - Request Failed", name, reason);
      return;
    }
    pendingAddress = dialog.addressText;
  } else {
    releaseUnlessBusy();
    platform::ShowMessageBox("No Change Performed - " + dialog.addressText + "/" + dialog.maskText +
                             "/" + dialog.gatewayText);
    return;
  }
  ui::IPSettings sent;
  sent.dhcp = dialog.dhcpChosen;
  sent.address = ui::FromWire(dialog.addressText);
  sent.mask = ui::FromWire(dialog.maskText);
  sent.gateway = ui::FromWire(dialog.gatewayText);
  ui::SaveIPSettings(serial, sent);
  pendingSerial = serial;
  pendingName = name;
  pendingWhere = DottedAddress(network->getIPAddress(index));
  SetWaitCursor(true);
  ipChangePending = true;
  RefreshStatusPanel();
}

void CBrixmondDlg::OnUpgradeFirmware() {
  // Several rows: the rollout, with its plan first.
  if (SelectedIndices().size() > 1) {
    OnFleetUpgrade();
    return;
  }
  if (!NeedSelection() || !network) return;
  const int32_t index = selectedIndex;
  const QString chosen = ui::ChooseFirmwareFile(this);
  if (chosen.isEmpty() || !network) return;
  const std::string file = QFile::encodeName(chosen).toStdString();
  const std::string serial = network->getSerialNumber(index);
  const std::string who = ControllerName(index) + "\nFile: " + file;
  auto refused = [&](const std::string& reason) {
    activity_->NoteResult(serial, QStringLiteral("Upgrade refused"), ui::ShownText(reason));
    SayAbout("Upgrade Firmware - Request Failed", who, reason);
  };
  // The job's own checks (the file read once, its manifest beside it and
  // the signature policy) and its plan for this one controller.
  auto job = std::make_unique<ui::FleetUpgrade>(*network, std::vector<std::string>{serial},
                                                audit_->path());
  ui::FleetSettings settings;
  settings.file = file;
  std::string error;
  if (!job->MakePlan(settings, error)) return refused(error);
  if (job->plan().controllers.size() != 1) return refused("no longer listed; nothing was sent");
  if (const PlannedController& p = job->plan().controllers[0]; p.action != RolloutAction::kUpgrade)
    return refused(ui::NotPlannedText(p));
  if (!TakeHostLock("upgrade " + file + " " + serial)) return;
  job->Start({});
  const RolloutOutcome& first = job->rollout()->outcomes()[0];
  if (first.Finished()) {
    // Refused by the controller's record, or records that cannot be written.
    if (!upgrade_ && !ipChangePending) hostLock_.Release();
    return refused(first.result == RolloutResult::kNotStarted
                       ? job->auditError() + "; nothing was sent"
                       : first.reason);
  }
  upgrade_ = std::move(job);
  pendingSerial = serial;
  pendingName = ControllerName(index);
  pendingFile = file;
  SetWaitCursor(true);
  RefreshStatusPanel();
}

void CBrixmondDlg::ShowUpgradeResult() {
  ShowStopping(false);
  // Done: the box below may stay open while others work.
  if (!ipChangePending) hostLock_.Release();
  // Its one controller's outcome; planned and started, it has one.
  const RolloutOutcome outcome = upgrade_->rollout()->outcomes()[0];
  const std::string auditError = upgrade_->auditError();
  const bool quitting = quitAfterResult_;
  upgrade_.reset();
  const bool ok = outcome.result == RolloutResult::kSuccess;
  // The job's verdict, which may differ from the record's (its version).
  activity_->NoteResult(pendingSerial,
                        ok ? QStringLiteral("Upgrade succeeded") : QStringLiteral("Upgrade failed"),
                        ok ? QString() : ui::ShownText(outcome.reason));
  platform::ShowMessageBox(
      ui::UpgradeResultText(outcome, pendingName + "\nFile: " + pendingFile, auditError));
  SetWaitCursor(false);
  if (!quitting) return;
  quitAfterResult_ = false;
  done(QDialog::Rejected);
}

// Checks the boxes, then the command text, then the selection, and stops at the first that fails.
// A refused request is audited and shown with the message state that the network returned.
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
  const bool sent = network->RequestSendCommand(selectedIndex, cmdState, commandText,
                                                static_cast<uint32_t>(sendTimeout), allowedRetries);
  // Who and where only: a command's text may hold a secret.
  AuditEntry entry;
  entry.serial = network->getSerialNumber(selectedIndex);
  entry.model = network->getModel(selectedIndex);
  entry.address = network->getControllerType(selectedIndex) == CMS_COMMSTYPE_SERIAL
                      ? network->getCommsPort(selectedIndex)
                      : DottedAddress(network->getIPAddress(selectedIndex));
  if (sent) {
    // No result is known yet, so the entry carries just who and where; a refusal is complete and
    // is recorded at once.
    audit_->CommandSent(entry);
  } else {
    entry.action = "send";
    entry.result = "failed";
    entry.reason = StrPrintf("refused in command message state %i", cmdState);
    Audit(entry);
  }
  if (!sent) {
    // Another device answering for the serial number is worth saying.
    const std::string conflict = network->getSourcesConflict(selectedIndex);
    // The number is the command's message state. A conflict over the serial number, when there is
    // one, is given as the reason.
    SayAbout(StrPrintf("Send Command - Request Failed - %i", cmdState).c_str(),
             ControllerName(selectedIndex),
             conflict.empty() ? "" : conflict + "; nothing was sent");
  }
  // The box is emptied after a refusal too.
  ui_->commandEdit->clear();
}

void CBrixmondDlg::OnOK() {
  // Enter in another field must not send a half-typed command.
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
    // Nothing visible would happen otherwise: the address to open by hand.
    ui::DialogHooks().offerCopy(
        this,
        QStringLiteral("No web browser could be opened for the controller's web page:\n%1")
            .arg(QString::fromStdString(address)),
        QString::fromStdString(address));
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
  request.filter = ui::ListFilters();
  request.initialName = QStringLiteral("controllers.csv");
  QString filter;
  // The dialog writes the chosen filter into this local, which therefore has to outlive the call.
  // It then helps to settle the path and format of the export.
  request.chosenFilter = &filter;
  const QString chosen = ui::DialogHooks().chooseFile(request);
  if (chosen.isEmpty()) return;
  const ui::ExportTarget target = ui::ExportTargetFor(chosen, filter);
  const std::string path = QFile::encodeName(target.path).toStdString();
  // The reason shown when there is no network, as the save that would replace it is not attempted.
  std::string error = "no controller network";
  if (network &&
      ui::SaveControllerList(target.path, ui::ControllerListRows(*network), target.format, error)) {
    Logf(INFO, "Saved the controller list to %s", path.c_str());
    SayAbout("Successfully saved controller list to file", path);
    return;
  }
  Logf(ERROR, "Failed to save the controller list to %s - %s", path.c_str(), error.c_str());
  SayAbout("Failed to save controller list to file", path, error);
}

void CBrixmondDlg::OnFleetUpgrade() {
  if (!network) return;
  if (CFleetUpgradeDlg* open = fleetDialog()) {
    open->raise();
    open->activateWindow();
    return;
  }
  // The rollout would find that controller busy and record it as failed
  // while it is being upgraded or its settings change.
  if (upgrade_ || ipChangePending) {
    Say("Not while a controller's upgrade or IP change runs: wait for its result");
    return;
  }
  std::vector<std::string> serials;
  for (int32_t index : SelectedIndices()) serials.push_back(network->getSerialNumber(index));
  if (serials.empty()) {
    Say("No Controller Selected");
    return;
  }
  if (!TakeHostLock("upgrade (desktop, " + std::to_string(serials.size()) + " controllers)"))
    return;
  auto fleet = std::make_unique<ui::FleetUpgrade>(*network, serials, audit_->path());
  auto* dialog = new CFleetUpgradeDlg(
      *fleet, QString(),
      [this](const std::string& serial, const QString& result, const QString& reason) {
        activity_->NoteResult(serial, result, reason);
      },
      this);
  dialog->TakeFleet(std::move(fleet));
  fleetDialog_ = dialog;
  connect(dialog, &QDialog::finished, this, [this, dialog] {
    // Gone once its signals are over; the job with it.
    dialog->deleteLater();
    if (!upgrade_ && !ipChangePending) hostLock_.Release();
    RefreshListView();
  });
  dialog->setWindowModality(Qt::NonModal);
  ui::DialogHooks().showDialog(*dialog);
  RefreshStatusPanel();
}

bool CBrixmondDlg::TakeHostLock(const std::string& command) {
  if (hostLock_.held()) return true;
  std::string message;
  switch (hostLock_.Take(command, false, message)) {
    case HostLock::Outcome::kTaken:
      return true;
    case HostLock::Outcome::kHeld:
      platform::ShowMessageBox(message);
      return false;
    case HostLock::Outcome::kError:
      break;
  }
  platform::ShowMessageBox(message + "; nothing was sent");
  return false;
}

void CBrixmondDlg::setAuditLogPath(const std::string& path) { audit_->setPath(path); }

// A failed write is reported but does not stop the operation being recorded.
void CBrixmondDlg::Audit(const AuditEntry& entry) {
  std::string error;
  if (!audit_->Record(entry, error)) TellAuditFailed(error);
}

void CBrixmondDlg::TellAuditFailed(const std::string& error) {
  // Told once: the work goes on without its record.
  Logf(ERROR, "Audit log %s not written - %s", audit_->path().c_str(), error.c_str());
  SayAbout("Audit log not written", audit_->path(), error);
}

void CBrixmondDlg::OnCopyRows() {
  QGuiApplication::clipboard()->setText(
      ui::SelectedRowsText(*ui_->controllerList->selectionModel()));
}

bool CBrixmondDlg::AskQuit(const std::function<QString()>& question) {
  // Every end waits while the question is up: the single upgrade's result
  // box (asking_) and the rollout's summary.
  asking_ = true;
  if (fleetDialog_) fleetDialog_->HoldEnd(true);
  const bool yes = ui::DialogHooks().askLive(this, question);
  if (fleetDialog_) fleetDialog_->HoldEnd(false);
  asking_ = false;
  return yes;
}

bool CBrixmondDlg::MayQuitDuringRollout() {
  CFleetUpgradeDlg* fleet = fleetDialog();
  if (!fleet || !fleet->running()) return true;
  if (fleet->quitting()) {
    // Already agreed: the program ends once the controllers are there.
    fleet->raise();
    return false;
  }
  const bool quit = AskQuit([this] {
    return fleetDialog_ ? fleetDialog_->EndQuestion(CFleetUpgradeDlg::Ending::kQuit) : QString();
  });
  // The question closes as No when the run ends while it is up.
  if (!quit) return false;
  if (!fleetDialog_) return true;
  const bool waiting = fleetDialog_->StopForQuit([this] {
    Log(INFO, "Quitting: the upgrade of several controllers has ended");
    if (fleetDialog_) fleetDialog_->done(QDialog::Accepted);
    done(QDialog::Accepted);
  });
  return !waiting;
}

bool CBrixmondDlg::MayQuit() {
  // One question at a time: Qt holds off the title bar's close while it is
  // up, not every close, and a question inside it would take the answer.
  if (asking_) {
    if (QWidget* question = QApplication::activeModalWidget()) {
      question->raise();
      question->activateWindow();
    }
    return false;
  }
  // Agreed already: the window closes after the result, never before.
  if (quitAfterResult_) {
    Log(INFO, "Quitting once the firmware upgrade has stopped at its safe point");
    return false;
  }
  if (!MayQuitDuringRollout()) return false;
  if (ui::QuitQuestion(upgrade_.get()).empty()) return true;
  // The question follows the controllers and goes when their upgrade has
  // ended.
  const bool yes = AskQuit([this] {
    try {
      return ui::ShownText(ui::QuitQuestion(upgrade_.get()), true);
    } catch (...) {
      return QString();
    }
  });
  if (!yes) return false;
  // Read after the answer: the upgrade may have ended while it was asked,
  // and its result still waits to be shown.
  if (!upgrade_) return true;
  quitAfterResult_ = true;
  // To its next safe point first; the window closes after its result.
  if (!upgrade_->done()) {
    upgrade_->Stop();
    ShowStopping(true);
  }
  RefreshStatusPanel();
  return false;
}

void CBrixmondDlg::ShowStopping(bool on) {
  // The safe point may be seconds away: the title says why the window stays.
  static const QString kStopping = QStringLiteral(" - stopping the upgrade at its next safe point");
  const QString title = windowTitle().remove(kStopping);
  setWindowTitle(on ? title + kStopping : title);
}

void CBrixmondDlg::reject() {
  // Escape, the Close button and the Quit item all end here. QDialog::reject goes on to done,
  // which saves the window's place.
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
      // click() on a disabled button does nothing, so Enter cannot get round RefreshStatusPanel.
      button->click();
    } else {
      Dispatch([this] { OnOK(); });
    }
    return;
  }
  // The base class handles the rest, including Escape, which calls reject.
  QDialog::keyPressEvent(event);
}

// The base handler is left out on purpose: it would call reject, and the user would be asked a
// second time.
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
  // These entries repeat items of the File and Help menus and use the same handlers.
  menu.addAction(kSaveListItem, this, [this] { Dispatch([this] { OnSaveControllerList(); }); });
  menu.addAction(QStringLiteral("Copy Selected Rows"), this, &CBrixmondDlg::OnCopyRows);
  menu.addSeparator();
  menu.addAction(kAboutItem, this, &CBrixmondDlg::OnAbout);
  menu.exec(event->globalPos());
}

bool CBrixmondDlg::eventFilter(QObject* watched, QEvent* event) {
  // The first Escape in the filter clears it; the next one is the dialog's.
  if (watched == ui_->filterEdit && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
      !ui_->filterEdit->text().isEmpty()) {
    ui_->filterEdit->clear();
    return true;
  }
  QTableView* list = ui_->controllerList;
  if (watched == list->viewport() && event->type() == QEvent::Resize) {
    FitListColumns();
    // The web link or the progress area came or went: the picked row
    // stays in sight.
    const QModelIndex current = list->currentIndex();
    if (current.isValid() && list->selectionModel()->isSelected(current))
      list->scrollTo(current, QAbstractItemView::EnsureVisible);
  }
  const bool click = watched == list->viewport() && event->type() == QEvent::MouseButtonRelease;
  // A key arrives before the list moves its selection.
  const bool key = watched == list && event->type() == QEvent::KeyPress;
  if (click || key) Dispatch([this] { OnListNotification(); });
  return QDialog::eventFilter(watched, event);
}

// --- menu, shortcuts, size ----------------------------------------------------

namespace {

// A menu item that presses a button is on and off with it, so the menu
// never offers what the window does not.
class FollowsButton : public QObject {
 public:
  FollowsButton(QAbstractButton* button, QAction* action)
      : QObject(action), button_(button), action_(action) {
    action->setEnabled(button->isEnabled());
    button->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == button_ && event->type() == QEvent::EnabledChange)
      action_->setEnabled(button_->isEnabled());
    return false;
  }

 private:
  QAbstractButton* button_;
  QAction* action_;
};

}  // namespace

void CBrixmondDlg::BuildMenuAndLayout() {
  // Every button's shortcut goes through the button, so a disabled one
  // does nothing.
  auto press = [](QPushButton* button) {
    return [button] {
      if (button->isEnabled() && button->isVisible()) button->click();
    };
  };
  menuBar_ = new QMenuBar(this);
  QMenu* file = menuBar_->addMenu(QStringLiteral("&File"));
  QAction* save = file->addAction(QStringLiteral("&Save Controller List..."), this,
                                  [this] { Dispatch([this] { OnSaveControllerList(); }); });
  save->setShortcut(QKeySequence::Save);
  QAction* copy =
      file->addAction(QStringLiteral("&Copy Selected Rows"), this, &CBrixmondDlg::OnCopyRows);
  copy->setShortcut(QKeySequence::Copy);
  file->addSeparator();
  QAction* search = file->addAction(QStringLiteral("Controller Se&arch"), this,
                                    press(ui_->controllerSearchButton));
  search->setShortcut(QKeySequence(Qt::Key_F5));
  fleetAction_ = file->addAction(QStringLiteral("&Upgrade Selected Controllers..."), this,
                                 [this] { Dispatch([this] { OnFleetUpgrade(); }); });
  QAction* log = file->addAction(QStringLiteral("View &Log"), this, press(ui_->viewLogButton));
  log->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  file->addSeparator();
  file->addAction(QStringLiteral("&Quit"), this, &CBrixmondDlg::reject);
  QMenu* help = menuBar_->addMenu(QStringLiteral("&Help"));
  QAction* about = help->addAction(QString::fromLatin1(kAboutItem), this, &CBrixmondDlg::OnAbout);
  about->setShortcut(QKeySequence(Qt::Key_F1));
  new FollowsButton(ui_->controllerSearchButton, search);
  new FollowsButton(ui_->viewLogButton, log);
  for (QAction* action : {save, copy, search, log, about}) {
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
  }

  layout()->setMenuBar(menuBar_);
  // Hidden at start; while hidden, the web link's and the progress area's
  // room is the list's.
  HideWebLink();
  ShowProgressArea(false);
  QTableView* list = ui_->controllerList;
  const int row = list->fontMetrics().height() + 4;
  list->setMinimumHeight(list->horizontalHeader()->sizeHint().height() + kLeastListRows * row +
                         2 * list->frameWidth());
  QPlainTextEdit* reply = ui_->lastReceivedEdit;
  const int replyHeight = kReplyLines * reply->fontMetrics().lineSpacing() +
                          2 * reply->frameWidth() +
                          2 * static_cast<int>(reply->document()->documentMargin());
  reply->setMinimumHeight(replyHeight);
  reply->setMaximumHeight(replyHeight);
  FitToScreen();
}

QRect CBrixmondDlg::Room() const {
  QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect room = where ? where->availableGeometry() : QRect(QPoint(), sizeHint());
  return room.marginsRemoved(frame_);
}

void CBrixmondDlg::FitToScreen() {
  const QRect room = Room();
  // A screen too short for everything and a list of kWantedListRows gives
  // up the banner first; the buttons beside it stay.
  ui_->banner->show();
  PlaceWebLink(false);
  layout()->activate();
  QSize least = minimumSizeHint();
  const int row = ui_->controllerList->fontMetrics().height() + 4;
  if (least.height() + (kWantedListRows - kLeastListRows) * row > room.height()) {
    ui_->banner->hide();
    PlaceWebLink(true);
    layout()->activate();
    least = minimumSizeHint();
  }
  // The list shows every column at its width where the screen allows.
  QTableView* list = ui_->controllerList;
  int columns = 2 * list->frameWidth();
  for (int c = 0; c < list->model()->columnCount(); ++c) columns += list->columnWidth(c);
  const int wide = sizeHint().width() + std::max(0, columns - list->sizeHint().width());
  // As tall as the screen: the spare height is the list's.
  QSize size(std::min(wide, room.width()), room.height());
  const QByteArray saved = ui::OpenSettings()->value(QStringLiteral("main/geometry")).toByteArray();
  if (!fitted_ && !saved.isEmpty() && restoreGeometry(saved))
    size = QSize(std::min(width(), room.width()), std::min(height(), room.height()));
  size = size.expandedTo(least);
  fitted_ = true;
  resize(size);
  // pos() is the frame's corner; the room is the screen less the frame.
  const QRect outer = QRect(pos(), size).marginsAdded(frame_);
  const QRect screenRoom = room.marginsAdded(frame_);
  if (!screenRoom.contains(outer))
    move(std::max(screenRoom.left(), std::min(x(), screenRoom.right() + 1 - outer.width())),
         std::max(screenRoom.top(), std::min(y(), screenRoom.bottom() + 1 - outer.height())));
}

bool CBrixmondDlg::event(QEvent* event) {
  const bool result = QDialog::event(event);
  // The window manager's frame is known once it has taken the window:
  // then the whole frame, title bar included, is fitted to the screen.
  if (isVisible() && (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                      event->type() == QEvent::Show)) {
    const QRect outer = frameGeometry(), inner = geometry();
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                         outer.right() - inner.right(), outer.bottom() - inner.bottom());
    if (frame != frame_ && frame.top() >= 0 && frame.left() >= 0) {
      const bool grew = frame.top() > frame_.top() || frame.bottom() > frame_.bottom();
      frame_ = frame;
      QScreen* where = screen();
      if (where && (grew || !where->availableGeometry().contains(outer))) FitToScreen();
    }
  }
  return result;
}

void CBrixmondDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  for (QLabel* label :
       {ui_->mainStateLabel, ui_->subStateLabel, ui_->messageStatusLabel, ui_->lastCommandLabel}) {
    ui::ReElide(label);
  }
}

void CBrixmondDlg::RememberPlace() {
  auto settings = ui::OpenSettings();
  settings->setValue(QStringLiteral("main/geometry"), saveGeometry());
  settings->setValue(QStringLiteral("main/listColumns"),
                     ui_->controllerList->horizontalHeader()->saveState());
}

void CBrixmondDlg::done(int result) {
  // Both reject and closeEvent end in done, so the place is saved whichever way the window closes,
  // and before it is hidden.
  RememberPlace();
  QDialog::done(result);
}
