// SPDX-License-Identifier: Apache-2.0
#include "ui/controller_table.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>

#include "controller/controller_step.h"
#include "network/fully_functional_nw.h"
#include "support/format.h"
#include "ui/dialog_support.h"

namespace ui {

namespace {

// The command line's step words, remembered between two steps.
QString UpgradeStep(ControllerStepTracker& steps, QString& last, const CController& record) {
  // The tracker is fed the record's current main and sub state and returns a word or nothing. An
  // empty word leaves the last one standing, so the text does not drop back to plain "Upgrading"
  // between two named steps.
  const std::string_view word = steps.Step(record.getMainState(), record.getSubState());
  if (!word.empty()) last = QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size()));
  return last.isEmpty() ? QStringLiteral("Upgrading") : QStringLiteral("Upgrading: ") + last;
}

}  // namespace

// The columns come from the network's entry i, the state and result from comparing the record's
// flags with those stored at the previous read. An operation's end is seen as a flag that was set
// then and is clear now, so one that starts and ends between two reads leaves no result here.
ControllerRow ControllerActivity::ReadRow(CFullyFunctionalNW& network, int32_t i) {
  ControllerRow row;
  const std::string serial = network.getSerialNumber(i);
  row.serial = ShownText(serial);
  row.model = ShownText(network.getModel(i));
  std::string tip;
  if (network.getControllerType(i) == CMS_COMMSTYPE_SERIAL) {
    row.where = ShownText(network.getCommsPort(i));
    tip = network.getCommsDevice(i);
  } else {
    row.where = ShownText(StrPrintf("%s - %s", DottedAddress(network.getIPAddress(i)).c_str(),
                                    network.getProtocol(i).c_str()));
  }
  // Address problems are marked on the row; the columns stay as they are.
  const std::vector<AddressWarning> warnings = network.getAddressWarnings(i);
  for (const AddressWarning& w : warnings) tip += (tip.empty() ? "" : "\n") + w.text;
  // Line breaks are kept because they separate the device from the warnings.
  row.tip = ShownText(tip, true);
  row.warning = !warnings.empty();

  // The first read of a serial creates an empty entry. Nothing here erases entries, so a
  // controller that leaves the list and comes back still shows its last result. Rows with the same
  // serial share one entry.
  Memory& memory = memory_[serial];
  row.state = QStringLiteral("Idle");
  // The first record with this serial: the one the commands reach.
  if (CController* record = network.FindFromSerial(serial)) {
    row.version = ShownText(record->getDiscoveryDetail());
    // The three flags are read once, so the state shown, the end checks and the stored memory
    // agree with each other.
    const bool upgrading = record->getUpgradeInProgress();
    const bool changingIP = record->getIPChangeInProgress();
    const bool sending = record->getMainState() == MSM_MAINSTATE_SEND_CMD_DATA;
    // When several flags are set, the upgrade wins over the IP change and that over sending, so an
    // upgrade that is sending data still shows as an upgrade.
    if (upgrading) {
      // A new upgrade starts with a fresh tracker and no word; otherwise its first read could show
      // the last step of the one before.
      if (!memory.upgrading) {
        memory.steps.Reset();
        memory.step.clear();
      }
      row.state = UpgradeStep(memory.steps, memory.step, *record);
      std::string mainText, subText, progressText;
      int32_t percent = 0;
      bool busy = false;
      // The status values are asked for only while application data loads. In other states
      // progress stays -1 and the cell is drawn without a bar.
      if (record->getMainState() == MSM_MAINSTATE_LOAD_APP_DATA &&
          record->getControllerStatusValues(mainText, subText, progressText, percent, busy)) {
        // Since -1 means no progress, a reported -5 must become 0 and not pass through; 120
        // becomes 100.
        row.progress = std::clamp(percent, 0, 100);
      }
    } else if (changingIP) {
      row.state = QStringLiteral("Changing IP");
    } else if (sending) {
      row.state = QStringLiteral("Sending");
    }
    // The upgrade ran at the previous read and has ended now, so the record's outcome belongs to
    // it.
    if (memory.upgrading && !upgrading) {
      const bool ok = record->getLastFirmwareUpgradeSuccessful();
      memory.result = ok ? QStringLiteral("Upgrade succeeded") : QStringLiteral("Upgrade failed");
      // Success clears the reason, or the tooltip would still explain an earlier failure.
      memory.reason = ok ? QString() : ShownText(record->getLastFirmwareUpgradeFailureReason());
    }
    if (memory.changingIP && !changingIP) {
      const bool ok = record->getLastIPChangeSuccessful();
      memory.result =
          ok ? QStringLiteral("IP change succeeded") : QStringLiteral("IP change failed");
      memory.reason = ok ? QString() : ShownText(record->getLastIPChangeFailureReason());
    }
    // A send that gives way to an upgrade or IP change is not taken for the end of a user's
    // command.
    if (memory.sending && !sending && !upgrading && !changingIP) {
      switch (record->getUserCmdMsgState()) {
        case CMD_MSGSTATE_RECEIVED:
          memory.result = QStringLiteral("Reply received");
          memory.reason.clear();
          break;
        case CMD_MSGSTATE_TIMED_OUT:
          memory.result = QStringLiteral("Command timed out");
          memory.reason = QStringLiteral("no reply within the send time-out");
          break;
        // Other message states say nothing about the end, so the earlier result, perhaps one from
        // NoteResult, stays.
        default:
          break;
      }
    }
    // Stored after the checks above, which need the previous values. Without a record they are
    // left as they were, so an end is still noticed once the record can be found again.
    memory.upgrading = upgrading;
    memory.changingIP = changingIP;
    memory.sending = sending;
  }
  // Copied outside the record's block, so a controller without a record keeps showing its last
  // result.
  row.result = memory.result;
  row.reason = memory.reason;
  return row;
}

