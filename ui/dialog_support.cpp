#include "ui/dialog_support.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/message_box.h"

// Resources of a static library are registered by hand.
static void InitResources() { Q_INIT_RESOURCE(brixmond); }

namespace ui {

const char* const kWholeNumberPrompt = "Please enter a whole number.";
const char* const kNotNegativePrompt = "Please enter a whole number from 0 to 2147483647.";

QIcon AppIcon() {
  InitResources();
  QIcon icon;
  for (int size : {16, 32, 48, 128})
    icon.addFile(QStringLiteral(":/brixmond/icon-%1.png").arg(size));
  return icon;
}

void PrepareDialog(QDialog* dialog) {
  InitResources();
  dialog->setWindowIcon(AppIcon());
  // The templates were laid out for a narrow 8 pt face: prefer one with the
  // same widths, else a condensed cut of the desktop's own.
  QFont font = dialog->font();
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("Helvetica"), font.family()});
  font.setPointSize(8);
  if (!QFontInfo(font).family().startsWith(QStringLiteral("Liberation")) &&
      QFontInfo(font).family() != QStringLiteral("Arial")) {
    font.setStretch(QFont::SemiCondensed);
  }
  dialog->setFont(font);
  // A caption a little wider than its box in this face still shows whole.
  for (QLabel* label : dialog->findChildren<QLabel*>()) {
    if (label->wordWrap() || !label->pixmap().isNull() || label->text().isEmpty()) continue;
    const int wanted = label->sizeHint().width();
    if (wanted > label->width()) label->resize(wanted, label->height());
  }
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

QPushButton* FocusedButton(QWidget* window) {
  // The window's own focus child: a key event reaches the window only
  // through it.
  auto* button = qobject_cast<QPushButton*>(window->focusWidget());
  if (!button || !button->isEnabled() || !button->isVisible()) return nullptr;
  return button;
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

bool AskYesNo(QWidget* parent, const QString& text) {
  QMessageBox box(parent);
  box.setWindowTitle(QStringLiteral("Brixmond"));
  box.setIcon(QMessageBox::Warning);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.setWindowIcon(AppIcon());
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

Hooks& DialogHooks() {
  static Hooks hooks{ExecDialog, ChooseFile, OpenUrl, AskYesNo};
  return hooks;
}

void ResetDialogHooks() { DialogHooks() = Hooks{ExecDialog, ChooseFile, OpenUrl, AskYesNo}; }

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
