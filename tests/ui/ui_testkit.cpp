// SPDX-License-Identifier: Apache-2.0
#include "tests/ui/ui_testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <fstream>

#include "platform/message_box.h"

#if defined(BRIXMOND_TEST_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace uitest {

// Each hook holds this recorder's address, so the recorder has to stay where it is for as long as
// dialogs can run. A test may replace a single hook after construction, as one does with askLive
// to follow the text as it changes.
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
    // The filter is written only when the caller gave a place for it. Neither nextFilter nor
    // nextFile is cleared here, so a later request gets the same answer until the test changes
    // them.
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
  hooks.offerCopy = [this](QWidget*, const QString& text, const QString& copy) {
    // These texts join the plain message boxes in boxes, so a test that counts boxes counts both
    // kinds.
    boxes.push_back(text.toStdString());
    offeredCopies.push_back(copy);
  };
  // A dialog shown beside its window is driven as a modal one is, then
  // closed.
  hooks.showDialog = [this](QDialog& dialog) {
    ++dialogsRun;
    if (onDialog) {
      onDialog(dialog);
    } else {
      dialog.reject();
    }
  };
  hooks.askLive = [this](QWidget*, const std::function<QString()>& text) {
    const QString now = text();
    // An empty text means there is nothing left to ask: the answer is No and no question is
    // recorded.
    if (now.isEmpty()) return false;
    questions.push_back(now);
    return answer;
  };
}

ModalRecorder::~ModalRecorder() {
  platform::SetMessageBoxSink({});
  ui::ResetDialogHooks();
}

// Addresses are written as four hex digits with no extended address record, so lines must not
// exceed 4096: the last one then starts at FFF0.
std::string WriteFirmware(const QTemporaryDir& dir, int lines) {
  const std::string path = dir.filePath("app.hex").toStdString();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < lines; ++i) {
    const unsigned address = static_cast<unsigned>(i * 16);
    // The record checksum covers the length byte (16), both address bytes, the type (00, adding
    // nothing) and then the data bytes added below.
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

ScriptRun PlayScript(const std::vector<Step>& steps, int deadlineMs,
                     const std::function<void()>& program,
                     const std::function<std::string()>& describe) {
  constexpr int kPollMs = 20;
  ScriptRun run;
  size_t next = 0;
  bool acting = false;
  QTimer script;
  script.setInterval(kPollMs);
  QObject::connect(&script, &QTimer::timeout, [&] {
    // A step has been taken but its act has not started yet; taking another now would run them out
    // of order.
    if (acting) return;
    if (QMessageBox* box = Modal<QMessageBox>()) {
      const bool held = next > 0 && steps[next - 1].leavesBoxUp;
      // A box may stay if the previous step left it up or the next step is ready for it. ready()
      // is called again below before the step is taken, so it must bear repeated calls.
      const bool expected =
          held || (next < steps.size() && steps[next].ready() && Modal<QMessageBox>() == box);
      if (!expected) {
        run.unexpected.push_back(box->text().toStdString());
        // Pressing the first button ends the box's modal loop, so the program goes on; no step is
        // used up.
        box->buttons().front()->click();
        return;
      }
    }
    if (next >= steps.size() || !steps[next].ready()) return;
    const Step& step = steps[next++];
    run.done.push_back(step.name);
    acting = true;
    QTimer::singleShot(0, [&acting, &step] {
      // Cleared before act(), because act() may open a modal loop in which the next steps have to
      // be played.
      acting = false;
      step.act();
    });
  });
  script.start();

  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    ADD_FAILURE() << "stopped after " << (run.done.empty() ? "nothing" : run.done.back())
                  << "; up: " << (modal ? modal->metaObject()->className() : "nothing") << " "
                  << (modal ? modal->windowTitle().toStdString() : "") << "; "
                  << (describe ? describe() : std::string());
    script.stop();
    // Repeats, since closing one modal window may uncover or lead to another. As a child of
    // deadline it goes when this function returns.
    QTimer* closer = new QTimer(&deadline);
    QObject::connect(closer, &QTimer::timeout, [] {
      QWidget* up = QApplication::activeModalWidget();
      // A QMessageBox is a QDialog too, so it is tested first and ends through one of its own
      // buttons.
      if (auto* box = qobject_cast<QMessageBox*>(up)) {
        box->buttons().front()->click();
      } else if (auto* dialog = qobject_cast<QDialog*>(up)) {
        dialog->done(QDialog::Accepted);
      }
    });
    closer->start(50);
  });
  // Both timers must be running before program(), which blocks and whose event loops fire them.
  deadline.start(deadlineMs);
  program();
  return run;
}

void CloseFromTitleBar(QWidget* window) {
#if defined(BRIXMOND_TEST_XCB)
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 && QGuiApplication::platformName() == QLatin1String("xcb")) {
    // What a title bar's X asks of the window manager, which then sends
    // the window its close request: Qt checks modality on that path.
    xcb_connection_t* connection = x11->connection();
    const char name[] = "_NET_CLOSE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    if (atom) {
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = static_cast<xcb_window_t>(window->winId());
      event.type = atom->atom;
      event.data.data32[0] = XCB_CURRENT_TIME;
      event.data.data32[1] = 2;  // from the user's own tools
      // The caller owns an xcb reply; its atom has already been copied into the event.
      std::free(atom);
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
      xcb_send_event(connection, 0, root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&event));
      // xcb buffers requests, so without the flush the message could stay unsent. The window
      // closes later, when the event loop handles the close request.
      xcb_flush(connection);
      return;
    }
  }
#endif
  window->close();
}

QMessageBox* BoxSaying(const QString& text) {
  QMessageBox* box = Modal<QMessageBox>();
  // The whole first line must match: a box "Failed\nFile: a" is found by "Failed", not by "Fail".
  return box && box->text().section(QLatin1Char('\n'), 0, 0) == text ? box : nullptr;
}

void SaveScreen(const QString& name) {
  QString dir = qEnvironmentVariable("BRIXMOND_SCREENSHOT_DIR");
  // Offscreen there is no screen to see, only the windows.
  if (dir.isEmpty() && QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  if (dir.isEmpty()) dir = QStringLiteral(BRIXMOND_TEST_OUTPUT_DIR);
  QDir().mkpath(dir);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  // Window 0 stands for the whole screen, so window frames and overlapping windows are in the
  // picture.
  screen->grabWindow(0).save(dir + "/" + name + ".png");
}

}  // namespace uitest
