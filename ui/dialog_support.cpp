#include "ui/dialog_support.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/message_box.h"

namespace ui {

const char* const kWholeNumberPrompt = "Please enter a whole number.";

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 128})
    icon.addFile(QStringLiteral(":/brixmond/icon-%1.png").arg(size));
  return icon;
}

void PrepareDialog(QDialog* dialog) {
  dialog->setWindowIcon(AppIcon());
  // The templates are in 96 dpi pixels; follow a denser screen.
  const double scale = dialog->logicalDpiX() / 96.0;
  if (scale > 1.01) {
    auto scaled = [scale](const QRect& r) {
      return QRect(qRound(r.x() * scale), qRound(r.y() * scale), qRound(r.width() * scale),
                   qRound(r.height() * scale));
    };
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      child->setGeometry(scaled(child->geometry()));
    }
    dialog->resize(scaled(QRect(QPoint(), dialog->size())).size());
  }
}

QString FromWire(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToWire(const QString& text) { return text.toLatin1().toStdString(); }

void SetLiteralButtonText(QPushButton* button, const QString& text) {
  QString escaped = text;
  escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
  button->setText(escaped);
}

bool ParseWholeNumber(const QString& text, int32_t& value) {
  const QByteArray bytes = text.trimmed().toLatin1();
  if (bytes.isEmpty()) return false;
  const char* begin = bytes.constData();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0') return false;
  if (!(bytes[0] == '-' || bytes[0] == '+' || (bytes[0] >= '0' && bytes[0] <= '9'))) return false;
  if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

namespace {

int ExecDialog(QDialog& dialog) { return dialog.exec(); }

QString ChooseFile(const FileDialogRequest& request) {
  QFileDialog dialog(request.parent, request.title, request.directory, request.filter);
  dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!request.defaultSuffix.isEmpty()) dialog.setDefaultSuffix(request.defaultSuffix);
  if (!request.initialName.isEmpty()) dialog.selectFile(request.initialName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().first();
}

bool OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace

Hooks& DialogHooks() {
  static Hooks hooks{ExecDialog, ChooseFile, OpenUrl};
  return hooks;
}

void ResetDialogHooks() { DialogHooks() = Hooks{ExecDialog, ChooseFile, OpenUrl}; }

void InstallMessageBoxSink() {
  platform::SetMessageBoxSink([](const std::string& text) {
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent) parent = QApplication::activeWindow();
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Brixmond"));
    box.setTextFormat(Qt::PlainText);
    box.setText(FromWire(text));
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowIcon(AppIcon());
    box.exec();
  });
}

}  // namespace ui
