// SPDX-License-Identifier: Apache-2.0
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

#include "support/printable.h"

namespace cli {

namespace {

constexpr int kBarWidth = 30;
constexpr uint32_t kRedrawMs = 100;
// A fleet's frame is larger and changes all the time: fewer frames keep a
// long rollout's output small.
constexpr uint32_t kFleetRedrawMs = 500;
// Up to this many rows are drawn one by one where they fit.
constexpr size_t kRowsDrawnOneByOne = 8;
// The height assumed for a terminal that does not say.
constexpr int kDefaultLines = 24;

// Units are powers of 1024: 1536 gives "1.5 KiB/s".
std::string Rate(double bytesPerSecond) {
  char buf[32];
  if (bytesPerSecond >= 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytesPerSecond / (1024 * 1024));
  else if (bytesPerSecond >= 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB/s", bytesPerSecond / 1024);
  else
    std::snprintf(buf, sizeof buf, "%.0f B/s", bytesPerSecond);
  return buf;
}

// Hours appear only from 3600 s on: 65 gives "1:05", 3725 gives "1:02:05".
std::string Duration(uint64_t seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  return buf;
}

// "failed while erasing": the step a failure happened in, as a phrase.
std::string FailedIn(const std::string& step) {
  if (step.empty() || step == "waiting") return "failed";
  if (step == "boot loader") return "failed in the boot loader";
  if (step == "verifying checksum") return "failed while verifying the checksum";
  if (step == "marking valid") return "failed while marking the application valid";
  return "failed while " + step;
}

}  // namespace

Progress::Progress(std::ostream& err, Style style, const std::vector<std::string>& names, bool bars,
                   int columns, int lines)
    : err_(err),
      style_(style),
      bars_(bars),
      columns_(columns),
      lines_(lines > 0 ? lines : kDefaultLines),
      fleet_(names.size() > kRowsDrawnOneByOne ||
             names.size() + 1 >= static_cast<size_t>(lines > 0 ? lines : kDefaultLines)),
      names_(names),
      rows_(names.size()) {
  // The names came from the network: a terminal must show them, not obey them.
  for (auto& n : names_) n = PrintableText(n);
  for (const auto& n : names_) nameWidth_ = std::max(nameWidth_, n.size());
}

void Progress::Update(size_t index, const StatusSample& status, uint32_t nowMs) {
  Row& row = rows_[index];
  if (row.finished) return;
  if (!clockStarted_) {
    clockStarted_ = true;
    startMs_ = nowMs;
  }
  if (!row.started) {
    row.started = true;
    row.stepStartMs = nowMs;
  }
  const std::string word(row.steps.Step(status.mainState, status.subState));
  bool newStep = !word.empty() && word != row.step;
  ShowStepBeforeItEnds(row, newStep, nowMs);
  if (newStep) {
    if (row.Writing()) row.wrote = true;
    // Marking valid and starting without a load restore the application
    // after a refusal: the failure belongs to the step before.
    if ((word != "marking valid" && word != "starting") || row.wrote) row.failedIn = word;
    row.step = word;
    row.stepStartMs = nowMs;
    if (row.Writing()) row.writeStartMs = nowMs;
  }
  if (!status.progress.empty()) {
    const uint64_t done = status.bytes, total = status.total;
    if (row.Writing() && row.bytes == 0 && done > 0 && row.writeStartBytes == 0) {
      // The rate counts from the first batch acknowledged.
      row.writeStartMs = nowMs;
      row.writeStartBytes = done;
    }
    row.bytes = done;
    row.total = total;
  }
  // The controller's figures go back to 0 once the data phase ends; the
  // bar keeps what was written.
  if (row.Writing())
    row.percent = std::clamp(status.percent, 0, 100);
  else if (row.wrote)
    row.percent = 100;

  // Each line is one write: the stream may be unbuffered.
  switch (style_) {
    case Style::kTerminal:
      pending_ = true;
      Redraw(nowMs, false);
      break;
    case Style::kQuiet:
      break;
    case Style::kStepLines:
    case Style::kStateLines: {
      int tenth = row.Writing() ? row.percent / 10 : -1;
      if (newStep || (row.Writing() && tenth != row.lastTenth && row.percent > 0)) {
        std::string line = names_[index] + ": " + row.step;
        if (row.Writing() && row.percent > 0) line += " " + std::to_string(row.percent) + "%";
        err_ << line + "\n";
      }
      row.lastTenth = tenth;
      break;
    }
  }
}

// Frames come at a bounded rate, yet every step of a row is seen: a step
// that would end unseen forces a frame first (one frame shows them all).
void Progress::ShowStepBeforeItEnds(const Row& row, bool ending, uint32_t nowMs) {
  // A row still "waiting" forces nothing, and before the first frame there is no need to: that one
  // is not held back by the rate limit.
  if (style_ == Style::kTerminal && ending && drawn_ && row.step != "waiting" &&
      row.step != row.shownStep)
    Redraw(nowMs, true);
}

void Progress::Tick(uint32_t nowMs) {
  if (style_ == Style::kTerminal && pending_) Redraw(nowMs, false);
}

void Progress::Finish(size_t index, bool ok, uint32_t nowMs) {
  Row& row = rows_[index];
  if (row.finished) return;
  ShowStepBeforeItEnds(row, true, nowMs);
  row.finished = true;
  row.ok = ok;
  ++finished_;
  if (!ok) ++failed_;
  if (ok && bars_) row.percent = 100;
  row.ending = ok ? "done" : FailedIn(row.started ? row.failedIn : "");
  if (style_ == Style::kTerminal) {
    // A fleet's frame drops finished rows: a failure stays above it.
    if (fleet_ && !ok) above_.push_back(names_[index] + ": " + row.ending);
    pending_ = true;
    Redraw(nowMs, finished_ == rows_.size() || (fleet_ && !ok));
  } else if (style_ != Style::kQuiet) {
    err_ << names_[index] + ": " + row.ending + "\n";
  }
  err_.flush();
}

std::string Progress::Line(const Row& row, size_t index, uint32_t nowMs) const {
  std::string line = names_[index] + std::string(nameWidth_ - names_[index].size(), ' ') + "  ";
  if (bars_) {
    int filled = row.percent * kBarWidth / 100;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", row.percent);
    line += "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " + percent +
            "  ";
  }
  if (row.finished) return line + row.ending;
  line += row.step;
  uint32_t stepMs = nowMs - row.stepStartMs;
  if (row.Writing() && row.bytes > row.writeStartBytes && nowMs - row.writeStartMs >= 500) {
    double rate = (row.bytes - row.writeStartBytes) * 1000.0 / (nowMs - row.writeStartMs);
    line += "  " + Rate(rate);
    if (row.total > row.bytes)
      line +=
          ", " + Duration(static_cast<uint64_t>((row.total - row.bytes) / rate + 0.5)) + " left";
  } else if (row.started && !row.Writing() && stepMs >= 1000) {
    line += " (" + std::to_string(stepMs / 1000) + " s)";
  }
  return line;
}

std::string Progress::Counts(uint32_t nowMs) const {
  size_t running = 0;
  for (const Row& row : rows_) running += row.started && !row.finished;
  const size_t waiting = rows_.size() - finished_ - running;
  std::string line = std::to_string(running) + (bars_ ? " upgrading, " : " changing, ") +
                     std::to_string(finished_ - failed_) + " done, " + std::to_string(failed_) +
                     " failed, " + std::to_string(waiting) + " waiting";
  if (!clockStarted_) return line;
  const uint64_t elapsedMs = nowMs - startMs_;
  line += "; " + Duration(elapsedMs / 1000) + " elapsed";
  // What is left at the pace the finished ones set.
  if (finished_ > 0 && finished_ < rows_.size())
    line += ", about " +
            Duration((elapsedMs * (rows_.size() - finished_) / finished_ + 500) / 1000) + " left";
  return line;
}

// The rows in their upgrade, as many as the terminal leaves room for, then
// the counts.
std::vector<std::string> Progress::FleetLines(uint32_t nowMs) const {
  std::vector<size_t> running;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].started && !rows_[i].finished) running.push_back(i);
  const size_t room = static_cast<size_t>(std::max(1, lines_ - 2));
  const bool cut = running.size() > room;
  const size_t shown = cut ? room - 1 : running.size();
  std::vector<std::string> lines;
  for (size_t k = 0; k < shown; ++k) lines.push_back(Line(rows_[running[k]], running[k], nowMs));
  if (cut) lines.push_back("... and " + std::to_string(running.size() - shown) + " more");
  lines.push_back(Counts(nowMs));
  return lines;
}

