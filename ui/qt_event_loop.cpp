// SPDX-License-Identifier: Apache-2.0
#include "ui/qt_event_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/firing_timers.h"
#include "platform/poll_events.h"

namespace platform {

namespace {

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct LiveTimer {
  QTimer* timer;
  TimerCallback cb;
};

struct WatchEntry {
  int fd = -1;
  unsigned events = 0;
  FdCallback cb;
  QSocketNotifier* read = nullptr;
  QSocketNotifier* write = nullptr;
  // Qt has no notifier for the peer's close alone (a read notifier would
  // spin on data left unread): an epoll set holding just that condition.
  QSocketNotifier* peer_closed = nullptr;
  int peer_closed_set = -1;
  bool in_ready_set = false;
};

// A notifier may be dropped from inside its own activation; it is disabled
// at once and deleted once control is back in an event loop.
void Retire(QSocketNotifier*& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier->deleteLater();
  notifier = nullptr;
}

void RetirePeerClosed(WatchEntry& entry) {
  Retire(entry.peer_closed);
  if (entry.peer_closed_set >= 0) close(entry.peer_closed_set);
  entry.peer_closed_set = -1;
}

}  // namespace

struct QtEventLoop::Impl {
  QObject context;  // receiver of every connection; dies with the loop
  std::unordered_map<uint32_t, LiveTimer> live;
  FiringTimers firing;
  uint32_t next_id = 1;
  std::map<int, std::shared_ptr<WatchEntry>> watches;
  std::vector<QEventLoop*> runs;  // innermost last
  uint64_t dispatched = 0;        // callbacks run, for RunOnce
  // Every watched fd's read side, asked before a timer fires: Qt may take a
  // due timer before a notifier whose data came in meanwhile.
  int ready_set = epoll_create1(EPOLL_CLOEXEC);
  bool serving_waiting = false;
  std::vector<epoll_event> ready_events;

  ~Impl() {
    if (ready_set >= 0) close(ready_set);
  }

  bool IdInUse(uint32_t id) const {
    if (live.count(id)) return true;
    return firing.Contains(id);
  }

  void Fire(uint32_t id) {
    if (!live.count(id)) return;  // stopped after Qt queued the expiry
    ServeWaiting();
    auto it = live.find(id);
    if (it == live.end()) return;  // a reply just read stopped it
    it->second.timer->deleteLater();
    TimerCallback cb = std::move(it->second.cb);
    live.erase(it);
    FiringTimers::Guard done(firing, id);
    ++dispatched;
    cb(id, static_cast<uint32_t>(MonotonicMs()));
  }

  void Activated(const std::shared_ptr<WatchEntry>& entry) {
    // The watch may have been dropped or replaced while the activation was
    // on its way; the fd number may already name something else.
    auto it = watches.find(entry->fd);
    if (it == watches.end() || it->second != entry || entry->events == 0) return;
    pollfd p{entry->fd, ToPoll(entry->events), 0};
    if (poll(&p, 1, 0) <= 0) return;
    if (p.revents & POLLNVAL) {
      // Closed without Unwatch: nothing left to report to.
      LeaveReadySet(*entry);
      Retire(entry->read);
      Retire(entry->write);
      RetirePeerClosed(*entry);
      watches.erase(it);
      return;
    }
    const unsigned events = FromPoll(p.revents) & (entry->events | kError | kHangup);
    if (events == 0) return;
    ++dispatched;
    std::shared_ptr<WatchEntry> keep = entry;  // the callback may Unwatch
    FdCallback cb = keep->cb;
    cb(keep->fd, events);
  }

  // What has arrived is read before a time-out is taken as expired,
  // however long some callback held the loop.
  void ServeWaiting() {
    if (ready_set < 0 || serving_waiting || watches.empty()) return;
    serving_waiting = true;
    ready_events.resize(watches.size());
    const int n =
        epoll_wait(ready_set, ready_events.data(), static_cast<int>(ready_events.size()), 0);
    std::vector<std::shared_ptr<WatchEntry>> ready;
    for (int i = 0; i < n; ++i) {
      auto it = watches.find(ready_events[i].data.fd);
      if (it != watches.end()) ready.push_back(it->second);
    }
    for (const auto& entry : ready) Activated(entry);
    serving_waiting = false;
  }

