// SPDX-License-Identifier: Apache-2.0
#include "ui/brixmond_qt_app.h"

#include <cstdio>

#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "support/app.h"
#include "ui/brixmond_dlg.h"
#include "ui/dialog_support.h"
#include "ui/qt_event_loop.h"

namespace {
constexpr int kLogCapacity = 10000;
constexpr const char* kDemoAddresses[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
}  // namespace

CBrixmondQtApp::CBrixmondQtApp() = default;

CBrixmondQtApp::~CBrixmondQtApp() = default;

bool CBrixmondQtApp::StartDemo(ui::Options& options, std::string& error) {
  simulator_ = std::make_unique<sim::Simulator>();
  if (!simulator_->Start(&error)) return false;
  for (const char* address : kDemoAddresses) {
    if (!simulator_->AddEthernet(address, {}, &error)) return false;
  }
  sim::EmulatedController* serial = simulator_->AddSerial({}, &error);
  if (!serial) return false;
  // Takes the lowest free COM number, so entries already in the map stay: with 1 and 2 taken, the
  // demo port becomes 3.
  int number = 1;
  while (options.comMap.count(number)) ++number;
  options.comMap[number] = serial->slavePath();
  options.localAddresses = {"127.0.0.1"};
  return true;
}

int CBrixmondQtApp::Run(ui::Options options) {
  // Lives on this stack frame, so both ways out must clear the registered pointer.
  platform::QtEventLoop loop;
  platform::SetLoop(&loop);
  ui::InstallMessageBoxSink();
  ui::UseDialogFontEverywhere();

  if (options.demo) {
    std::string error;
    if (!StartDemo(options, error)) {
      std::fprintf(stderr, "brixmond: cannot start the demo controllers: %s\n", error.c_str());
      simulator_.reset();
      platform::SetLoop(nullptr);
      return 1;
    }
  }
  if (!options.localAddresses.empty()) platform::SetLocalIPv4Addresses(options.localAddresses);
  if (!options.comMap.empty()) platform::SetComMap(options.comMap);

  CBrixmondApp::SetLogger(std::make_unique<CLogger>(kLogCapacity));
  auto dialog = std::make_unique<CBrixmondDlg>();
  dialog->OnInitDialog();
  dialog->exec();
  // The log goes first, so the teardown of the network writes nothing.
  CBrixmondApp::SetLogger(nullptr);
  // The dialog owns the network, so it goes while the loop and the simulator still exist.
  dialog.reset();

  simulator_.reset();
  platform::SetMessageBoxSink({});
  platform::SetLoop(nullptr);
  return 0;
}
