// SPDX-License-Identifier: Apache-2.0
// The POSIX loop's waits: epoll (poll() where epoll cannot serve).
#include "platform/poll_system.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/poll_events.h"

namespace platform::poll_system {

namespace {

uint32_t ToEpoll(unsigned events) {
  uint32_t e = 0;
  if (events & kReadable) e |= EPOLLIN;
  if (events & kWritable) e |= EPOLLOUT;
  if (events & kPeerClosed) e |= EPOLLRDHUP;
  return e;
}

unsigned FromEpoll(uint32_t e) {
  unsigned r = 0;
  if (e & (EPOLLIN | EPOLLPRI)) r |= kReadable;
  if (e & EPOLLOUT) r |= kWritable;
  if (e & EPOLLERR) r |= kError;
  if (e & EPOLLHUP) r |= kHangup;
  if (e & EPOLLRDHUP) r |= kPeerClosed;
  return r;
}

}  // namespace

struct System {
  explicit System(Watches& all) : watches(all) {}

  Watches& watches;
  // epoll where there is one: a wake costs the fds that are ready, not all.
  int epfd = -1;
  std::vector<epoll_event> epollEvents;
  std::vector<pollfd> pollFds;  // the poll() fallback's, and rechecks

  void Remove(Watch& entry) {
    if (epfd >= 0 && entry.inSet) epoll_ctl(epfd, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.inSet = false;
    entry.setMask = 0;
  }

  void DropEpoll() {
    if (epfd >= 0) close(epfd);
    epfd = -1;
    for (auto& [fd, entry] : watches) entry->inSet = false;
  }

  void PollAll(bool virtualClock, int timeout_ms, std::vector<Ready>& ready) {
    pollFds.clear();
    for (const auto& [fd, entry] : watches)
      if (entry->events != 0) pollFds.push_back({fd, ToPoll(entry->events), 0});
    if (pollFds.empty()) {
      if (timeout_ms != 0 && !virtualClock) Pause(timeout_ms);
      return;
    }
    const int n = poll(pollFds.data(), pollFds.size(), timeout_ms);
    for (int i = 0; n > 0 && i < static_cast<int>(pollFds.size()); ++i) {
      const pollfd& p = pollFds[i];
      if (p.revents == 0) continue;
      if (p.revents & POLLNVAL) {
        watches.erase(p.fd);
        continue;
      }
      auto it = watches.find(p.fd);
      if (it == watches.end()) continue;
      ready.push_back({p.fd, FromPoll(p.revents), it->second});
    }
  }
};

System* Open(PollLoop::Backend backend, Watches& watches) {
  auto* system = new System(watches);
  if (backend == PollLoop::Backend::kEpoll) system->epfd = epoll_create1(EPOLL_CLOEXEC);
  return system;
}

void Close(System* system) {
  if (system && system->epfd >= 0) close(system->epfd);
  delete system;
}

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void Pause(int timeout_ms) { poll(nullptr, 0, timeout_ms); }

void Apply(System& system, Watch& entry) {
  if (system.epfd < 0) return;
  // A silenced watch stays as it was until it shows ready (Wait then
  // takes it out): a socket silenced for its callback and woken again
  // within it costs no call at all.
  if (entry.events == 0) return;
  const uint32_t want = ToEpoll(entry.events);
  if (entry.inSet && entry.setMask == want) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = entry.fd;
  int op = entry.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int rc = epoll_ctl(system.epfd, op, entry.fd, &ev);
  // The fd may have been closed and its number reused behind our back.
  if (rc != 0 && errno == ENOENT) rc = epoll_ctl(system.epfd, EPOLL_CTL_ADD, entry.fd, &ev);
  if (rc != 0 && errno == EEXIST) rc = epoll_ctl(system.epfd, EPOLL_CTL_MOD, entry.fd, &ev);
  if (rc == 0) {
    entry.inSet = true;
    entry.setMask = want;
    return;
  }
  entry.inSet = false;
  entry.setMask = 0;
  // epoll takes no regular files: serve everything by poll() from now on.
  if (errno == EPERM) system.DropEpoll();
}

void Remove(System& system, Watch& entry) { system.Remove(entry); }

void Wait(System& system, bool virtualClock, int timeout_ms, std::vector<Ready>& ready) {
  bool found = false;
  if (system.epfd >= 0) {
    system.epollEvents.resize(std::max<size_t>(system.watches.size(), 1));
    const int n = epoll_wait(system.epfd, system.epollEvents.data(),
                             static_cast<int>(system.epollEvents.size()), timeout_ms);
    for (int i = 0; i < n; ++i) {
      const int fd = system.epollEvents[i].data.fd;
      auto it = system.watches.find(fd);
      if (it == system.watches.end()) continue;
      // Silenced since it was registered: out of the set now, or it
      // would wake every wait (epoll reports errors and hang-ups unasked).
      if (it->second->events == 0) {
        system.Remove(*it->second);
        continue;
      }
      ready.push_back({fd, FromEpoll(system.epollEvents[i].events), it->second});
      found = true;
    }
  }
  // Before the virtual clock jumps, poll() once: a pty moves what was
  // written to it only when polled or when the kernel gets round to it,
  // and epoll does not poll it.
  if (system.epfd < 0 || (!found && virtualClock))
    system.PollAll(virtualClock, system.epfd < 0 ? timeout_ms : 0, ready);
}

void Recheck(System& system, std::vector<Ready>& ready, size_t from, size_t to) {
  std::vector<pollfd>& fds = system.pollFds;
  fds.clear();
  for (size_t i = from; i < to; ++i)
    fds.push_back({ready[i].fd, ToPoll(ready[i].entry->events), 0});
  if (poll(fds.data(), fds.size(), 0) < 0) return;
  for (size_t i = from; i < to; ++i) {
    const short revents = fds[i - from].revents;
    ready[i].events = (revents & POLLNVAL) ? 0 : FromPoll(revents);
  }
}

}  // namespace platform::poll_system