std::vector<ControllerRow> ControllerActivity::Read(CFullyFunctionalNW& network) {
  std::vector<ControllerRow> rows;
  for (int32_t i = 0; i < network.getControllerCount(); ++i) rows.push_back(ReadRow(network, i));
  return rows;
}

// The serial must be the raw one from getSerialNumber, not its ShownText form, or the note lands
// in an entry no row reads. It stays until the next noted or observed result replaces it.
void ControllerActivity::NoteResult(const std::string& serial, const QString& result,
                                    const QString& reason) {
  Memory& memory = memory_[serial];
  memory.result = result;
  memory.reason = reason;
}

// --- model ------------------------------------------------------------------

void ControllerTableModel::SetRows(const std::vector<ControllerRow>& rows) {
  // Surplus rows go first, then the common ones are compared, then new ones are added. Going from
  // 3 rows to 5 compares rows 0 to 2 and inserts 3 and 4; from 5 to 3 it removes 3 and 4 first.
  const int before = static_cast<int>(rows_.size());
  const int after = static_cast<int>(rows.size());
  if (after < before) {
    // The last row is inclusive in Qt's begin calls, hence the - 1. The vector may change only
    // between the begin and end call, as views and proxies adjust their own indexes there.
    beginRemoveRows({}, after, before - 1);
    rows_.resize(rows.size());
    endRemoveRows();
  }
  for (int i = 0; i < std::min(before, after); ++i) {
    if (rows_[i] == rows[i]) continue;
    rows_[i] = rows[i];
    emit dataChanged(index(i, 0), index(i, kListColumns - 1));
  }
  if (after > before) {
    beginInsertRows({}, before, after - 1);
    rows_.insert(rows_.end(), rows.begin() + before, rows.end());
    endInsertRows();
  }
}

// Together with SetRow this lets the list be filled row by row. Rows that remain keep their
// contents, and count must not be negative.
void ControllerTableModel::Resize(int count) {
  const int before = static_cast<int>(rows_.size());
  if (count < before) {
    beginRemoveRows({}, count, before - 1);
    rows_.resize(static_cast<size_t>(count));
    endRemoveRows();
  } else if (count > before) {
    beginInsertRows({}, before, count - 1);
    rows_.resize(static_cast<size_t>(count));
    endInsertRows();
  }
}

void ControllerTableModel::SetRow(int i, const ControllerRow& row) {
  // An index outside the present rows is ignored, so a row read before a Resize that shrank the
  // list does no harm.
  if (i < 0 || i >= static_cast<int>(rows_.size())) return;
  ControllerRow& shown = rows_[static_cast<size_t>(i)];
  if (shown == row) return;
  shown = row;
  emit dataChanged(index(i, 0), index(i, kListColumns - 1));
}

// A table has no child rows, so a valid parent must give 0.
int ControllerTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ControllerTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kListColumns;
}

QVariant ControllerTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const ControllerRow& row = rows_[static_cast<size_t>(index.row())];
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      switch (column) {
        case kSerialColumn:
          return row.serial;
        case kModelColumn:
          return row.model;
        case kWhereColumn:
          return row.where;
        case kVersionColumn:
          return row.version;
        case kStateColumn:
          // State "Upgrading: writing" with progress 42 reads "Upgrading: writing 42%". A progress
          // of 0 is shown too; only -1 leaves the number out.
          return row.progress >= 0 ? row.state + QStringLiteral(" %1%").arg(row.progress)
                                   : row.state;
        case kResultColumn:
          return row.result;
      }
      return {};
    case Qt::ToolTipRole:
      // A cell too narrow for its text shows it whole here, as the plain
      // text it is, whatever a controller sent.
      if (column == kResultColumn) {
        if (row.result.isEmpty()) return {};
        return PlainToolTip(row.reason.isEmpty() ? row.result
                                                 : row.result + QLatin1Char('\n') + row.reason);
      }
      if (column == kVersionColumn)
        return row.version.isEmpty() ? QVariant() : PlainToolTip(row.version);
      if (column == kStateColumn) return PlainToolTip(data(index, Qt::DisplayRole).toString());
      // The serial, model and address columns share the row's tip.
      return row.tip.isEmpty() ? QVariant() : PlainToolTip(row.tip);
    case Qt::DecorationRole:
      if (column == kSerialColumn && row.warning)
        return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
      return {};
    case kProgressRole:
      // The -1 is returned explicitly because an empty variant converts to 0, which
      // ProgressDelegate would draw as an empty bar.
      return column == kStateColumn ? row.progress : -1;
    default:
      return {};
  }
}

