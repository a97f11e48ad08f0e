// SPDX-License-Identifier: Apache-2.0
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "controller/controller.h"

namespace cli {
namespace {

// A terminal that understands what the progress writes: CR, LF, ESC[nA (up),
// ESC[2K (clear the line) and ESC[J (clear below). It keeps the screen's
// lines from the first one written, so what a user sees can be asked.
class Screen {
 public:
  void Feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        ++row_;
        col_ = 0;
      } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        int n = 0;
        while (j < bytes.size() && isdigit(static_cast<unsigned char>(bytes[j])))
          n = n * 10 + (bytes[j++] - '0');
        char op = bytes[j];
        if (op == 'A') row_ -= std::min<size_t>(row_, n);
        if (op == 'K') Line().clear();
        if (op == 'J') lines_.resize(row_ + 1 > lines_.size() ? lines_.size() : row_);
        i = j;
      } else {
        std::string& line = Line();
        if (line.size() <= col_) line.resize(col_ + 1, ' ');
        line[col_++] = c;
      }
    }
  }
  // The frame below the lines that scrolled away for good: the last `height`.
  std::vector<std::string> Visible(size_t height) const {
    size_t end = lines_.size();
    while (end > 0 && lines_[end - 1].empty()) --end;
    size_t begin = end > height ? end - height : 0;
    return {lines_.begin() + begin, lines_.begin() + end};
  }
  const std::vector<std::string>& All() const { return lines_; }

 private:
  std::string& Line() {
    if (lines_.size() <= row_) lines_.resize(row_ + 1);
    return lines_[row_];
  }
  std::vector<std::string> lines_;
  size_t row_ = 0, col_ = 0;
};

StatusSample Step(int32_t mainState, int32_t percent = 0, uint64_t bytes = 0, uint64_t total = 0) {
  StatusSample s;
  s.mainState = mainState;
  s.percent = percent;
  s.bytes = bytes;
  s.total = total;
  if (bytes > 0) s.progress = "x";
  return s;
}

std::vector<std::string> Names(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back(std::to_string(300001 + i));
  return names;
}

size_t Count(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// 200 controllers, 20 at a time, on an 80x24 terminal; the clock starts
// where a host's uptime would be, far from 0.
TEST(ProgressTest, FleetOnASmallTerminalShowsTheRunningAndTheCountsAndStaysSmall) {
  std::ostringstream err;
  const size_t n = 200, parallel = 20;
  Progress progress(err, Progress::Style::kTerminal, Names(n), true, 80, 24);
  Screen screen;
  uint32_t now = 1193000;
  size_t next = 0, maxVisible = 0;
  std::vector<size_t> running;
  std::string lastCounts;
  while (next < n || !running.empty()) {
    while (running.size() < parallel && next < n) {
      progress.Update(next, Step(MSM_MAINSTATE_BOOT_REQ), now);
      progress.Update(next, Step(MSM_MAINSTATE_ERASE_APP_REQ), now);
      running.push_back(next++);
    }
    // Each running controller writes for 10 s at 100 ms per batch.
    for (int t = 0; t < 100; ++t) {
      now += 100;
      for (size_t r : running)
        progress.Update(r, Step(MSM_MAINSTATE_LOAD_APP_DATA, t + 1, (t + 1) * 100, 10000), now);
      progress.Tick(now);
      screen.Feed(err.str());
      err.str("");
      maxVisible = std::max(maxVisible, screen.Visible(24).size());
    }
    for (size_t r : running) progress.Finish(r, r != 150, now);
    running.clear();
    screen.Feed(err.str());
    err.str("");
  }
  progress.Tick(now + 1000);
  screen.Feed(err.str());
  const auto all = screen.All();
  std::string output;
  for (const auto& l : all) output += l + "\n";
  // Never a waiting or finished controller drawn one by one, never more than
  // the terminal holds.
  EXPECT_EQ(Count(all, "waiting ("), 0u);
  EXPECT_LE(maxVisible, 23u);
  const auto last = screen.Visible(2);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().rfind("0 upgrading, 199 done, 1 failed, 0 waiting; ", 0), 0u)
      << last.back();
  EXPECT_NE(last.back().find(" elapsed"), std::string::npos);
  // The elapsed time counts from the first step: 10 rounds of 10 s.
  EXPECT_NE(last.back().find("1:40 elapsed"), std::string::npos) << last.back();
  // The failure stays above the frame.
  EXPECT_EQ(Count(all, "300151: failed while writing"), 1u) << output;
}

