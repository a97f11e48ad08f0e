#include "tests/ui/ui_testkit.h"

#include <QDir>
#include <QPixmap>

#include "platform/message_box.h"

namespace uitest {

ModalRecorder::ModalRecorder() {
  platform::SetMessageBoxSink([this](const std::string& text) { boxes.push_back(text); });
  ui::Hooks& hooks = ui::DialogHooks();
  hooks.execDialog = [this](QDialog& dialog) {
    ++dialogsRun;
    if (onDialog) return onDialog(dialog);
    dialog.reject();
    return dialog.result();
  };
  hooks.chooseFile = [this](const ui::FileDialogRequest& request) {
    fileRequests.push_back(request);
    return nextFile;
  };
  hooks.openUrl = [this](const QUrl& url) {
    openedUrls.push_back(url.toString());
    return openUrlResult;
  };
}

ModalRecorder::~ModalRecorder() {
  platform::SetMessageBoxSink({});
  ui::ResetDialogHooks();
}

QString SaveScreenshot(QWidget* widget, const QString& name) {
  const QString dir = QStringLiteral(BRIXMOND_TEST_OUTPUT_DIR);
  QDir().mkpath(dir);
  const QString path = dir + "/" + name + ".png";
  widget->grab().save(path);
  return path;
}

}  // namespace uitest
