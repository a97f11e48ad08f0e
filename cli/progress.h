// SPDX-License-Identifier: Apache-2.0
// Progress of upgrades and IP changes on stderr: on a terminal a bar per
// controller redrawn in place, or, for a fleet, a line per controller in its
// upgrade and a line of counts; one line per step otherwise.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "controller/controller_step.h"

namespace cli {

// One reading of a controller's status, as the network reports it.
struct StatusSample {
  std::string main, sub, progress;
  int32_t mainState = -1, subState = -1;  // the record's, which name the step
  int32_t percent = 0;
  // Data bytes sent and the file's data bytes (not its text), when known:
  // the rate and the time left count what the controller gets.
  uint64_t bytes = 0, total = 0;
};

class Progress {
 public:
  enum class Style {
    kTerminal,    // bars drawn in place
    kStepLines,   // a line per step, plain words
    kStateLines,  // beside --json: the same lines as kStepLines
    kQuiet,       // --quiet: nothing
  };
  // bars: show the data phase's bar (upgrade); without it a step and its
  // time (IP change). columns and lines: the terminal's size, 0 if unknown.
  Progress(std::ostream& err, Style style, const std::vector<std::string>& names, bool bars,
           int columns = 0, int lines = 0);
  // Terminal bars are redrawn at most every 100 ms, and at once when every
  // row has finished; Tick draws what is still waiting for its turn.
  void Update(size_t row, const StatusSample& status, uint32_t nowMs);
  // The row's outcome; the bar is full on success.
  void Finish(size_t row, bool ok, uint32_t nowMs);
  void Tick(uint32_t nowMs);

 private:
  struct Row {
    std::string step = "waiting";
    std::string failedIn;               // the last step of the work itself
    std::string shownStep = "waiting";  // the step the last frame showed
    int32_t percent = 0;                // of the data phase
    int lastTenth = -1;
    uint32_t stepStartMs = 0, writeStartMs = 0;
    uint64_t writeStartBytes = 0, bytes = 0, total = 0;
    bool wrote = false, started = false, finished = false, ok = false;
    ControllerStepTracker steps;
    bool Writing() const { return step == "writing"; }
    std::string ending;
  };
  std::string Line(const Row& row, size_t index, uint32_t nowMs) const;
  std::string Counts(uint32_t nowMs) const;
  std::vector<std::string> FleetLines(uint32_t nowMs) const;
  void Redraw(uint32_t nowMs, bool force);
  void ShowStepBeforeItEnds(const Row& row, bool ending, uint32_t nowMs);

  std::ostream& err_;
  Style style_;
  bool bars_;
  int columns_;
  int lines_;
  bool fleet_;  // too many rows to draw one by one
  std::vector<std::string> names_;
  size_t nameWidth_ = 0;  // of the longest name
  std::vector<Row> rows_;
  std::vector<std::string> drawnLines_;
  bool drawn_ = false;
  bool pending_ = false;  // something changed since the last frame
  size_t finished_ = 0, failed_ = 0;
  std::vector<std::string> above_;  // lines to print once, above the frame
  bool clockStarted_ = false;
  uint32_t startMs_ = 0, lastDrawMs_ = 0;
};

}  // namespace cli