  void ApplyReadySet(WatchEntry& entry) {
    if (ready_set < 0) return;
    uint32_t want = 0;
    if (entry.events & kReadable) want |= EPOLLIN;
    if (entry.events & kPeerClosed) want |= EPOLLRDHUP;
    if (want == 0) {
      if (entry.in_ready_set) epoll_ctl(ready_set, EPOLL_CTL_DEL, entry.fd, nullptr);
      entry.in_ready_set = false;
      return;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = entry.fd;
    int rc =
        epoll_ctl(ready_set, entry.in_ready_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry.fd, &ev);
    // The fd may have been closed and its number reused behind our back.
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(ready_set, EPOLL_CTL_ADD, entry.fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(ready_set, EPOLL_CTL_MOD, entry.fd, &ev);
    entry.in_ready_set = rc == 0;
  }

  void LeaveReadySet(WatchEntry& entry) {
    if (ready_set >= 0 && entry.in_ready_set)
      epoll_ctl(ready_set, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.in_ready_set = false;
  }

  QSocketNotifier* MakeNotifier(const std::shared_ptr<WatchEntry>& entry,
                                QSocketNotifier::Type type, int on_fd) {
    auto* n = new QSocketNotifier(on_fd, type, &context);
    std::weak_ptr<WatchEntry> weak = entry;
    QObject::connect(n, &QSocketNotifier::activated, &context, [this, weak] {
      if (auto e = weak.lock()) Activated(e);
    });
    return n;
  }

  void Apply(const std::shared_ptr<WatchEntry>& entry) {
    const bool want_read = entry->events & kReadable;
    const bool want_write = entry->events & kWritable;
    // With kReadable the read notifier sees the close too.
    const bool want_peer_closed = (entry->events & kPeerClosed) && !want_read;
    if (want_read && !entry->read)
      entry->read = MakeNotifier(entry, QSocketNotifier::Read, entry->fd);
    if (want_write && !entry->write)
      entry->write = MakeNotifier(entry, QSocketNotifier::Write, entry->fd);
    if (want_peer_closed && !entry->peer_closed) {
      entry->peer_closed_set = epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLRDHUP;
      ev.data.fd = entry->fd;
      if (entry->peer_closed_set >= 0 &&
          epoll_ctl(entry->peer_closed_set, EPOLL_CTL_ADD, entry->fd, &ev) == 0) {
        entry->peer_closed = MakeNotifier(entry, QSocketNotifier::Read, entry->peer_closed_set);
      } else {
        RetirePeerClosed(*entry);
      }
    }
    if (entry->read) entry->read->setEnabled(want_read);
    if (entry->write) entry->write->setEnabled(want_write);
    if (entry->peer_closed) entry->peer_closed->setEnabled(want_peer_closed);
    ApplyReadySet(*entry);
  }
};

QtEventLoop::QtEventLoop() : impl_(new Impl) {}

// The context object takes its timers and notifiers with it.
QtEventLoop::~QtEventLoop() {
  for (auto& [fd, entry] : impl_->watches) RetirePeerClosed(*entry);
  delete impl_;
}

uint32_t QtEventLoop::StartTimer(uint32_t interval_ms, TimerCallback cb) {
  if (!cb) {
    errno = EINVAL;
    return 0;
  }
  const uint32_t id = AllocateTimerId(
      impl_->next_id, [this](uint32_t candidate) { return impl_->IdInUse(candidate); });
  auto* timer = new QTimer(&impl_->context);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, &impl_->context, [d = impl_, id] { d->Fire(id); });
  impl_->live.emplace(id, LiveTimer{timer, std::move(cb)});
  // QTimer takes a signed interval; longer ones are capped (24 days).
  timer->start(static_cast<int>(std::min<uint32_t>(interval_ms, 0x7fffffffu)));
  return id;
}

bool QtEventLoop::StopTimer(uint32_t id) {
  auto it = impl_->live.find(id);
  if (id != 0 && it != impl_->live.end()) {
    it->second.timer->stop();
    it->second.timer->deleteLater();
    impl_->live.erase(it);
    return true;
  }
  // The expired timer whose callback is running: stopping it once succeeds.
  if (impl_->firing.Stop(id)) return true;
  errno = EINVAL;
  return false;
}

uint32_t QtEventLoop::TickMs() const { return static_cast<uint32_t>(MonotonicMs()); }

size_t QtEventLoop::PendingTimers() const { return impl_->live.size(); }

void QtEventLoop::Watch(int fd, unsigned events, FdCallback cb) {
  if (fd < 0) return;
  Unwatch(fd);
  auto entry = std::make_shared<WatchEntry>();
  entry->fd = fd;
  entry->events = events & kWatchable;
  entry->cb = std::move(cb);
  impl_->watches[fd] = entry;
  impl_->Apply(entry);
}

void QtEventLoop::UpdateWatch(int fd, unsigned events) {
  auto it = impl_->watches.find(fd);
  if (it == impl_->watches.end()) return;
  it->second->events = events & kWatchable;
  impl_->Apply(it->second);
}

void QtEventLoop::Unwatch(int fd) {
  auto it = impl_->watches.find(fd);
  if (it == impl_->watches.end()) return;
  impl_->LeaveReadySet(*it->second);
  Retire(it->second->read);
  Retire(it->second->write);
  RetirePeerClosed(*it->second);
  impl_->watches.erase(it);
}

void QtEventLoop::Run() {
  QEventLoop loop;
  impl_->runs.push_back(&loop);
  loop.exec();
  impl_->runs.pop_back();
}

void QtEventLoop::Quit() {
  if (!impl_->runs.empty()) impl_->runs.back()->exit(0);
}

bool QtEventLoop::RunOnce(int max_wait_ms) {
  const uint64_t before = impl_->dispatched;
  if (max_wait_ms == 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return impl_->dispatched != before;
  }
  bool woken = false;
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  QObject::connect(&wake, &QTimer::timeout, [&woken] { woken = true; });
  if (max_wait_ms > 0) wake.start(max_wait_ms);
  while (impl_->dispatched == before && !woken) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return impl_->dispatched != before;
}

}  // namespace platform
