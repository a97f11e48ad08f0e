// SPDX-License-Identifier: Apache-2.0
// The controller list's rows: what each controller is doing now and how
// its last operation ended, read from the network once a refresh, and the
// model the list view shows them through (sortable, filterable).
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStyledItemDelegate>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "controller/controller_step.h"

class CFullyFunctionalNW;
class QItemSelectionModel;

namespace ui {

enum ListColumn : int {
  kSerialColumn,
  kModelColumn,
  kWhereColumn,
  kVersionColumn,
  kStateColumn,
  kResultColumn,
  kListColumns
};

// Progress in percent of the state column's operation, -1 when it has none.
constexpr int kProgressRole = Qt::UserRole + 1;

struct ControllerRow {
  QString serial;
  QString model;
  QString where;    // "ADDRESS - PROTOCOL" or the COM port
  QString version;  // what the controller said of itself when found
  QString tip;      // serial device and address warnings, one a line
  bool warning = false;
  QString state;  // "Idle", "Upgrading: writing", "Changing IP", "Sending"
  int progress = -1;
  QString result;  // how the last operation ended, "" before any
  QString reason;  // why it failed, as the result's tooltip

  bool operator==(const ControllerRow&) const = default;
};

// Reads the rows from the network. Remembers, by serial number, what each
// controller was doing at the previous read, so the end of an upgrade or IP
// change shows as its result even when no dialog waits for it.
class ControllerActivity {
 public:
  std::vector<ControllerRow> Read(CFullyFunctionalNW& network);
  ControllerRow ReadRow(CFullyFunctionalNW& network, int32_t index);

  // Results the dialog learns itself: a refused request, a command sent,
  // a rollout's outcome.
  void NoteResult(const std::string& serial, const QString& result, const QString& reason = {});

 private:
  struct Memory {
    bool upgrading = false;
    bool changingIP = false;
    bool sending = false;
    ControllerStepTracker steps;  // of the running upgrade
    QString step;                 // its last step word
    QString result;
    QString reason;
  };
  std::map<std::string, Memory> memory_;
};

class ControllerTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;

  // Row i shows controller i; only rows that changed are signalled.
  void SetRows(const std::vector<ControllerRow>& rows);
  // As many rows as controllers, new ones empty until set.
  void Resize(int count);
  void SetRow(int i, const ControllerRow& row);
  const std::vector<ControllerRow>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<ControllerRow> rows_;
};

// Rows whose texts hold the filter text anywhere (case ignored); sorting by
// any column, serial numbers and addresses in numeric order.
class ControllerFilterModel : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// The state column with a progress bar behind its text while an upgrade
// loads.
class ProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

// The selected rows as text: one line each in view order, columns
// separated by tabs, a header line first.
QString SelectedRowsText(const QItemSelectionModel& selection);

}  // namespace ui
