// SPDX-License-Identifier: Apache-2.0
// The loop's timers, watches, turns and fairness, the same on every system;
// the system waits for the fds (poll_system.h).
#include "platform/poll_loop.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/firing_timers.h"
#include "platform/poll_events.h"
#include "platform/poll_system.h"
#include "platform/recycled_nodes.h"

namespace platform {

namespace {

using poll_system::MonotonicMs;
using WatchEntry = poll_system::Watch;

// On the virtual clock ptys still deliver on the kernel's own time: wait this
// long for them before jumping ahead, or a prompt reply would look late.
constexpr int kVirtualSettleMs = 2;

struct HeapEntry {
  uint64_t deadline;
  uint64_t seq;
  uint32_t id;
};

// Min-heap order for std::push_heap & co.: later deadline = lower priority;
// equal deadlines keep start order.
bool Later(const HeapEntry& a, const HeapEntry& b) {
  if (a.deadline != b.deadline) return a.deadline > b.deadline;
  return a.seq > b.seq;
}

struct LiveTimer {
  uint64_t seq;
  TimerCallback cb;
};

// What one wait found ready: served a bounded number a turn, and every fd of
// it before the timers that were due when it was taken.
struct Snapshot {
  using Ready = poll_system::Ready;
  std::vector<Ready> ready;
  size_t next = 0;
  uint64_t takenAt = 0;  // the loop's time just before the wait
  bool Pending() const { return next < ready.size(); }
  void Clear() {
    ready.clear();  // releases the watches; keeps the capacity
    next = 0;
  }
};

}  // namespace

struct PollLoop::Impl {
  Clock clock;
  uint64_t virtual_now = 0;

  std::vector<HeapEntry> heap;  // may hold entries of stopped timers
  std::unordered_map<uint32_t, LiveTimer> live;
  // A message timer is restarted for every message.
  RecycledNodes<std::unordered_map<uint32_t, LiveTimer>> spare;
  FiringTimers firing;
  uint32_t next_id = 1;
  uint64_t next_seq = 1;

  poll_system::Watches watches;
  poll_system::System* sys = nullptr;

  std::vector<bool*> quit_flags;  // one per active Run(), innermost last

  // One snapshot per nesting level: a callback may run a nested loop while
  // its caller still serves its own.
  std::deque<Snapshot> snapshots;
  size_t depth = 0;

  uint64_t turn = 1;
  uint64_t lastLookMs = 0;  // real time the last wait ended; 0: none yet
  uint64_t longestStallMs = 0;

  ~Impl() { poll_system::Close(sys); }

  uint64_t Now() const { return clock == Clock::kVirtual ? virtual_now : MonotonicMs(); }

  bool IdInUse(uint32_t id) const {
    if (live.count(id)) return true;
    return firing.Contains(id);
  }

  // Drops heap entries of timers that were stopped; keeps the heap from
  // growing when timers are restarted far more often than they expire.
  void Compact() {
    std::vector<HeapEntry> kept;
    kept.reserve(live.size());
    for (const auto& e : heap) {
      auto it = live.find(e.id);
      if (it != live.end() && it->second.seq == e.seq) kept.push_back(e);
    }
    heap.swap(kept);
    std::make_heap(heap.begin(), heap.end(), Later);
  }

  // Pops stale entries; returns the live top or nullptr.
  const HeapEntry* Top() {
    while (!heap.empty()) {
      const HeapEntry& top = heap.front();
      auto it = live.find(top.id);
      if (it != live.end() && it->second.seq == top.seq) return &top;
      std::pop_heap(heap.begin(), heap.end(), Later);
      heap.pop_back();
    }
    return nullptr;
  }

  bool DueBy(uint64_t when) {
    const HeapEntry* top = Top();
    return top && top->deadline <= when;
  }

  // Fires every timer due by `until` that was started before this call (a
  // timer started from a callback with interval 0 waits for the next round,
  // so a self-restarting timer cannot starve everything else).
  bool FireDue(uint64_t until) {
    const uint64_t seq_limit = next_seq;
    bool fired = false;
    for (;;) {
      const HeapEntry* top = Top();
      if (!top || top->deadline > until || top->seq >= seq_limit) break;
      const uint32_t id = top->id;
      std::pop_heap(heap.begin(), heap.end(), Later);
      heap.pop_back();
      auto it = live.find(id);
      TimerCallback cb = std::move(it->second.cb);
      spare.Retire(live, it);
      FiringTimers::Guard done(firing, id);
      cb(id, static_cast<uint32_t>(Now()));
      fired = true;
    }
    return fired;
  }

