#include "ui/log_dlg.h"

#include <QFile>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScreen>

#include "platform/message_box.h"
#include "support/app.h"
#include "support/printable.h"
#include "support/whole_file.h"
#include "ui/dialog_support.h"
#include "ui/settings.h"
#include "ui/ui_log_dlg.h"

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
  if (target.fileName == std::string(CLogDlg::kProposedName) + ".log") target.fileName.clear();
  return target;
}

QString LogRowText(const std::string& entry) { return ui::ShownText(entry); }

CLogDlg::CLogDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CLogDlg>()) {
  ui_->setupUi(this);
  ui::PrepareDialog(this);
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

  initialised_ = true;
  minimumSize_ = size();
  button_ = ui_->dumpLogButton->size();
  margin_ = button_.height() / 2;
  setMinimumSize(minimumSize_);
  LayOut();
  const QSize remembered = ui::OpenSettings()->value(QStringLiteral("log/size")).toSize();
  if (remembered.isValid()) {
    QSize fit = remembered.expandedTo(minimumSize_);
    if (const QScreen* where = screen())
      fit = fit.boundedTo(where->availableGeometry().size()).expandedTo(minimumSize_);
    resize(fit);
  }
}

void CLogDlg::done(int result) {
  ui::OpenSettings()->setValue(QStringLiteral("log/size"), size());
  QDialog::done(result);
}

CLogDlg::~CLogDlg() = default;

void CLogDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (initialised_) LayOut();
}

void CLogDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The focused button; there is no default one.
    if (QPushButton* button = ui::FocusedButton(this)) button->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CLogDlg::LayOut() {
  const int w = width(), h = height(), m = margin_;
  const int bw = button_.width(), bh = button_.height();
  ui::SetOuterGeometry(ui_->logList, QRect(m, m, w - 2 * m, h - 3 * m - bh));
  ui_->dumpLogButton->setGeometry(m, h - m - bh, bw, bh);
  ui_->closeButton->setGeometry(w - m - bw, h - m - bh, bw, bh);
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
  const LogDumpTarget target = LogDumpTargetFor(QFile::encodeName(chosen).toStdString());
  const bool dumped = logger_ && logger_->DumpLog(target.fileName, target.folder);
  // The box names the file, or the folder where a time-stamped one went.
  const std::string where = target.folder + target.fileName;
  platform::ShowMessageBox(
      std::string(dumped ? "Successfully dumped log to file" : "Failed to dump log to file") +
      "\n" + (target.fileName.empty() ? "Folder: " : "") + where);
}
