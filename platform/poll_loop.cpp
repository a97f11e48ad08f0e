#include "platform/poll_loop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/firing_timers.h"
#include "platform/poll_events.h"

namespace platform {

namespace {

// On the virtual clock ptys still deliver on the kernel's own time: wait this
// long for them before jumping ahead, or a prompt reply would look late.
constexpr int kVirtualSettleMs = 2;

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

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

struct WatchEntry {
  int fd;
  unsigned events;
  FdCallback cb;
};

}  // namespace

struct PollLoop::Impl {
  Clock clock;
  uint64_t virtual_now = 0;

  std::vector<HeapEntry> heap;  // may hold entries of stopped timers
  std::unordered_map<uint32_t, LiveTimer> live;
  FiringTimers firing;
  uint32_t next_id = 1;
  uint64_t next_seq = 1;

  std::map<int, std::shared_ptr<WatchEntry>> watches;

  std::vector<bool*> quit_flags;  // one per active Run(), innermost last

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

  // Fires every timer due at the current time that was started before this
  // call (a timer started from a callback with interval 0 waits for the next
  // round, so a self-restarting timer cannot starve everything else).
  bool FireDue() {
    const uint64_t seq_limit = next_seq;
    bool fired = false;
    for (;;) {
      const HeapEntry* top = Top();
      if (!top || top->deadline > Now() || top->seq >= seq_limit) break;
      const uint32_t id = top->id;
      std::pop_heap(heap.begin(), heap.end(), Later);
      heap.pop_back();
      auto it = live.find(id);
      TimerCallback cb = std::move(it->second.cb);
      live.erase(it);
      FiringTimers::Guard done(firing, id);
      cb(id, static_cast<uint32_t>(Now()));
      fired = true;
    }
    return fired;
  }

  // Buffers of one poll, kept between turns. One set per nesting level: a
  // callback may run a nested loop while its caller still walks its own.
  struct PollBuffers {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<WatchEntry>> entries;
  };
  std::deque<PollBuffers> buffers;
  size_t depth = 0;
  int resume_fd = -1;  // where the next turn starts when the last one was cut

