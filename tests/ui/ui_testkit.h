// Helpers for the dialog tests: message boxes and modal steps recorded
// instead of shown, and screenshots under the build folder.
#pragma once

#include <QAbstractItemView>
#include <QDialog>
#include <QIcon>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/dialog_support.h"

namespace uitest {

// Installs recorders for message boxes and the modal hooks; restores the
// defaults when it goes.
class ModalRecorder {
 public:
  ModalRecorder();
  ~ModalRecorder();
  std::vector<std::string> boxes;
  std::vector<ui::FileDialogRequest> fileRequests;
  std::vector<QString> openedUrls;
  // What the next file dialog returns ("" = cancelled).
  QString nextFile;
  // The name filter the next file dialog reports as chosen.
  QString nextFilter;
  bool openUrlResult = true;
  // Questions asked, and the answer each gets (true = Yes).
  std::vector<QString> questions;
  bool answer = false;
  // Drives a dialog that a handler runs modally; returns its result code.
  // Default: reject at once.
  std::function<int(QDialog&)> onDialog;
  int dialogsRun = 0;
};

// An Intel HEX file of n 16-byte data lines from address 0, app.hex in dir;
// returns its path.
std::string WriteFirmware(const QTemporaryDir& dir, int lines);

// One cell of a list view as the view shows it (sorted, filtered).
struct Cell {
  QModelIndex index;
  QString text() const { return index.data().toString(); }
  QString toolTip() const { return index.data(Qt::ToolTipRole).toString(); }
  QIcon icon() const { return index.data(Qt::DecorationRole).value<QIcon>(); }
  const Cell* operator->() const { return this; }
};
inline Cell CellOf(QAbstractItemView* view, int row, int column) {
  return Cell{view->model()->index(row, column)};
}

// Writes the widget's picture to <build>/ui-screenshots/<name>.png, or to
// $BRIXMOND_SCREENSHOT_DIR when that is set.
QString SaveScreenshot(QWidget* widget, const QString& name);

}  // namespace uitest

// Readable QString values in test failures.
#include <ostream>
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
