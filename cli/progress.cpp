#include "cli/progress.h"

#include <algorithm>

namespace cli {

namespace {
constexpr int kBarWidth = 30;
}

Progress::Progress(std::ostream& err, bool terminal, const std::vector<std::string>& names)
    : err_(err),
      terminal_(terminal),
      names_(names),
      states_(names.size()),
      percents_(names.size(), -1) {}

void Progress::Update(size_t row, const std::string& state, int32_t percent) {
  percent = std::clamp(percent, 0, 100);
  if (states_[row] == state && percents_[row] == percent) return;
  // Plain lines only at state changes and every tenth of the load.
  bool worth = states_[row] != state || percent / 10 != percents_[row] / 10;
  states_[row] = state;
  percents_[row] = percent;
  if (terminal_) {
    Redraw();
  } else if (worth) {
    err_ << names_[row] << ": " << state;
    if (percent > 0) err_ << " " << percent << "%";
    err_ << "\n";
  }
}

void Progress::Redraw() {
  if (drawn_) err_ << "\x1b[" << names_.size() << "A";
  size_t width = 0;
  for (const auto& n : names_) width = std::max(width, n.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    int filled = std::max(0, percents_[i]) * kBarWidth / 100;
    err_ << "\r\x1b[2K" << names_[i] << std::string(width - names_[i].size(), ' ') << " ["
         << std::string(filled, '#') << std::string(kBarWidth - filled, '.') << "] "
         << std::max(0, percents_[i]) << "% " << states_[i] << "\n";
  }
  err_.flush();
  drawn_ = true;
}

void Progress::Finish() { err_.flush(); }

}  // namespace cli
