// SPDX-License-Identifier: Apache-2.0
// Helpers for the dialog tests: message boxes and modal steps recorded
// instead of shown, and screenshots under the build folder.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QMessageBox>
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
  // What boxes with a copy button offered to copy.
  std::vector<QString> offeredCopies;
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

// A user played from a timer inside whatever modal loop is up: each step
// waits until ready() holds, then act() runs from the loop on its own, so
// an act that opens a modal loop does not hold up the script.
struct Step {
  const char* name;
  std::function<bool()> ready;
  std::function<void()> act;
  // The box this step left up waits for the next step, which is ready
  // only once something changed in it.
  bool leavesBoxUp = false;
};
struct ScriptRun {
  std::vector<std::string> done;        // names of the steps taken
  std::vector<std::string> unexpected;  // texts of boxes no step waited for, closed
};
// Runs program() (which returns once its last window closes) with the
// steps played. Past the deadline every modal window is closed, so the
// program ends; the failure names the last step and what describe() says.
ScriptRun PlayScript(const std::vector<Step>& steps, int deadlineMs,
                     const std::function<void()>& program,
                     const std::function<std::string()>& describe = {});
// The modal window up now, if it is a T.
template <typename T>
T* Modal() {
  return qobject_cast<T*>(QApplication::activeModalWidget());
}
// The window of type T shown now beside the others (not modal), if any.
template <typename T>
T* Window() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
  return nullptr;
}
// Asks the window manager to close the window, as its title bar's X does
// (under X11; elsewhere the window is closed as Qt would).
void CloseFromTitleBar(QWidget* window);
// The message box up now whose first line is this text, if any (the
// lines after it name the controller or file).
QMessageBox* BoxSaying(const QString& text);
// The screen as the user sees it, to <build>/ui-screenshots/<name>.png or
// $BRIXMOND_SCREENSHOT_DIR, when that is set or on a real X server.
void SaveScreen(const QString& name);

// Writes the widget's picture to <build>/ui-screenshots/<name>.png, or to
// $BRIXMOND_SCREENSHOT_DIR when that is set.
QString SaveScreenshot(QWidget* widget, const QString& name);

}  // namespace uitest

// Readable QString values in test failures.
#include <ostream>
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
