// SPDX-License-Identifier: Apache-2.0
#include "ui/log_dlg.h"

#include <QFile>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScreen>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "support/app.h"
#include "support/format.h"
#include "support/printable.h"
#include "support/whole_file.h"
#include "ui/dialog_support.h"
#include "ui/settings.h"
#include "ui/ui_log_dlg.h"

// "/tmp/a.log" splits into folder "/tmp/" and file name "a.log"; a path without a slash leaves the
// folder empty.
LogDumpTarget LogDumpTargetFor(const std::string& chosenPath) {
  LogDumpTarget target;
  // The folder ends at the last separator: a folder whose own name holds the
  // file's name must not cut the path short.
  const size_t slash = chosenPath.find_last_of('/');
  if (slash == std::string::npos) {
    target.fileName = chosenPath;
  } else {
    target.folder = chosenPath.substr(0, slash + 1);
    target.fileName = chosenPath.substr(slash + 1);
  }
  // Only the exact proposed name with its ".log" suffix counts, so
  // "/tmp/JustPressSaveforDefault.log" yields an empty file name and the folder "/tmp/".
  if (target.fileName == std::string(CLogDlg::kProposedName) + ".log") target.fileName.clear();
  return target;
}

QString LogRowText(const std::string& entry) { return ui::ShownText(entry); }

CLogDlg::CLogDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CLogDlg>()) {
  ui_->setupUi(this);
  ui::PrepareLaidOutDialog(this);
  setSizeGripEnabled(false);
  connect(ui_->dumpLogButton, &QPushButton::clicked, this, &CLogDlg::OnDumpLog);
  connect(ui_->closeButton, &QPushButton::clicked, this, &CLogDlg::reject);

  logger_ = CBrixmondApp::GetLogger();
  QTreeWidget* list = ui_->logList;
  // Time, level and message line up only in a fixed-pitch face.
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(font().pointSizeF());
  list->setFont(fixed);
  if (logger_) {
    list->setColumnWidth(0, 800);
    const int n = logger_->GetCount();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
      const std::string* line = logger_->GetEntry(n - 1 - i);
      // Uniform rows stay cheap for 10000 lines: each entry on one line.
      rows.append(new QTreeWidgetItem(QStringList{LogRowText(line ? *line : std::string())}));
    }
    list->addTopLevelItems(rows);
  } else {
    list->setColumnCount(0);
    list->setHeaderHidden(true);
  }

  // Margins of half a button's height; the layout's natural size is the
  // least the window takes, and the list gets the rest.
  const int margin = ui_->dumpLogButton->sizeHint().height() / 2;
  layout()->setContentsMargins(margin, margin, margin, margin);
  layout()->setSpacing(margin);
  adjustSize();
  minimumSize_ = size();
  setMinimumSize(minimumSize_);
  const QSize remembered = ui::OpenSettings()->value(QStringLiteral("log/size")).toSize();
  if (remembered.isValid()) {
    QSize fit = remembered.expandedTo(minimumSize_);
    if (const QScreen* where = screen())
      fit = fit.boundedTo(where->availableGeometry().size()).expandedTo(minimumSize_);
    resize(fit);
  }
}

// QDialog sends accept and reject through done, so the size is saved whichever way the dialog is
// closed.
void CLogDlg::done(int result) {
  ui::OpenSettings()->setValue(QStringLiteral("log/size"), size());
  QDialog::done(result);
}

// Defined here because the header only forward-declares Ui::CLogDlg, and unique_ptr needs the
// complete type to delete it.
CLogDlg::~CLogDlg() = default;

void CLogDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The focused button; there is no default one.
    if (QPushButton* button = ui::FocusedButton(this)) button->click();
    // Enter is consumed even when no button has the focus; other keys, Escape among them, go on to
    // QDialog.
    return;
  }
  QDialog::keyPressEvent(event);
}

QString CLogDlg::DefaultFolder() {
  const std::string home = HomeFolder();
  return home.empty() ? QString() : QFile::decodeName(QByteArray::fromStdString(home + "/"));
}

void CLogDlg::OnDumpLog() {
  ui::FileDialogRequest request;
  request.parent = this;
  request.save = true;
  request.defaultSuffix = QStringLiteral("log");
  request.initialName = QString::fromLatin1(kProposedName);
  request.directory = DefaultFolder();
  request.filter = QStringLiteral("Log Files (*.log);;All Files (*)");
  const QString chosen = ui::DialogHooks().chooseFile(request);
  if (chosen.isEmpty()) return;
  LogDumpTarget target = LogDumpTargetFor(QFile::encodeName(chosen).toStdString());
  // The time-stamped name is made here, as the logger would, so the box can
  // name the file.
  if (target.fileName.empty()) {
    const platform::UtcTime t = platform::UtcNow();
    target.fileName = StrPrintf("Log_%04d%02d%02d%02d%02d%02d%03d.log", t.year, t.month, t.day,
                                t.hour, t.minute, t.second, t.millisecond);
  }
  const bool dumped = logger_ && logger_->DumpLog(target.fileName, target.folder);
  platform::ShowMessageBox(
      std::string(dumped ? "Successfully dumped log to file" : "Failed to dump log to file") +
      "\n" + target.folder + target.fileName);
}