  // --- taking and serving snapshots ---

  // Waits up to timeout_ms of real time for fds to become ready and records
  // which are. An fd closed without Unwatch is dropped (nothing is left to
  // report to).
  void Take(Snapshot& s, int timeout_ms) {
    s.Clear();
    s.takenAt = Now();
    const uint64_t start = MonotonicMs();
    if (lastLookMs != 0) longestStallMs = std::max(longestStallMs, start - lastLookMs);
    struct Looked {
      uint64_t& at;
      ~Looked() { at = MonotonicMs(); }
    } looked{lastLookMs};
    if (watches.empty()) {
      // On the virtual clock nothing can arrive without a watched fd.
      if (timeout_ms != 0 && clock == Clock::kReal) poll_system::Pause(timeout_ms);
      return;
    }
    poll_system::Wait(*sys, clock == Clock::kVirtual, timeout_ms, s.ready);
    // Lowest fd first, as with poll(): the order does not depend on which
    // backend runs.
    std::sort(s.ready.begin(), s.ready.end(),
              [](const Snapshot::Ready& a, const Snapshot::Ready& b) { return a.fd < b.fd; });
  }

  // Runs the callbacks of the snapshot's next fds, at most
  // kMaxSocketCallsPerTurn. Returns true when some callback ran.
  bool Serve(Snapshot& s, bool fresh) {
    ++depth;
    struct Leave {
      size_t& depth;
      ~Leave() { --depth; }
    } leave{depth};
    const size_t to = std::min(s.ready.size(), s.next + PollLoop::kMaxSocketCallsPerTurn);
    // Something in between may have read what an older snapshot found.
    if (!fresh) poll_system::Recheck(*sys, s.ready, s.next, to);
    bool ran = false;
    for (; s.next < to;) {
      Snapshot::Ready& r = s.ready[s.next++];
      const std::shared_ptr<WatchEntry> entry = std::move(r.entry);
      // An earlier callback may have dropped or replaced this watch (and the
      // fd number may now belong to something else): then the event is stale.
      auto it = watches.find(r.fd);
      if (it == watches.end() || it->second != entry) continue;
      if (entry->events == 0) continue;
      const unsigned events = r.events & (entry->events | kError | kHangup);
      if (events == 0) continue;
      entry->cb(entry->fd, events);  // entry is kept alive by the local copy
      ran = true;
    }
    if (!s.Pending()) s.Clear();
    return ran;
  }

