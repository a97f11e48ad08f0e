// SPDX-License-Identifier: Apache-2.0
#include "support/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "support/app.h"
#include "tests/testkit/testkit.h"

namespace {

// Keeps three timer variables and clears the one that expired, as owners do.
class Owner : public CTimer {
 public:
  // The loop is optional; giving one turns on the check of the time passed to ProcessTimer.
  explicit Owner(platform::PollLoop* loop = nullptr) : loop_(loop) {}

  // Clears the variable and records the id before anything can throw, so a failing expiry is still
  // counted and leaves no old id behind.
  void ProcessTimer(uint32_t id, uint32_t time) override {
    for (uint32_t* var : {&a, &b, &c})
      if (*var == id) *var = 0;
    expiries.push_back(id);
    if (loop_) {
      EXPECT_EQ(time, loop_->TickMs());
    }
    if (throwOnce) {
      // Reset before the throw, so that only the first expiry fails and the next one runs
      // normally.
      throwOnce = false;
      throw std::runtime_error("owner failed");
    }
  }

  // Counts this object's entries in the registry, which all timers share, by comparing the owner
  // pointers.
  size_t Entries() const {
    const auto& reg = CTimer::Registry();
    return static_cast<size_t>(std::count_if(
        reg.begin(), reg.end(), [this](const CTimerEvent& e) { return e.owner == this; }));
  }

  uint32_t a = 0, b = 0, c = 0;
  std::vector<uint32_t> expiries;
  bool throwOnce = false;

