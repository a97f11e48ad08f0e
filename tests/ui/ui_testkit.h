// Helpers for the dialog tests: message boxes and modal steps recorded
// instead of shown, and screenshots under the build folder.
#pragma once

#include <QDialog>
#include <QString>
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
  bool openUrlResult = true;
  // Drives a dialog that a handler runs modally; returns its result code.
  // Default: reject at once.
  std::function<int(QDialog&)> onDialog;
  int dialogsRun = 0;
};

// Writes the widget's picture to <build>/ui-screenshots/<name>.png.
QString SaveScreenshot(QWidget* widget, const QString& name);

}  // namespace uitest

// Readable QString values in test failures.
#include <ostream>
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