  // Polls the watched fds for up to timeout_ms of real time and dispatches
  // what is ready, at most kMaxSocketCallsPerTurn callbacks. Returns true
  // when some callback ran.
  bool PollAndDispatch(int timeout_ms) {
    if (buffers.size() <= depth) buffers.emplace_back();
    PollBuffers& b = buffers[depth];
    ++depth;
    struct Leave {
      Impl& d;
      PollBuffers& b;
      ~Leave() {
        b.entries.clear();  // release the watches; keep the capacity
        --d.depth;
      }
    } leave{*this, b};

    b.fds.clear();
    for (const auto& [fd, entry] : watches) {
      if (entry->events == 0) continue;
      b.fds.push_back({fd, ToPoll(entry->events), 0});
      b.entries.push_back(entry);
    }
    if (b.fds.empty()) {
      // On the virtual clock nothing can arrive without a watched fd.
      if (timeout_ms != 0 && clock == Clock::kReal) poll(nullptr, 0, timeout_ms);
      return false;
    }
    const int n = poll(b.fds.data(), b.fds.size(), timeout_ms);
    if (n <= 0) return false;

    // Start where the last cut turn stopped, so every fd gets its turn.
    size_t first = 0;
    if (resume_fd >= 0) {
      while (first < b.fds.size() && b.fds[first].fd < resume_fd) ++first;
      if (first == b.fds.size()) first = 0;
    }
    resume_fd = -1;
    bool ran = false;
    size_t calls = 0;
    for (size_t k = 0; k < b.fds.size(); ++k) {
      const size_t i = (first + k) % b.fds.size();
      const short revents = b.fds[i].revents;
      if (revents == 0) continue;
      if (calls == PollLoop::kMaxSocketCallsPerTurn) {
        resume_fd = b.fds[i].fd;
        break;
      }
      const std::shared_ptr<WatchEntry>& entry = b.entries[i];
      // An earlier callback may have dropped or replaced this watch (and the
      // fd number may now belong to something else): then the event is stale.
      auto it = watches.find(entry->fd);
      if (it == watches.end() || it->second != entry) continue;
      if (revents & POLLNVAL) {
        // Closed without Unwatch: nothing left to report to.
        watches.erase(it);
        continue;
      }
      if (entry->events == 0) continue;
      unsigned events = FromPoll(revents) & (entry->events | kError | kHangup);
      if (events == 0) continue;
      ++calls;
      entry->cb(entry->fd, events);  // entry is kept alive by b.entries
      ran = true;
    }
    return ran;
  }
};

PollLoop::PollLoop(Clock clock) : impl_(new Impl) { impl_->clock = clock; }

PollLoop::~PollLoop() { delete impl_; }

uint32_t PollLoop::StartTimer(uint32_t interval_ms, TimerCallback cb) {
  if (!cb) {
    errno = EINVAL;
    return 0;
  }
  const uint32_t id = AllocateTimerId(
      impl_->next_id, [this](uint32_t candidate) { return impl_->IdInUse(candidate); });
  const uint64_t seq = impl_->next_seq++;
  impl_->live.emplace(id, LiveTimer{seq, std::move(cb)});
  impl_->heap.push_back({impl_->Now() + interval_ms, seq, id});
  std::push_heap(impl_->heap.begin(), impl_->heap.end(), Later);
  if (impl_->heap.size() > 64 && impl_->heap.size() > 2 * impl_->live.size()) impl_->Compact();
  return id;
}

bool PollLoop::StopTimer(uint32_t id) {
  if (id != 0 && impl_->live.erase(id)) return true;
  // The expired timer whose callback is running: stopping it once succeeds.
  if (impl_->firing.Stop(id)) return true;
  errno = EINVAL;
  return false;
}

uint32_t PollLoop::TickMs() const { return static_cast<uint32_t>(NowMs()); }

uint64_t PollLoop::NowMs() const { return impl_->Now(); }

bool PollLoop::IsVirtual() const { return impl_->clock == Clock::kVirtual; }

size_t PollLoop::PendingTimers() const { return impl_->live.size(); }

void PollLoop::Watch(int fd, unsigned events, FdCallback cb) {
  if (fd < 0) return;
  auto entry = std::make_shared<WatchEntry>();
  entry->fd = fd;
  entry->events = events & kWatchable;
  entry->cb = std::move(cb);
  impl_->watches[fd] = std::move(entry);
}

void PollLoop::UpdateWatch(int fd, unsigned events) {
  auto it = impl_->watches.find(fd);
  if (it != impl_->watches.end()) it->second->events = events & kWatchable;
}

void PollLoop::Unwatch(int fd) { impl_->watches.erase(fd); }

void PollLoop::Run() {
  bool quit = false;
  impl_->quit_flags.push_back(&quit);
  while (!quit) RunOnce(-1);
  impl_->quit_flags.pop_back();
}

void PollLoop::Quit() {
  if (!impl_->quit_flags.empty()) *impl_->quit_flags.back() = true;
}

// One turn: the timers that are due, then one poll and the sockets that are
// ready (a bounded number of them), so neither can starve the other.
bool PollLoop::RunOnce(int max_wait_ms) {
  Impl& d = *impl_;
  bool ran = d.FireDue();
  if (ran || max_wait_ms == 0) return d.PollAndDispatch(0) || ran;

  const HeapEntry* next = d.Top();
  if (d.clock == Clock::kReal) {
    int wait = max_wait_ms;
    if (next) {
      const uint64_t now = d.Now();
      const uint64_t until = next->deadline > now ? next->deadline - now : 0;
      if (wait < 0 || until < static_cast<uint64_t>(wait)) wait = static_cast<int>(until);
    }
    ran = d.PollAndDispatch(wait);
    return d.FireDue() || ran;
  }

  // Virtual clock: time moves only by jumps, and only when nothing is ready.
  if (d.PollAndDispatch(kVirtualSettleMs)) return true;
  next = d.Top();
  const uint64_t now = d.Now();
  if (next && (max_wait_ms < 0 || next->deadline <= now + static_cast<uint64_t>(max_wait_ms))) {
    if (next->deadline > now) d.virtual_now = next->deadline;
    return d.FireDue();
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