 private:
  platform::PollLoop* loop_;
};

// An owner that forgets to clear its variable when its timer expires.
class Careless : public CTimer {
 public:
  // Leaves id holding the number of the expired timer, which the test of a late KillTimer relies
  // on.
  void ProcessTimer(uint32_t, uint32_t) override { ++expiries; }
  uint32_t id = 0;
  int expiries = 0;
};

class TimerTest : public ::testing::Test {
 protected:
  testkit::LoopFixture fx;
};

TEST_F(TimerTest, SettingAVariableAgainReplacesItsTimer) {
  Owner owner;
  owner.settimer(100, owner.a);
  // The ids are copied because the variable is overwritten by the next settimer and cleared on
  // expiry.
  const uint32_t first = owner.a;
  owner.settimer(300, owner.a);
  const uint32_t second = owner.a;
  EXPECT_NE(second, first);
  // The replaced timer must be gone from both places: the registry and the loop itself.
  EXPECT_EQ(owner.Entries(), 1u);
  EXPECT_EQ(fx.loop().PendingTimers(), 1u);

  // Runs past both 100 and 300, so the first timer would have shown itself had it still been
  // running.
  fx.loop().RunFor(1000);
  EXPECT_EQ(owner.expiries, std::vector<uint32_t>{second});
  EXPECT_EQ(owner.Entries(), 0u);
  EXPECT_TRUE(fx.LogTexts().empty());
  EXPECT_TRUE(fx.MessageBoxes().empty());
}

// A running timer of its own is moved on under the same id; a variable
// holding nothing or another owner's id is set as settimer sets it (which
// stops what the id named), never moving the other owner's timer.
TEST_F(TimerTest, RestartMovesOnlyItsOwnRunningTimer) {
  Owner owner(&fx.loop()), other(&fx.loop());
  owner.settimer(100, owner.a);
  const uint32_t kept = owner.a;
  fx.loop().RunFor(50);
  // Restarted at 50 for another 100, the timer is now due at 150. The next run stops at 130, past
  // the old time of 100, and the one after it at 170.
  owner.RestartTimer(100, owner.a);
  EXPECT_EQ(owner.a, kept);
  fx.loop().RunFor(80);  // past the first expiry, short of the moved one
  EXPECT_TRUE(owner.expiries.empty());
  fx.loop().RunFor(40);
  EXPECT_EQ(owner.expiries, std::vector<uint32_t>{kept});

  owner.RestartTimer(100, owner.b);  // holds nothing yet
  EXPECT_NE(owner.b, 0u);
  other.settimer(100, other.c);
  owner.c = other.c;  // another owner's running timer
  owner.RestartTimer(200, owner.c);
  // The new timer has an id of its own, while other.c still holds the number of the timer that was
  // stopped.
  EXPECT_NE(owner.c, other.c);
  // The two entries are those for b and c; the one for a left the registry when it expired.
  EXPECT_EQ(owner.Entries(), 2u);
  EXPECT_EQ(other.Entries(), 0u);
  fx.loop().RunFor(1000);
  EXPECT_TRUE(other.expiries.empty());
  // One expiry each for a, b and c.
  EXPECT_EQ(owner.expiries.size(), 3u);
  EXPECT_TRUE(fx.LogTexts().empty());
}

TEST_F(TimerTest, ExpiryReachesOnlyItsOwnerOnce) {
  Owner first(&fx.loop()), second(&fx.loop());
  first.settimer(100, first.a);
  second.settimer(500, second.b);
  const uint32_t firstId = first.a, secondId = second.b;

  fx.loop().RunFor(200);
  EXPECT_EQ(first.expiries, std::vector<uint32_t>{firstId});
  EXPECT_EQ(first.a, 0u);
  EXPECT_TRUE(second.expiries.empty());
  // An expired timer leaves the registry by itself, so only the one due at 500 remains at 200.
  ASSERT_EQ(CTimer::Registry().size(), 1u);
  EXPECT_EQ(CTimer::Registry()[0].owner, &second);

  fx.loop().RunFor(1000);
  EXPECT_EQ(first.expiries, std::vector<uint32_t>{firstId});
  EXPECT_EQ(second.expiries, std::vector<uint32_t>{secondId});
  EXPECT_TRUE(CTimer::Registry().empty());
  EXPECT_TRUE(fx.LogTexts().empty());
  EXPECT_TRUE(fx.MessageBoxes().empty());
}

TEST_F(TimerTest, KillTimer) {
  Owner owner;
  uint32_t none = 0;
  // A variable holding zero names no timer, so the call does nothing and logs nothing.
  owner.KillTimer(none);
  EXPECT_TRUE(fx.LogTexts().empty());

  owner.settimer(100, owner.a);
  owner.settimer(100, owner.b);
  owner.KillTimer(owner.a);
  // KillTimer clears the caller's variable as well as stopping the timer; b is untouched and still
  // expires.
  EXPECT_EQ(owner.a, 0u);
  EXPECT_EQ(owner.Entries(), 1u);
  fx.loop().RunFor(500);
  EXPECT_EQ(owner.expiries.size(), 1u);
  EXPECT_TRUE(fx.LogTexts().empty());
}

TEST_F(TimerTest, VariableLeftHoldingAnExpiredIdLogsBothFailures) {
  Careless owner;
  owner.settimer(100, owner.id);
  // Copied now because KillTimer zeroes the variable even when it fails, and the expected log line
  // needs the old number.
  const uint32_t stale = owner.id;
  fx.loop().RunFor(500);
  ASSERT_EQ(owner.expiries, 1);

  owner.KillTimer(owner.id);
  EXPECT_EQ(owner.id, 0u);
  // Two lines are expected, in this order: the loop no longer knows the timer, and then the
  // registry has no entry for it either.
  EXPECT_EQ(fx.LogTexts(),
            (std::vector<std::string>{
                "Error - KillTimer Failed - " + std::to_string(EINVAL),
                "CTimer::KillTimer - Failed to Find Timer in List - " + std::to_string(stale)}));
}

TEST_F(TimerTest, ExpiriesBeforeDispatchIsEnabledAreDropped) {
  CBrixmondApp::SetTimerDispatchEnabled(false);
  Owner owner;
  owner.settimer(100, owner.a);
  fx.loop().RunFor(500);
  // The switch belongs to the whole application, so it is turned on again rather than left off for
  // whatever runs next.
  CBrixmondApp::SetTimerDispatchEnabled(true);

  EXPECT_TRUE(owner.expiries.empty());
  // A dropped expiry still takes its entry out of the registry, although ProcessTimer was not
  // called.
  EXPECT_EQ(owner.Entries(), 0u);
  EXPECT_TRUE(fx.MessageBoxes().empty());
}

TEST_F(TimerTest, DestroyingAnOwnerStopsAllItsTimers) {
  Owner survivor;
  survivor.settimer(100, survivor.a);
  {
    Owner owner;
    owner.settimer(100, owner.a);
    owner.settimer(200, owner.b);
    owner.settimer(300, owner.c);
    EXPECT_EQ(owner.Entries(), 3u);
  }
  // The three timers must vanish from the registry and the loop along with their owner, since an
  // expiry afterwards would call into a destroyed object. The survivor's single timer is all that
  // remains.
  EXPECT_EQ(CTimer::Registry().size(), 1u);
  EXPECT_EQ(fx.loop().PendingTimers(), 1u);
  fx.loop().RunFor(1000);
  EXPECT_EQ(survivor.expiries.size(), 1u);
  EXPECT_TRUE(fx.LogTexts().empty());
  EXPECT_TRUE(fx.MessageBoxes().empty());
}

TEST_F(TimerTest, FailingOrMissingProcessTimerIsLoggedAndTheLoopGoesOn) {
  Owner thrower;
  thrower.throwOnce = true;
  thrower.settimer(100, thrower.a);
  thrower.settimer(200, thrower.b);
  // A bare CTimer does not override ProcessTimer; the base version logs the same line as a handler
  // that throws.
  CTimer plain;
  uint32_t plainId = 0;
  plain.settimer(300, plainId);

  fx.loop().RunFor(1000);
  EXPECT_EQ(thrower.expiries.size(), 2u);
  // One line comes from the throw at 100 and one from the bare timer at 300; the expiry at 200
  // succeeds and logs nothing.
  EXPECT_EQ(fx.LogTexts(),
            (std::vector<std::string>{"Error in - ProcessTimer", "Error in - ProcessTimer"}));
  EXPECT_TRUE(CTimer::Registry().empty());
}

TEST_F(TimerTest, PeriodicWorkReArmsFromProcessTimer) {
  class Ticker : public CTimer {
   public:
    void ProcessTimer(uint32_t id, uint32_t) override {
      if (id != timer) return;
      // Emptied before settimer, which would otherwise first try to stop the expired id still held
      // here.
      timer = 0;
      ++ticks;
      settimer(50, timer);
    }
    uint32_t timer = 0;
    int ticks = 0;
  } ticker;
  ticker.settimer(50, ticker.timer);
  fx.loop().RunFor(1000);
  // 1000 / 50 gives 20, counting the tick due exactly at 1000. The one registry entry left is the
  // timer already set for the next tick.
  EXPECT_EQ(ticker.ticks, 20);
  EXPECT_EQ(CTimer::Registry().size(), 1u);
  EXPECT_TRUE(fx.LogTexts().empty());
}

TEST_F(TimerTest, UnknownExpiryIsReportedInMessageBoxes) {
  // Called directly with an id that settimer did not hand out. Stopping it fails first and the
  // missing owner is reported second, both in message boxes rather than the log.
  CTimer::OnTimerEnd(4242, 0);
  EXPECT_EQ(fx.MessageBoxes(),
            (std::vector<std::string>{"KillTimer Failed - " + std::to_string(EINVAL),
                                      "Servicing Unidentified Timer - 4242"}));
}

TEST_F(TimerTest, RefusedTimerLeavesTheVariableEmpty) {
  Owner owner;
  platform::EventLoop* loop = &fx.loop();
  // Without a loop settimer cannot start anything and reports ENODEV. The fixture's loop is put
  // back before the checks, and before owner is destroyed.
  platform::SetLoop(nullptr);
  owner.settimer(100, owner.a);
  platform::SetLoop(loop);
  EXPECT_EQ(owner.a, 0u);
  EXPECT_EQ(owner.Entries(), 0u);
  EXPECT_EQ(fx.LogTexts(),
            std::vector<std::string>{"CTimer::settimer() - Error returned from SetTimer - " +
                                     std::to_string(ENODEV)});
}

}  // namespace
