// SPDX-License-Identifier: Apache-2.0
// brixmond-bench-desktop: the main dialog with 50,000 listed controllers
// (discovery replies sent on loopback, each with a serial number and an
// address of its own, from one forging source, so every row carries a
// warning and a tooltip). Prints how long a refresh takes that touches
// every row (what each refresh did before only changed rows were touched)
// and one in which no row changed, and the longest stall of the running
// Qt loop over several refreshes, seen by a 5 ms timer probe.
// Loopback only: it refuses to run where another interface is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "network/fully_functional_nw.h"
#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"
#include "platform/serial_port.h"
#include "support/app.h"
#include "ui/brixmond_dlg.h"
#include "ui/controller_table.h"
#include "ui/qt_event_loop.h"
#include "ui/ui_brixmond_dlg.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLogLines = 10000;
constexpr int kBatch = 500;       // replies per 5 ms, so the kernel drops none
constexpr int kProbeMs = 5;       // the probe's interval
constexpr int kMeasureMs = 5000;  // five refreshes of the list
constexpr int kGiveUpMs = 60000;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 50000;
  CLI::App app("The main dialog's refresh with a long list.", "brixmond-bench-desktop");
  app.add_option("--rows", rows, "controllers listed (default 50000)")->check(CLI::Range(1, 65536));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // a usage error is 2, as everywhere here
  }
  if (!platform::OnlyLoopbackUp()) {
    std::fprintf(stderr,
                 "brixmond-bench-desktop: another interface is up; run it in a namespace with "
                 "loopback only (see README)\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  platform::QtEventLoop loop;
  platform::SetLoop(&loop);
  platform::SetMessageBoxSink([](const std::string&) {});
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  platform::DisableSerialPorts();
  CBrixmondApp::SetLogger(std::make_unique<CLogger>(kLogLines));
  auto dialog = std::make_unique<CBrixmondDlg>();
  dialog->OnInitDialog();
  dialog->show();
  CFullyFunctionalNW* nw = dialog->getNetwork();

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.66", &me.sin_addr);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(CControllerNW::kControlPort);
  inet_pton(AF_INET, "127.0.0.1", &host.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    std::perror("brixmond-bench-desktop: forging socket");
    return 1;
  }
  int sent = 0;
  QTimer feeder;
  QObject::connect(&feeder, &QTimer::timeout, [&] {
    for (int k = 0; k < kBatch && sent < rows; ++k, ++sent) {
      char reply[64];
      const int len = std::snprintf(reply, sizeof reply, "X,VNT-C400,R%06d,FW-1.2.3,7F%02X%02X%02X",
                                    sent, 1 + (sent >> 16) % 254, (sent >> 8) & 0xFF, sent & 0xFF);
      sendto(fd, reply, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&host),
             sizeof host);
    }
  });
  feeder.start(5);
  const auto fill = Clock::now();
  while (nw->getControllerCount() < rows && MsSince(fill) < kGiveUpMs)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  feeder.stop();
  // Let the dialog's own refreshes show the whole list.
  for (auto t0 = Clock::now(); MsSince(t0) < 2500;)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  QTableView* list = dialog->controls().controllerList;
  std::printf("%d controllers listed, %d rows shown (%d replies lost, %d left out)\n",
              nw->getControllerCount(), list->model()->rowCount(),
              static_cast<int>(nw->getRepliesDropped()), static_cast<int>(nw->getRepliesLeftOut()));

  // Side by side: a refresh that touches every row, one that touches none.
  dialog->listModel().SetRows({});
  auto t0 = Clock::now();
  dialog->RefreshListView();
  const double every = MsSince(t0);
  QApplication::processEvents();
  t0 = Clock::now();
  dialog->RefreshListView();
  const double none = MsSince(t0);
  std::printf("refresh touching all %d rows: %.1f ms; refresh with no row changed: %.1f ms\n",
              list->model()->rowCount(), every, none);

  // The running loop, refreshing once a second: the longest gap the probe
  // sees beyond its own interval.
  double longest = 0;
  int ticks = 0;
  auto last = Clock::now();
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    longest = std::max(longest, MsSince(last) - kProbeMs);
    last = Clock::now();
    ++ticks;
  });
  probe.start(kProbeMs);
  last = Clock::now();
  for (auto m0 = Clock::now(); MsSince(m0) < kMeasureMs;)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  probe.stop();
  std::printf(
      "longest stall of the loop over %d ms of refreshes with %d rows: %.1f ms (%d probe ticks)\n",
      kMeasureMs, list->model()->rowCount(), longest, ticks);

  close(fd);
  dialog.reset();
  CBrixmondApp::SetLogger(nullptr);
  platform::SetMessageBoxSink({});
  platform::SetLoop(nullptr);
  return 0;
}
