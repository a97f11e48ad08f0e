#include "tests/ui/ui_testkit.h"

#include <QDir>
#include <QPixmap>
#include <cstdio>
#include <fstream>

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
    if (request.chosenFilter) *request.chosenFilter = nextFilter;
    return nextFile;
  };
  hooks.openUrl = [this](const QUrl& url) {
    openedUrls.push_back(url.toString());
    return openUrlResult;
  };
  hooks.askYesNo = [this](QWidget*, const QString& text) {
    questions.push_back(text);
    return answer;
  };
}

ModalRecorder::~ModalRecorder() {
  platform::SetMessageBoxSink({});
  ui::ResetDialogHooks();
}

std::string WriteFirmware(const QTemporaryDir& dir, int lines) {
  const std::string path = dir.filePath("app.hex").toStdString();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < lines; ++i) {
    const unsigned address = static_cast<unsigned>(i * 16);
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    char buf[64];
    std::snprintf(buf, sizeof buf, ":10%04X00", address);
    out << buf;
    for (int b = 0; b < 16; ++b) {
      const unsigned v = static_cast<unsigned>((i + b) & 0xFF);
      std::snprintf(buf, sizeof buf, "%02X", v);
      out << buf;
      sum += v;
    }
    std::snprintf(buf, sizeof buf, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out << buf;
  }
  out << ":00000001FF\r\n";
  return path;
}

QString SaveScreenshot(QWidget* widget, const QString& name) {
  QString dir = qEnvironmentVariable("BRIXMOND_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(BRIXMOND_TEST_OUTPUT_DIR);
  QDir().mkpath(dir);
  const QString path = dir + "/" + name + ".png";
  widget->grab().save(path);
  return path;
}

}  // namespace uitest
