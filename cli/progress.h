// Upgrade progress on stderr: one bar per controller on a terminal, plain
// lines otherwise.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace cli {

class Progress {
 public:
  Progress(std::ostream& err, bool terminal, const std::vector<std::string>& names);
  // Shows one controller's state; plain output only writes when it changed.
  void Update(size_t row, const std::string& state, int32_t percent);
  void Finish();

 private:
  void Redraw();

  std::ostream& err_;
  bool terminal_;
  bool drawn_ = false;
  std::vector<std::string> names_, states_;
  std::vector<int32_t> percents_;
};

}  // namespace cli
