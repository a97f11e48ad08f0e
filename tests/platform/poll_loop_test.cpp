// SPDX-License-Identifier: Apache-2.0
#include "platform/poll_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace platform {
namespace {

class VirtualLoop : public ::testing::Test {
 protected:
  VirtualLoop() { SetLoop(&loop); }
  ~VirtualLoop() override { SetLoop(nullptr); }
  PollLoop loop{PollLoop::Clock::kVirtual};
};

TEST_F(VirtualLoop, TimersFireByDeadlineThenStartOrder) {
  struct Case {
    std::vector<uint32_t> intervals;
    std::vector<int> order;  // indexes into intervals, in firing order
  };
  const Case cases[] = {
      {{30, 10, 20}, {1, 2, 0}},
      {{10, 10, 10, 10}, {0, 1, 2, 3}},
      {{50, 0, 50, 0, 25}, {1, 3, 4, 0, 2}},
      {{15000, 1, 15000}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    const uint64_t start = loop.NowMs();
    std::vector<int> fired;
    std::vector<uint32_t> ticks;
    for (size_t i = 0; i < c.intervals.size(); ++i) {
      loop.StartTimer(c.intervals[i], [&, i](uint32_t, uint32_t tick) {
        fired.push_back(static_cast<int>(i));
        ticks.push_back(tick);
      });
    }
    loop.RunFor(20000);
    EXPECT_EQ(fired, c.order);
    ASSERT_EQ(ticks.size(), c.order.size());
    for (size_t k = 0; k < ticks.size(); ++k)
      EXPECT_EQ(ticks[k], static_cast<uint32_t>(start + c.intervals[c.order[k]]));
    EXPECT_EQ(loop.PendingTimers(), 0u);
  }
}

TEST_F(VirtualLoop, LongTimerIsOneJump) {
  const uint64_t start = loop.NowMs();
  bool fired = false;
  loop.StartTimer(15000, [&](uint32_t, uint32_t) { fired = true; });
  EXPECT_TRUE(loop.RunOnce(-1));
  EXPECT_TRUE(fired);
  EXPECT_EQ(loop.NowMs(), start + 15000);
  // Nothing left: the clock moves only as far as asked.
  EXPECT_FALSE(loop.RunOnce(700));
  EXPECT_EQ(loop.NowMs(), start + 15700);
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 300));
  EXPECT_EQ(loop.NowMs(), start + 16000);
}

TEST_F(VirtualLoop, StopTimerSemantics) {
  std::vector<std::pair<bool, int>> in_callback;  // (result, errno) of stops from the callback
  uint32_t self = loop.StartTimer(10, [&](uint32_t id, uint32_t) {
    errno = 0;
    bool first = loop.StopTimer(id);
    in_callback.push_back({first, errno});
    errno = 0;
    bool second = loop.StopTimer(id);
    in_callback.push_back({second, errno});
  });
  bool stopped_fired = false;
  uint32_t stopped = loop.StartTimer(5, [&](uint32_t, uint32_t) { stopped_fired = true; });
  ASSERT_NE(self, 0u);
  ASSERT_NE(stopped, 0u);
  EXPECT_TRUE(loop.StopTimer(stopped));
  loop.RunFor(100);
  EXPECT_FALSE(stopped_fired);
  EXPECT_EQ(in_callback, (std::vector<std::pair<bool, int>>{{true, 0}, {false, EINVAL}}));

  // Unknown, already stopped, already expired, and 0.
  for (uint32_t id : {stopped, self, 0u, 987654u}) {
    errno = 0;
    EXPECT_FALSE(loop.StopTimer(id)) << id;
    EXPECT_EQ(errno, EINVAL) << id;
  }
}