void Progress::Redraw(uint32_t nowMs, bool force) {
  if (!force && drawn_ && nowMs - lastDrawMs_ < (fleet_ ? kFleetRedrawMs : kRedrawMs)) return;
  std::vector<std::string> lines;
  if (fleet_) {
    lines = FleetLines(nowMs);
  } else {
    for (size_t i = 0; i < rows_.size(); ++i) lines.push_back(Line(rows_[i], i, nowMs));
  }
  // A wrapped line would break the move back up.
  for (auto& line : lines)
    if (columns_ > 1 && line.size() >= static_cast<size_t>(columns_)) line.resize(columns_ - 1);
  pending_ = false;
  for (Row& row : rows_) row.shownStep = row.step;
  if (drawn_ && lines == drawnLines_ && above_.empty()) return;
  std::string frame;
  if (drawn_ && !drawnLines_.empty()) frame = "\x1b[" + std::to_string(drawnLines_.size()) + "A";
  for (const auto& line : above_) frame += "\r\x1b[2K" + line + "\n";
  const bool shifted = !above_.empty();
  const size_t printed = above_.size() + lines.size();
  above_.clear();
  for (size_t i = 0; i < lines.size(); ++i) {
    // An unchanged line in its old place is stepped over, not written again.
    if (drawn_ && !shifted && i < drawnLines_.size() && drawnLines_[i] == lines[i])
      frame += "\n";
    else
      frame += "\r\x1b[2K" + lines[i] + "\n";
  }
  // A shorter frame leaves no old lines below it.
  if (drawn_ && printed < drawnLines_.size()) frame += "\x1b[J";
  err_ << frame;
  err_.flush();
  drawnLines_.swap(lines);
  drawn_ = true;
  lastDrawMs_ = nowMs;
}

}  // namespace cli
