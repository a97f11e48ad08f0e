// SPDX-License-Identifier: Apache-2.0
// The Qt backend must behave like the poll backend as far as the core can
// tell: one-shot ids, stopping the running timer, readiness bits, and
// service inside modal Qt loops. Only order is checked, never durations.
#include "ui/qt_event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QTimer>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using platform::QtEventLoop;

// Gives each test its own QtEventLoop and a connected, non-blocking socket pair: fds_[0] is the
// watched end, fds_[1] the end the test writes to or closes. Tests arm timers and watches, drive
// the loop, and have the callbacks record what ran in seen_ or in locals, whose order is then
// compared. Callbacks run only while the loop is being driven, so locals captured by reference
// must outlive that.
class QtLoopTest : public testing::Test {
 protected:
  // Non-blocking matters to the callbacks that read until nothing is left: the last read fails
  // instead of hanging the loop.
  QtLoopTest() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0); }
  ~QtLoopTest() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // Gives up after 1000 passes, so a callback that never comes ends in a failed expectation, not a
  // hang. It does not report which happened; the caller must check its condition again.
  void RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) loop_.RunOnce(50);
  }

  QtEventLoop loop_;
  int fds_[2] = {-1, -1};
  std::vector<std::string> seen_;
};

TEST_F(QtLoopTest, TimersFireOnceInDeadlineOrderWithDistinctIds) {
  std::vector<uint32_t> ids;
  // Started as 30, 1, 15, so neither starting order nor its reverse gives the expected 1, 15, 30.
  for (uint32_t interval : {30u, 1u, 15u}) {
    ids.push_back(loop_.StartTimer(interval, [this, interval](uint32_t, uint32_t) {
      seen_.push_back(std::to_string(interval));
    }));
  }
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  RunUntil([&] { return seen_.size() == 3; });
  EXPECT_EQ(seen_, (std::vector<std::string>{"1", "15", "30"}));
  EXPECT_EQ(loop_.PendingTimers(), 0u);
  // Cleared first, so that EINVAL can only come from the failed StopTimer.
  errno = 0;
  EXPECT_FALSE(loop_.StopTimer(ids[0])) << "an expired timer is no longer known";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(loop_.StopTimer(0));
}

TEST_F(QtLoopTest, StoppedTimerNeverFiresAndRunningTimerStopsOnce) {
  bool stopped_fired = false;
  const uint32_t doomed = loop_.StartTimer(1, [&](uint32_t, uint32_t) { stopped_fired = true; });
  EXPECT_TRUE(loop_.StopTimer(doomed));
  EXPECT_FALSE(loop_.StopTimer(doomed));

  std::vector<bool> stops;
  uint32_t self = 0;
  // Due after the stopped timer (2 against 1), so by the time this one has run, a timer that was
  // not really stopped would have shown itself.
  self = loop_.StartTimer(2, [&](uint32_t id, uint32_t) {
    EXPECT_EQ(id, self);
    // A timer still counts as known while its callback runs: the first stop succeeds, the second
    // finds nothing.
    stops.push_back(loop_.StopTimer(id));
    stops.push_back(loop_.StopTimer(id));
  });
  RunUntil([&] { return !stops.empty(); });
  EXPECT_EQ(stops, (std::vector<bool>{true, false}));
  EXPECT_FALSE(stopped_fired);
}

TEST_F(QtLoopTest, TimerStartedFromCallbackGetsFreshId) {
  std::vector<uint32_t> ids;
  uint32_t first = loop_.StartTimer(1, [&](uint32_t id, uint32_t) {
    ids.push_back(id);
    loop_.StartTimer(1, [&](uint32_t id2, uint32_t) { ids.push_back(id2); });
  });
  RunUntil([&] { return ids.size() == 2; });
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], first);
  EXPECT_NE(ids[1], first) << "the running timer's id is still in use";
}

TEST_F(QtLoopTest, ReadinessBitsFollowTheWatch) {
  std::vector<unsigned> events;
  loop_.Watch(fds_[0], platform::kReadable, [&](int fd, unsigned ev) {
    EXPECT_EQ(fd, fds_[0]);
    events.push_back(ev);
    char buf[16];
    // Empties the socket; a byte left behind would keep it readable and the callback would be
    // called again.
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  RunUntil([&] { return !events.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], platform::kReadable);

  // Silenced: data waits; woken again: it is reported.
  loop_.UpdateWatch(fds_[0], 0);
  ASSERT_EQ(write(fds_[1], "y", 1), 1);
  // A mask of 0 keeps the watch but reports nothing, so the pass runs no callback although "y" is
  // waiting.
  EXPECT_FALSE(loop_.RunOnce(20));
  EXPECT_EQ(events.size(), 1u);
  loop_.UpdateWatch(fds_[0], platform::kReadable | platform::kWritable);
  RunUntil([&] { return events.size() >= 2; });
  // At least two, not exactly: a socket with room to send stays writable, so further calls may
  // follow.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1] & (platform::kReadable | platform::kWritable),
            platform::kReadable | platform::kWritable);

  // The peer goes away: hang-up comes with the read bit.
  loop_.UpdateWatch(fds_[0], platform::kReadable);
  events.clear();
  close(fds_[1]);
  // Keeps the destructor from closing the same number twice.
  fds_[1] = -1;
  RunUntil([&] { return !events.empty(); });
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events[0] & platform::kReadable);
  EXPECT_TRUE(events[0] & platform::kHangup);
  loop_.Unwatch(fds_[0]);
}