// A restart is a stop and a new start in one step: the id stays, the
// deadline (and the place among equal deadlines) is the new start's, and the
// old deadline fires nothing, however often it is moved.
TEST_F(VirtualLoop, RestartMovesTheExpiryAndKeepsTheId) {
  struct Case {
    std::vector<uint32_t> intervals;
    int restarted;  // index into intervals
    uint32_t to;    // its new interval, from the same start
    int times;      // restarts in a row
    std::vector<int> order;
  };
  const Case cases[] = {
      {{10, 20, 30}, 0, 25, 1, {1, 0, 2}},
      {{10, 20, 30}, 2, 5, 1, {2, 0, 1}},
      {{10, 10, 10}, 0, 10, 1, {1, 2, 0}},
      {{40, 7}, 1, 30, 200, {1, 0}},
  };
  for (const auto& c : cases) {
    const uint64_t start = loop.NowMs();
    std::vector<int> fired;
    std::vector<uint32_t> ids, firedIds, ticks;
    for (size_t i = 0; i < c.intervals.size(); ++i)
      ids.push_back(loop.StartTimer(c.intervals[i], [&, i](uint32_t id, uint32_t tick) {
        fired.push_back(static_cast<int>(i));
        firedIds.push_back(id);
        ticks.push_back(tick);
      }));
    for (int k = 0; k < c.times; ++k)
      EXPECT_TRUE(loop.RestartTimer(ids[static_cast<size_t>(c.restarted)], c.to));
    EXPECT_EQ(loop.PendingTimers(), c.intervals.size());
    loop.RunFor(1000);
    EXPECT_EQ(fired, c.order);
    ASSERT_EQ(firedIds.size(), c.order.size());
    for (size_t k = 0; k < c.order.size(); ++k) {
      const size_t i = static_cast<size_t>(c.order[k]);
      EXPECT_EQ(firedIds[k], ids[i]);
      EXPECT_EQ(ticks[k], start + (c.order[k] == c.restarted ? c.to : c.intervals[i]));
    }
    EXPECT_EQ(loop.PendingTimers(), 0u);
  }

  // Expired, stopped, unknown and 0: nothing to move, nothing started.
  const uint32_t expired = loop.StartTimer(1, [](uint32_t, uint32_t) {});
  loop.RunFor(10);
  const uint32_t stopped = loop.StartTimer(1, [](uint32_t, uint32_t) {});
  ASSERT_TRUE(loop.StopTimer(stopped));
  for (uint32_t id : {expired, stopped, 987654u, 0u}) EXPECT_FALSE(loop.RestartTimer(id, 5)) << id;
  EXPECT_EQ(loop.PendingTimers(), 0u);
}

TEST_F(VirtualLoop, IdsUniqueAmongLiveTimers) {
  std::set<uint32_t> live;
  std::vector<uint32_t> started;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      uint32_t id = loop.StartTimer(1000 + i, [](uint32_t, uint32_t) {});
      ASSERT_NE(id, 0u);
      EXPECT_TRUE(live.insert(id).second) << "reused live id " << id;
      started.push_back(id);
    }
    // Stop every other one; the survivors stay live.
    for (size_t k = 0; k < started.size(); k += 2) {
      if (live.erase(started[k])) {
        EXPECT_TRUE(loop.StopTimer(started[k]));
      }
    }
  }
  EXPECT_EQ(loop.PendingTimers(), live.size());
}