TEST(ProgressTest, FleetOutputOfALongRolloutStaysUnderAMegabyte) {
  std::ostringstream err;
  const size_t n = 200, parallel = 20;
  Progress progress(err, Progress::Style::kTerminal, Names(n), true, 80, 24);
  uint32_t now = 0;
  size_t written = 0;
  // 10 rounds of 15 s, a status every 50 ms for each running controller.
  for (size_t round = 0; round < n / parallel; ++round) {
    for (int t = 0; t < 300; ++t) {
      now += 50;
      for (size_t r = round * parallel; r < (round + 1) * parallel; ++r)
        progress.Update(r, Step(MSM_MAINSTATE_LOAD_APP_DATA, t / 3, t * 50, 15000), now);
      progress.Tick(now);
    }
    for (size_t r = round * parallel; r < (round + 1) * parallel; ++r)
      progress.Finish(r, true, now);
    written += err.str().size();
    err.str("");
  }
  EXPECT_LT(written, 1000000u);
}

TEST(ProgressTest, CountsLineSaysWhatIsLeftOnceSomeHaveFinished) {
  std::ostringstream err;
  Progress progress(err, Progress::Style::kTerminal, Names(10), true, 100, 40);
  progress.Update(0, Step(MSM_MAINSTATE_ERASE_APP_REQ), 5000);
  progress.Update(1, Step(MSM_MAINSTATE_ERASE_APP_REQ), 5000);
  progress.Finish(0, true, 65000);
  Screen screen;
  screen.Feed(err.str());
  const auto last = screen.Visible(1);
  ASSERT_EQ(last.size(), 1u);
  // One of ten done in 60 s: nine more at that pace.
  EXPECT_EQ(last[0], "1 upgrading, 1 done, 0 failed, 8 waiting; 1:00 elapsed, about 9:00 left");
}

TEST(ProgressTest, FewRowsKeepOneBarEachAndAWaitingRowShowsNoTime) {
  std::ostringstream err;
  Progress progress(err, Progress::Style::kTerminal, Names(3), true, 100, 40);
  progress.Update(0, Step(MSM_MAINSTATE_ERASE_APP_REQ), 1193000);
  progress.Update(0, Step(MSM_MAINSTATE_ERASE_APP_REQ), 1199000);
  Screen screen;
  screen.Feed(err.str());
  const auto lines = screen.Visible(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("erasing (6 s)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 7), "waiting") << lines[1];
}

// The step a failure is put in, from the steps the controller went through.
TEST(ProgressTest, FailureIsNamedByTheStepOfTheWorkNotOfTheRestore) {
  struct Case {
    std::vector<int32_t> steps;
    const char* ending;
  } cases[] = {
      // The erase refused: the application is marked valid and run again.
      {{MSM_MAINSTATE_BOOT_REQ, MSM_MAINSTATE_ERASE_APP_REQ, MSM_MAINSTATE_APP_VALID_REQ,
        MSM_MAINSTATE_RUN_APP_REQ},
       "failed while erasing"},
      // The version request unanswered, before any erase.
      {{MSM_MAINSTATE_BOOT_REQ, MSM_MAINSTATE_LOAD_APP_REQ, MSM_MAINSTATE_APP_VALID_REQ,
        MSM_MAINSTATE_RUN_APP_REQ},
       "failed in the boot loader"},
      {{MSM_MAINSTATE_BOOT_REQ, MSM_MAINSTATE_ERASE_APP_REQ, MSM_MAINSTATE_LOAD_APP_DATA},
       "failed while writing"},
      {{MSM_MAINSTATE_BOOT_REQ, MSM_MAINSTATE_ERASE_APP_REQ, MSM_MAINSTATE_LOAD_APP_DATA,
        MSM_MAINSTATE_CHECKSUM_REQ},
       "failed while verifying the checksum"},
      {{MSM_MAINSTATE_BOOT_REQ, MSM_MAINSTATE_ERASE_APP_REQ, MSM_MAINSTATE_LOAD_APP_DATA,
        MSM_MAINSTATE_CHECKSUM_REQ, MSM_MAINSTATE_APP_VALID_REQ, MSM_MAINSTATE_RUN_APP_REQ},
       "failed while starting"},
      {{}, "failed"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    Progress progress(err, Progress::Style::kStepLines, {"100001"}, true);
    uint32_t now = 0;
    for (int32_t step : c.steps) progress.Update(0, Step(step), now += 1000);
    progress.Finish(0, false, now += 1000);
    const std::string out = err.str();
    EXPECT_NE(out.find(std::string("100001: ") + c.ending + "\n"), std::string::npos)
        << c.ending << " in:\n"
        << out;
  }
}

TEST(ProgressTest, JsonRunsPrintTheSameStepWords) {
  std::ostringstream err;
  Progress progress(err, Progress::Style::kStateLines, {"100001"}, true);
  progress.Update(0, Step(MSM_MAINSTATE_ERASE_APP_REQ), 1000);
  progress.Update(0, Step(MSM_MAINSTATE_LOAD_APP_DATA, 50, 500, 1000), 2000);
  progress.Finish(0, true, 3000);
  EXPECT_EQ(err.str(), "100001: erasing\n100001: writing 50%\n100001: done\n");
}

}  // namespace
}  // namespace cli
