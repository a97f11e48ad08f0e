// SPDX-License-Identifier: Apache-2.0
// The log viewer: a snapshot of the application log, newest line first,
// and a dump of the whole log to a text file.
#pragma once

#include <QDialog>
#include <QSize>
#include <QString>
#include <memory>
#include <string>

class CLogger;

namespace Ui {
class CLogDlg;
}

// Where a dump goes, from the path the save dialog returned: the file name
// with its extension and the folder before it (with its closing slash). The
// name the dialog proposes stands for "make a time-stamped name".
struct LogDumpTarget {
  std::string fileName;
  std::string folder;
};
LogDumpTarget LogDumpTargetFor(const std::string& chosenPath);

// A log entry as one row: line breaks and other control characters shown
// as escapes ("\r", "\n", "\t", "\x1B").
QString LogRowText(const std::string& entry);

class CLogDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kProposedName = "JustPressSaveforDefault";
  // The user's own home folder with a trailing '/': a shared folder would let
  // others read the commands sent, or place a link where the dump goes.
  static QString DefaultFolder();

  explicit CLogDlg(QWidget* parent = nullptr);
  ~CLogDlg() override;

  Ui::CLogDlg& controls() { return *ui_; }
  QSize minimumWindowSize() const { return minimumSize_; }

  void OnDumpLog();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void done(int result) override;

 private:
  std::unique_ptr<Ui::CLogDlg> ui_;
  CLogger* logger_ = nullptr;
  QSize minimumSize_;
};
