#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

#include "support/printable.h"

namespace cli {

namespace {

constexpr int kBarWidth = 30;
constexpr uint32_t kRedrawMs = 100;

struct Words {
  const char* text;
  const char* word;
};

// The status texts mean more to the log than to a user.
const Words kMainSteps[] = {
    {"Main State Boot Request Sent", "boot loader"},
    {"Main State Boot Pre-Refresh Delay", "boot loader"},
    {"Main State Boot Awaiting Controller IP Refresh", "boot loader"},
    {"Main State Boot Awaiting Socket Closure", "boot loader"},
    {"Main State Erase App Request Sent", "erasing"},
    {"Main State Load App Request Sent", "writing"},
    {"Main State Loading App", "writing"},
    {"Main State Checksum Request Sent", "verifying checksum"},
    {"Main State App Valid Request Sent", "marking valid"},
    {"Main State Run App Request Sent", "starting"},
    {"Main State Run App Pre-Refresh Delay", "starting"},
    {"Main State Run App Awaiting Controller IP Refresh", "starting"},
};

const Words kIpSteps[] = {
    {"Sub State Sent Fixed IP Command", "switching to a fixed address"},
    {"Sub State Sent DHCP Command", "switching to DHCP"},
    {"Sub State Sent IP Address", "sending the address"},
    {"Sub State Sent IP Mask", "sending the mask"},
    {"Sub State Sent Gateway", "sending the gateway"},
    {"Sub State Sent Execute Command", "applying"},
    {"Sub State Pre-Refresh Delay", "waiting for the controller to restart"},
    {"Sub State Awaiting IP Refresh", "finding the controller again"},
    {"Sub State Awaiting Socket Closure", "waiting for the data socket to close"},
};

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

}  // namespace

std::string StepWord(const StatusSample& status) {
  if (status.main == "Main State IP Change Request Sent") {
    for (const auto& w : kIpSteps)
      if (status.sub == w.text) return w.word;
    return {};
  }
  for (const auto& w : kMainSteps)
    if (status.main == w.text) return w.word;
  return {};
}

Progress::Progress(std::ostream& err, Style style, const std::vector<std::string>& names, bool bars,
                   int columns)
    : err_(err), style_(style), bars_(bars), columns_(columns), rows_(names.size()) {
  // The names came from the network: a terminal must show them, not obey them.
  for (const auto& n : names) names_.push_back(PrintableText(n));
  for (const auto& n : names_) nameWidth_ = std::max(nameWidth_, n.size());
}

void Progress::Update(size_t index, const StatusSample& status, uint32_t nowMs) {
  Row& row = rows_[index];
  if (row.finished) return;
  if (!row.started) {
    row.started = true;
    row.stepStartMs = nowMs;
  }
  std::string word = StepWord(status);
  // The boot loader is asked for its range before the erase too: that
  // question belongs to the boot-loader step, not to writing.
  if (word == "erasing") row.erased = true;
  if (word == "writing" && !row.erased) word = "boot loader";
  bool newStep = !word.empty() && word != row.step;
  ShowStepBeforeItEnds(row, newStep, nowMs);
  if (newStep) {
    if (row.Writing()) row.wrote = true;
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
    case Style::kStepLines: {
      int tenth = row.Writing() ? row.percent / 10 : -1;
      if (newStep || (row.Writing() && tenth != row.lastTenth && row.percent > 0)) {
        std::string line = names_[index] + ": " + row.step;
        if (row.Writing() && row.percent > 0) line += " " + std::to_string(row.percent) + "%";
        err_ << line + "\n";
      }
      row.lastTenth = tenth;
      break;
    }
    case Style::kStateLines: {
      std::string text = status.main;
      if (!status.sub.empty()) text += ", " + status.sub;
      int32_t percent = std::clamp(status.percent, 0, 100);
      if (text != row.stateText || percent / 10 != row.lastTenth) {
        std::string line = names_[index] + ": " + PrintableText(text);
        if (percent > 0) line += " " + std::to_string(percent) + "%";
        err_ << line + "\n";
      }
      row.stateText = text;
      row.lastTenth = percent / 10;
      break;
    }
  }
}

// Frames come at a bounded rate, yet every step of a row is seen: a step
// that would end unseen forces a frame first (one frame shows them all).
void Progress::ShowStepBeforeItEnds(const Row& row, bool ending, uint32_t nowMs) {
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
  ++finished_;
  if (ok && bars_) row.percent = 100;
  row.ending = ok ? "done" : row.started ? "failed while " + row.step : "failed";
  if (style_ == Style::kTerminal) {
    pending_ = true;
    Redraw(nowMs, finished_ == rows_.size());
  } else if (style_ == Style::kStepLines) {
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
  } else if (!row.Writing() && stepMs >= 1000) {
    line += " (" + std::to_string(stepMs / 1000) + " s)";
  }
  return line;
}

void Progress::Redraw(uint32_t nowMs, bool force) {
  if (!force && drawn_ && nowMs - lastDrawMs_ < kRedrawMs) return;
  std::vector<std::string> lines;
  for (size_t i = 0; i < rows_.size(); ++i) {
    std::string line = Line(rows_[i], i, nowMs);
    // A wrapped line would break the move back up.
    if (columns_ > 1 && line.size() >= static_cast<size_t>(columns_)) line.resize(columns_ - 1);
    lines.push_back(line);
  }
  pending_ = false;
  for (Row& row : rows_) row.shownStep = row.step;
  if (drawn_ && lines == drawnLines_) return;
  std::string frame;
  if (drawn_) frame = "\x1b[" + std::to_string(rows_.size()) + "A";
  for (const auto& line : lines) frame += "\r\x1b[2K" + line + "\n";
  err_ << frame;
  err_.flush();
  drawnLines_.swap(lines);
  drawn_ = true;
  lastDrawMs_ = nowMs;
}

}  // namespace cli