TEST_F(VirtualLoop, NestedRunKeepsDeliveringAndQuitEndsInnermost) {
  std::vector<std::string> trace;
  loop.StartTimer(10, [&](uint32_t id, uint32_t) {
    trace.push_back("outer start");
    loop.StartTimer(500, [&](uint32_t, uint32_t) {
      trace.push_back("inner timer");
      loop.Quit();
    });
    loop.Run();  // modal
    // Still stoppable once: its expiry is being handled right now.
    EXPECT_TRUE(loop.StopTimer(id));
    trace.push_back("outer end");
  });
  loop.StartTimer(2000, [&](uint32_t, uint32_t) {
    trace.push_back("last");
    loop.Quit();
  });
  loop.Run();
  EXPECT_EQ(trace, (std::vector<std::string>{"outer start", "inner timer", "outer end", "last"}));
  EXPECT_EQ(loop.NowMs(), 2000u);
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() { CloseRead(), CloseWrite(); }
  int r() const { return fds_[0]; }
  void Put() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(VirtualLoop, WatchesSurviveChangesFromCallbacks) {
  Pipe a, b;
  int a_calls = 0, b_calls = 0, reused_calls = 0;
  std::unique_ptr<Pipe> reused;
  const int b_fd = b.r();
  // a's callback unwatches itself, then closes b and reopens its fd number
  // for a fresh, empty pipe: b's pending event must not reach the new watch.
  loop.Watch(a.r(), kReadable, [&](int fd, unsigned events) {
    ++a_calls;
    EXPECT_TRUE(events & kReadable);
    loop.Unwatch(fd);
    b.CloseRead();
    reused = std::make_unique<Pipe>();
    if (reused->r() != b_fd) {
      ASSERT_EQ(dup2(reused->r(), b_fd), b_fd);
    }
    loop.Watch(b_fd, kReadable, [&](int, unsigned) { ++reused_calls; });
  });
  loop.Watch(b.r(), kReadable, [&](int, unsigned) { ++b_calls; });
  a.Put();
  b.Put();
  // a sorts first by fd number, so its callback runs before b's event.
  ASSERT_LT(a.r(), b.r());
  EXPECT_TRUE(loop.RunOnce(0));
  loop.RunFor(50);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(b_calls, 0);
  EXPECT_EQ(reused_calls, 0);
  loop.Unwatch(b_fd);
  if (reused && reused->r() != b_fd) close(b_fd);
}

TEST_F(VirtualLoop, SilentWatchAndUpdate) {
  Pipe p;
  int calls = 0;
  loop.Watch(p.r(), 0, [&](int, unsigned) { ++calls; });
  p.Put();
  loop.RunFor(10);
  EXPECT_EQ(calls, 0);
  loop.UpdateWatch(p.r(), kReadable);
  EXPECT_TRUE(loop.RunOnce(0));
  EXPECT_EQ(calls, 1);
  loop.Unwatch(p.r());
  EXPECT_FALSE(loop.RunOnce(0));
}

// Turns, not time: a loop that starves its timers must fail, not hang.
bool RunTurns(PollLoop& loop, const std::function<bool()>& done, int turns) {
  for (int i = 0; i < turns && !done(); ++i) loop.RunOnce(0);
  return done();
}

// A flood on the sockets must not hold the timers back, nor may the first
// fds hold back the others: every turn serves both, within a bound.
TEST(FairLoop, DueTimerFiresWhileSocketsStayBusy) {
  for (auto clock : {PollLoop::Clock::kVirtual, PollLoop::Clock::kReal}) {
    SCOPED_TRACE(clock == PollLoop::Clock::kVirtual ? "virtual" : "real");
    PollLoop loop{clock};
    // One pipe behind which 3000 messages wait, read one per callback.
    Pipe busy;
    for (int i = 0; i < 3000; ++i) busy.Put();
    int reads = 0;
    loop.Watch(busy.r(), kReadable, [&](int fd, unsigned) {
      char c;
      if (read(fd, &c, 1) == 1) ++reads;
    });
    int reads_at_fire = -1;
    loop.StartTimer(0, [&](uint32_t, uint32_t) { reads_at_fire = reads; });
    ASSERT_TRUE(RunTurns(
        loop, [&] { return reads_at_fire >= 0; }, 100));
    EXPECT_LE(reads_at_fire, 1);
    loop.Unwatch(busy.r());
  }
}

const PollLoop::Backend kBackends[] = {PollLoop::Backend::kEpoll, PollLoop::Backend::kPoll};

const char* Name(PollLoop::Backend backend) {
  return backend == PollLoop::Backend::kEpoll ? "epoll" : "poll";
}

// Every turn runs at most kMaxSocketCallsPerTurn callbacks; a due timer
// waits only until the fds found ready with it have been served once each.
TEST(FairLoop, EveryTurnBoundsSocketWorkAndRotates) {
  for (auto backend : kBackends) {
    SCOPED_TRACE(Name(backend));
    PollLoop loop{PollLoop::Clock::kVirtual, backend};
    constexpr int kFds = static_cast<int>(PollLoop::kMaxSocketCallsPerTurn) * 5 / 2;
    constexpr int kTicks = 50;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<int> calls(kFds, 0);
    int since_tick = 0, worst = 0, ticks = 0, this_turn = 0, worst_turn = 0;
    for (int i = 0; i < kFds; ++i) {
      pipes.push_back(std::make_unique<Pipe>());
      pipes.back()->Put();  // never read: ready on every poll
      loop.Watch(pipes.back()->r(), kReadable, [&, i](int, unsigned) {
        ++calls[i];
        ++since_tick;
        ++this_turn;
      });
    }
    // A ticker that restarts itself at 0 ms: due again at every turn.
    std::function<void(uint32_t, uint32_t)> tick = [&](uint32_t, uint32_t) {
      worst = std::max(worst, since_tick);
      since_tick = 0;
      if (++ticks < kTicks) loop.StartTimer(0, tick);
    };
    loop.StartTimer(0, tick);
    for (int turn = 0; turn < 1000 && ticks < kTicks; ++turn) {
      this_turn = 0;
      loop.RunOnce(0);
      worst_turn = std::max(worst_turn, this_turn);
    }
    ASSERT_EQ(ticks, kTicks);
    EXPECT_EQ(worst_turn, static_cast<int>(PollLoop::kMaxSocketCallsPerTurn));
    EXPECT_EQ(worst, kFds);
    // Each fd once between two ticks.
    const auto [least, most] = std::minmax_element(calls.begin(), calls.end());
    EXPECT_GE(*least, kTicks - 1);
    EXPECT_LE(*most - *least, 1);
    for (auto& p : pipes) loop.Unwatch(p->r());
  }
}

// Twenty replies wait, each with its time-out already due: more than one
// turn serves, yet every reply is read before any time-out fires.
TEST(FairLoop, WaitingRepliesBeatTheirDueTimeouts) {
  for (auto clock : {PollLoop::Clock::kVirtual, PollLoop::Clock::kReal}) {
    for (auto backend : kBackends) {
      SCOPED_TRACE(Name(backend));
      PollLoop loop{clock, backend};
      constexpr int kReplies = 20;
      std::vector<std::unique_ptr<Pipe>> pipes;
      std::vector<uint32_t> timers(kReplies);
      int read = 0, timedOut = 0;
      for (int i = 0; i < kReplies; ++i) {
        timers[i] = loop.StartTimer(0, [&](uint32_t, uint32_t) { ++timedOut; });
        pipes.push_back(std::make_unique<Pipe>());
        pipes.back()->Put();
        loop.Watch(pipes.back()->r(), kReadable, [&, i](int fd, unsigned) {
          char c;
          if (::read(fd, &c, 1) == 1 && loop.StopTimer(timers[i])) ++read;
        });
      }
      for (int turn = 0; turn < 10; ++turn) loop.RunOnce(0);
      EXPECT_EQ(read, kReplies);
      EXPECT_EQ(timedOut, 0);
      for (auto& p : pipes) loop.Unwatch(p->r());
    }
  }
}

// One callback holds the loop for 2 s; meanwhile another controller's reply
// arrives and its 500 ms time-out falls due. The reply is read, the time-out
// never fires.
TEST(RealLoop, ReplyThatArrivedDuringABlockedCallbackIsNoTimeout) {
  for (auto backend : kBackends) {
    SCOPED_TRACE(Name(backend));
    PollLoop loop{PollLoop::Clock::kReal, backend};
    Pipe slow, reply;
    bool replied = false, timedOut = false;
    const uint32_t timeout = loop.StartTimer(500, [&](uint32_t, uint32_t) { timedOut = true; });
    loop.Watch(reply.r(), kReadable, [&](int fd, unsigned) {
      char c;
      if (read(fd, &c, 1) == 1) replied = loop.StopTimer(timeout);
    });
    loop.Watch(slow.r(), kReadable, [&](int fd, unsigned) {
      char c;
      (void)!read(fd, &c, 1);
      reply.Put();
      usleep(2000 * 1000);
    });
    slow.Put();
    EXPECT_TRUE(loop.RunUntil([&] { return replied || timedOut; }, 10000));
    EXPECT_TRUE(replied);
    EXPECT_FALSE(timedOut);
    loop.Unwatch(slow.r());
    loop.Unwatch(reply.r());
  }
}

TEST(RealLoop, TicksFollowMonotonicClock) {
  PollLoop loop;
  EXPECT_FALSE(loop.IsVirtual());
  EXPECT_EQ(loop.TickMs(), static_cast<uint32_t>(loop.NowMs()));
  bool fired = false;
  loop.StartTimer(0, [&](uint32_t, uint32_t) { fired = true; });
  EXPECT_TRUE(loop.RunUntil([&] { return fired; }, 1000));
}

}  // namespace
}  // namespace platform
