// SPDX-License-Identifier: Apache-2.0
// The desktop application's start-up: the Qt loop as the core's loop, the
// message boxes, the log, the optional demo controllers, and the main
// dialog run modally until the user closes it.
#pragma once

#include <memory>
#include <string>

#include "ui/options.h"

namespace sim {
class Simulator;
}

class CBrixmondQtApp {
 public:
  CBrixmondQtApp();
  ~CBrixmondQtApp();

  // Runs the application; returns the process exit code. Needs a
  // QApplication.
  int Run(ui::Options options);
  // The demo's controllers while it runs (tests give them faults).
  sim::Simulator* demoSimulator() const { return simulator_.get(); }

 private:
  // Starts the simulated controllers and points the host at them.
  bool StartDemo(ui::Options& options, std::string& error);

  std::unique_ptr<sim::Simulator> simulator_;
};