QVariant ControllerTableModel::headerData(int section, Qt::Orientation orientation,
                                          int role) const {
  // The order must match ListColumn, whose values index this array.
  static const char* const kHeaders[] = {"Serial Nr.", "Model", "IP / Port",
                                         "Version",    "State", "Last Result"};
  if (orientation != Qt::Horizontal || section < 0 || section >= kListColumns) return {};
  if (role == Qt::DisplayRole) return QString::fromLatin1(kHeaders[section]);
  if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

// --- sorting, painting, copying ----------------------------------------------

namespace {

// Runs of digits compare by value: 9 before 10, 127.0.0.9 before 127.0.0.10.
int NaturalCompare(const QString& a, const QString& b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype ei = i, ej = j;
      while (ei < a.size() && a[ei].isDigit()) ++ei;
      while (ej < b.size() && b[ej].isDigit()) ++ej;
      // The views point into a and b without copying. Leading zeros are dropped but one digit is
      // kept, so "007" equals "7" and "000" equals "0".
      QStringView da = QStringView(a).mid(i, ei - i), db = QStringView(b).mid(j, ej - j);
      while (da.size() > 1 && da[0] == u'0') da = da.mid(1);
      while (db.size() > 1 && db[0] == u'0') db = db.mid(1);
      // Without leading zeros the longer run is the larger number: "9" has one digit and "10" two.
      // Nothing is converted to an integer, so long serial numbers cannot overflow.
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db); c != 0) return c;
      i = ei;
      j = ej;
      continue;
    }
    const int c = QString::compare(a.mid(i, 1), b.mid(j, 1), Qt::CaseInsensitive);
    if (c != 0) return c;
    ++i;
    ++j;
  }
  // One text has run out with everything before it equal; the shorter sorts first, so "COM1" comes
  // before "COM1a".
  return (a.size() - i) < (b.size() - j) ? -1 : (a.size() - i) > (b.size() - j) ? 1 : 0;
}

}  // namespace

// The indexes belong to the source model, so row() is the controller's place there and not in the
// sorted view. The compared text is the display text, percentage included.
bool ControllerFilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const int c = NaturalCompare(left.data().toString(), right.data().toString());
  // Equal texts keep the controllers' own order.
  return c != 0 ? c < 0 : left.row() < right.row();
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const int progress = index.data(kProgressRole).toInt();
  if (progress < 0) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(1, 1, -1, -1);
  bar.minimum = 0;
  bar.maximum = 100;
  bar.progress = progress;
  bar.text = index.data().toString();
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  // Readable in a greyed list too (the list is disabled while its
  // controller is busy): the bar is drawn as in an enabled one.
  bar.state = option.state | QStyle::State_Horizontal | QStyle::State_Enabled;
  bar.palette = option.palette;
  bar.palette.setCurrentColorGroup(QPalette::Active);
  bar.fontMetrics = option.fontMetrics;
  // The view's own style is preferred to the application's, so the bar matches the list it sits
  // in.
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

QString SelectedRowsText(const QItemSelectionModel& selection) {
  const QAbstractItemModel* model = selection.model();
  QList<int> rows;
  for (const QModelIndex& index : selection.selectedRows()) rows << index.row();
  // The selection model promises no order, so the rows are sorted into the order of its model.
  std::sort(rows.begin(), rows.end());
  QStringList lines;
  QStringList header;
  for (int c = 0; c < model->columnCount(); ++c)
    header << model->headerData(c, Qt::Horizontal).toString();
  lines << header.join(QLatin1Char('\t'));
  for (int r : rows) {
    QStringList fields;
    for (int c = 0; c < model->columnCount(); ++c) {
      // A tab or line break inside a value would shift the columns.
      QString text = model->index(r, c).data().toString();
      text.replace(QLatin1Char('\t'), QLatin1Char(' '))
          .replace(QLatin1Char('\n'), QLatin1Char(' '));
      fields << text;
    }
    lines << fields.join(QLatin1Char('\t'));
  }
  // The last line ends with a break too. With no row selected, the text is just the header line.
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace ui