  Snapshot& Current() {
    while (snapshots.size() <= depth) snapshots.emplace_back();
    return snapshots[depth];
  }
};

PollLoop::PollLoop(Clock clock, Backend backend) : impl_(new Impl) {
  impl_->clock = clock;
  impl_->sys = poll_system::Open(backend, impl_->watches);
}

PollLoop::~PollLoop() { delete impl_; }

uint32_t PollLoop::StartTimer(uint32_t interval_ms, TimerCallback cb) {
  if (!cb) {
    errno = EINVAL;
    return 0;
  }
  const uint32_t id = AllocateTimerId(
      impl_->next_id, [this](uint32_t candidate) { return impl_->IdInUse(candidate); });
  const uint64_t seq = impl_->next_seq++;
  impl_->spare.Put(impl_->live, id, LiveTimer{seq, std::move(cb)});
  impl_->heap.push_back({impl_->Now() + interval_ms, seq, id});
  std::push_heap(impl_->heap.begin(), impl_->heap.end(), Later);
  if (impl_->heap.size() > 64 && impl_->heap.size() > 2 * impl_->live.size()) impl_->Compact();
  return id;
}

bool PollLoop::StopTimer(uint32_t id) {
  if (id != 0) {
    if (auto it = impl_->live.find(id); it != impl_->live.end()) {
      impl_->spare.Retire(impl_->live, it);
      return true;
    }
  }
  // The expired timer whose callback is running: stopping it once succeeds.
  if (impl_->firing.Stop(id)) return true;
  errno = EINVAL;
  return false;
}

uint32_t PollLoop::TickMs() const { return static_cast<uint32_t>(NowMs()); }

uint64_t PollLoop::NowMs() const { return impl_->Now(); }

bool PollLoop::IsVirtual() const { return impl_->clock == Clock::kVirtual; }

uint64_t PollLoop::LongestStallMs() const { return impl_->longestStallMs; }

size_t PollLoop::PendingTimers() const { return impl_->live.size(); }

uint64_t PollLoop::Turn() const { return impl_->turn; }

void PollLoop::Watch(int fd, unsigned events, FdCallback cb) {
  if (fd < 0) return;
  auto entry = std::make_shared<WatchEntry>();
  entry->fd = fd;
  entry->events = events & kWatchable;
  entry->cb = std::move(cb);
  auto it = impl_->watches.find(fd);
  if (it != impl_->watches.end()) {
    // Registered again whatever the mask: the fd number may now name
    // another file than the one in the set.
    entry->inSet = it->second->inSet;
    it->second->inSet = false;
    it->second = entry;
  } else {
    impl_->watches.emplace(fd, entry);
  }
  poll_system::Apply(*impl_->sys, *entry);
}

void PollLoop::UpdateWatch(int fd, unsigned events) {
  auto it = impl_->watches.find(fd);
  if (it == impl_->watches.end()) return;
  it->second->events = events & kWatchable;
  poll_system::Apply(*impl_->sys, *it->second);
}

void PollLoop::Unwatch(int fd) {
  auto it = impl_->watches.find(fd);
  if (it == impl_->watches.end()) return;
  poll_system::Remove(*impl_->sys, *it->second);
  impl_->watches.erase(it);
}

void PollLoop::Run() {
  bool quit = false;
  impl_->quit_flags.push_back(&quit);
  while (!quit) RunOnce(-1);
  impl_->quit_flags.pop_back();
}

void PollLoop::Quit() {
  if (!impl_->quit_flags.empty()) *impl_->quit_flags.back() = true;
}

// One turn serves a bounded number of ready fds, then the timers that were
// due before the fds were looked at. A reply that had arrived by then is
// read before its time-out can be taken as expired, however long some
// callback took; and when more fds are ready than a turn serves, the rest
// come first in the next turns, before anything is waited for again.
bool PollLoop::RunOnce(int max_wait_ms) {
  Impl& d = *impl_;
  ++d.turn;
  Snapshot& s = d.Current();
  if (s.Pending()) {
    bool ran = d.Serve(s, false);
    if (!s.Pending()) ran = d.FireDue(s.takenAt) || ran;
    return ran;
  }

  const bool dueNow = d.DueBy(d.Now());
  if (d.clock == Clock::kReal) {
    int wait = max_wait_ms;
    if (dueNow) {
      wait = 0;
    } else if (const HeapEntry* next = d.Top()) {
      const uint64_t now = d.Now();
      const uint64_t until = next->deadline > now ? next->deadline - now : 0;
      if (wait < 0 || until < static_cast<uint64_t>(wait)) wait = static_cast<int>(until);
    }
    d.Take(s, wait);
    bool ran = d.Serve(s, true);
    if (s.Pending()) return ran;
    ran = d.FireDue(s.takenAt) || ran;
    // Waited up to a timer's deadline: look once more, then fire it.
    if (!dueNow && wait != 0 && d.DueBy(d.Now())) {
      d.Take(s, 0);
      ran = d.Serve(s, true) || ran;
      if (!s.Pending()) ran = d.FireDue(s.takenAt) || ran;
    }
    return ran;
  }

  // Virtual clock: time moves only by jumps, and only when nothing is ready.
  const bool settle = !dueNow && max_wait_ms != 0;
  d.Take(s, settle ? kVirtualSettleMs : 0);
  bool ran = d.Serve(s, true);
  if (s.Pending()) return ran;
  ran = d.FireDue(s.takenAt) || ran;
  if (ran || !settle) return ran;
  const HeapEntry* next = d.Top();
  const uint64_t now = d.Now();
  if (next && (max_wait_ms < 0 || next->deadline <= now + static_cast<uint64_t>(max_wait_ms))) {
    if (next->deadline > now) d.virtual_now = next->deadline;
    return d.FireDue(d.virtual_now);
  }
  if (max_wait_ms > 0) d.virtual_now = now + static_cast<uint64_t>(max_wait_ms);
  return false;
}

void PollLoop::RunFor(uint32_t ms) {
  const uint64_t end = NowMs() + ms;
  for (uint64_t now = NowMs(); now < end; now = NowMs()) {
    const uint64_t left = end - now;
    RunOnce(static_cast<int>(std::min<uint64_t>(left, 1u << 30)));
  }
}

bool PollLoop::RunUntil(const std::function<bool()>& pred, uint32_t max_ms) {
  const uint64_t end = NowMs() + max_ms;
  for (uint64_t now = NowMs(); !pred() && now < end; now = NowMs()) {
    const uint64_t left = end - now;
    RunOnce(static_cast<int>(std::min<uint64_t>(left, 1u << 30)));
  }
  return pred();
}

}  // namespace platform