// Something holds the loop for 2 s, a socket's callback or a timer's;
// meanwhile another controller's reply arrives and its 500 ms time-out
// falls due. The reply is read, the time-out never fires.
TEST_F(QtLoopTest, ReplyThatArrivedDuringABlockedCallbackIsNoTimeout) {
  for (const bool blockedInTimer : {false, true}) {
    SCOPED_TRACE(blockedInTimer ? "a timer blocks" : "a socket blocks");
    int slow[2], reply[2];
    ASSERT_EQ(pipe2(slow, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(reply, O_NONBLOCK | O_CLOEXEC), 0);
    bool replied = false, timedOut = false;
    auto block = [&] {
      // The reply is written before the sleep, so when the loop gets control back the reply is
      // waiting and the 500 ms timer is about 1500 ms overdue. The loop has to serve the socket
      // before the timer.
      ASSERT_EQ(write(reply[1], "r", 1), 1);
      usleep(2000 * 1000);
    };
    if (blockedInTimer) loop_.StartTimer(0, [&](uint32_t, uint32_t) { block(); });
    const uint32_t timeout = loop_.StartTimer(500, [&](uint32_t, uint32_t) { timedOut = true; });
    loop_.Watch(reply[0], platform::kReadable, [&](int fd, unsigned) {
      char c;
      // StopTimer returns true only if the time-out is still pending, so replied also proves that
      // it had not fired.
      if (read(fd, &c, 1) == 1) replied = loop_.StopTimer(timeout);
    });
    loop_.Watch(slow[0], platform::kReadable, [&](int fd, unsigned) {
      char c;
      if (read(fd, &c, 1) == 1) block();
    });
    if (!blockedInTimer) {
      ASSERT_EQ(write(slow[1], "s", 1), 1);
    }
    RunUntil([&] { return replied || timedOut; });
    EXPECT_TRUE(replied);
    EXPECT_FALSE(timedOut);
    // Unwatched before closing, since the next round's pipes may be given the same descriptor
    // numbers.
    loop_.Unwatch(slow[0]);
    loop_.Unwatch(reply[0]);
    for (int fd : {slow[0], slow[1], reply[0], reply[1]}) close(fd);
  }
}

TEST_F(QtLoopTest, UnwatchAndRewatchFromInsideTheCallback) {
  int calls = 0;
  loop_.Watch(fds_[0], platform::kReadable, [&](int fd, unsigned) {
    ++calls;
    loop_.Unwatch(fd);
  });
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  RunUntil([&] { return calls > 0; });
  EXPECT_FALSE(loop_.RunOnce(20)) << "the unread byte is no longer watched";
  EXPECT_EQ(calls, 1);

  std::vector<std::string> who;
  // No new write is needed: the byte the first watch left unread still makes the descriptor
  // readable.
  loop_.Watch(fds_[0], platform::kReadable, [&](int fd, unsigned) {
    who.push_back("first");
    // Replaces the watch whose callback is running. The byte is still unread, so the next report
    // must go to the new callback.
    loop_.Watch(fd, platform::kReadable, [&](int fd2, unsigned) {
      who.push_back("second");
      char buf[8];
      while (read(fd2, buf, sizeof buf) > 0) {
      }
      loop_.Unwatch(fd2);
    });
  });
  RunUntil([&] { return who.size() == 2; });
  EXPECT_EQ(who, (std::vector<std::string>{"first", "second"}));
}

// A handler that runs a modal dialog: timers and sockets go on being served
// inside it, and the dialog's own timer ends it.
TEST_F(QtLoopTest, ModalDialogInsideATimerKeepsServingTheLoop) {
  QDialog dialog;
  loop_.Watch(fds_[0], platform::kReadable, [&](int fd, unsigned) {
    char buf[8];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    seen_.push_back("socket");
    loop_.StartTimer(1, [&](uint32_t, uint32_t) {
      seen_.push_back("close");
      dialog.accept();
    });
  });
  loop_.StartTimer(1, [&](uint32_t, uint32_t) {
    seen_.push_back("open");
    // Armed before exec(), which does not return until the dialog closes. From there each step
    // starts the next: this timer writes, the socket callback arms the closing timer, and that one
    // accepts the dialog.
    loop_.StartTimer(5, [&](uint32_t, uint32_t) {
      seen_.push_back("inner timer");
      ASSERT_EQ(write(fds_[1], "x", 1), 1);
    });
    const int result = dialog.exec();
    seen_.push_back(result == QDialog::Accepted ? "accepted" : "rejected");
  });
  RunUntil([&] { return seen_.size() == 5; });
  EXPECT_EQ(seen_,
            (std::vector<std::string>{"open", "inner timer", "socket", "close", "accepted"}));
}

TEST_F(QtLoopTest, RunServesUntilQuitAndNests) {
  loop_.StartTimer(1, [&](uint32_t, uint32_t) {
    seen_.push_back("outer");
    loop_.StartTimer(1, [&](uint32_t, uint32_t) {
      seen_.push_back("inner quits");
      loop_.Quit();
    });
    // Blocks inside the outer timer's callback until the inner timer calls Quit. The callback then
    // goes on, and its own Quit ends the outer Run.
    loop_.Run();  // nested
    seen_.push_back("nested returned");
    loop_.Quit();
  });
  loop_.Run();
  EXPECT_EQ(seen_, (std::vector<std::string>{"outer", "inner quits", "nested returned"}));
}

TEST_F(QtLoopTest, RunOnceReportsWhetherSomethingRan) {
  EXPECT_FALSE(loop_.RunOnce(0));
  EXPECT_FALSE(loop_.RunOnce(5));
  bool fired = false;
  loop_.StartTimer(1, [&](uint32_t, uint32_t) { fired = true; });
  bool ran = false;
  // Stops at the first pass that reports work, by which time the timer's callback must have run.
  for (int i = 0; i < 100 && !ran; ++i) ran = loop_.RunOnce(50);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(fired);
}

}  // namespace
