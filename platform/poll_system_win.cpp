// SPDX-License-Identifier: Apache-2.0
// The Windows loop's waits: WSAPoll over the watched sockets. Only sockets
// can be watched; serial ports are read from their 50 ms poll timers
// (CanWatchComPort says no). The epoll backend has no counterpart: both
// backends are served by WSAPoll.
#include <vector>

#include "platform/poll_events.h"
#include "platform/poll_system.h"
#include "platform/winsock_win.h"

namespace platform::poll_system {

namespace {

int WaitFor(std::vector<WSAPOLLFD>& fds, int timeout_ms) {
  if (fds.empty()) {
    Pause(timeout_ms);
    return 0;
  }
  return WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
}

// WSAPoll has no POLLRDHUP, and reports a hang-up only to a watch that asks
// for something: a watch of the peer's close alone (data left unread) asks
// for reading, is looked at every kCloseCheckMs only (else data waiting
// unread would wake every wait), and shows only a hang-up or an error. A
// reset shows so; an orderly close behind unread data shows on Windows
// only once that data is read (as its own FD_CLOSE does).
constexpr int kCloseCheckMs = 50;

bool CloseOnly(unsigned events) { return (events & kPeerClosed) && !(events & kReadable); }

WSAPOLLFD PollEntry(int fd, unsigned events) {
  WSAPOLLFD p{};
  p.fd = win::AsSocket(fd);
  p.events = ToPoll(CloseOnly(events) ? events | kReadable : events);
  return p;
}

// For a watch of the close alone, readable means closed only when nothing
// but the end is there to read (Wine shows an orderly close so, without a
// hang-up); data waiting unread is no close.
unsigned Reported(int fd, unsigned events, short revents) {
  const unsigned e = FromPoll(revents);
  if (!CloseOnly(events)) return e;
  if (e & (kHangup | kError)) return (e & ~kReadable) | kPeerClosed;
  if (!(e & kReadable)) return 0;
  char probe;
  const int n = recv(win::AsSocket(fd), &probe, 1, MSG_PEEK);
  if (n == 0) return kPeerClosed;
  if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return kPeerClosed | kError;
  return 0;
}

}  // namespace

struct System {
  explicit System(Watches& all) : watches(all) {}

  Watches& watches;
  std::vector<WSAPOLLFD> pollFds;
  std::vector<WSAPOLLFD> closeFds;
  uint64_t lastCloseCheckMs = 0;  // real time

  void Collect(const std::vector<WSAPOLLFD>& fds, std::vector<Ready>& ready) {
    for (const WSAPOLLFD& p : fds) {
      if (p.revents == 0) continue;
      const int fd = static_cast<int>(p.fd);
      auto it = watches.find(fd);
      if (it == watches.end()) continue;
      if (p.revents & POLLNVAL) {
        watches.erase(it);
        continue;
      }
      const unsigned events = Reported(fd, it->second->events, p.revents);
      if (events != 0) ready.push_back({fd, events, it->second});
    }
  }
};

System* Open(PollLoop::Backend, Watches& watches) {
  win::EnsureWinsock();
  return new System(watches);
}

void Close(System* system) { delete system; }

uint64_t MonotonicMs() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

// WSAPoll takes no empty set: a wait without sockets sleeps.
void Pause(int timeout_ms) {
  if (timeout_ms > 0) Sleep(static_cast<DWORD>(timeout_ms));
  if (timeout_ms < 0) Sleep(INFINITE);
}

// WSAPoll is handed the whole set at every wait.
void Apply(System&, Watch&) {}
void Remove(System&, Watch&) {}

void Wait(System& system, bool virtualClock, int timeout_ms, std::vector<Ready>& ready) {
  std::vector<WSAPOLLFD>& pollFds = system.pollFds;
  std::vector<WSAPOLLFD>& closeFds = system.closeFds;
  pollFds.clear();
  closeFds.clear();
  for (const auto& [fd, entry] : system.watches) {
    if (entry->events == 0) continue;
    (CloseOnly(entry->events) ? closeFds : pollFds).push_back(PollEntry(fd, entry->events));
  }
  if (!closeFds.empty()) {
    const uint64_t now = MonotonicMs();
    uint64_t due = system.lastCloseCheckMs + kCloseCheckMs;
    if (virtualClock || now >= due) {
      system.lastCloseCheckMs = now;
      due = now + kCloseCheckMs;
      if (WaitFor(closeFds, 0) > 0) system.Collect(closeFds, ready);
      if (!ready.empty()) timeout_ms = 0;
    }
    // Not waited past the next look.
    if (timeout_ms < 0 || static_cast<uint64_t>(timeout_ms) > due - now)
      timeout_ms = static_cast<int>(due - now);
  }
  if (pollFds.empty()) {
    if (timeout_ms != 0 && !virtualClock) Pause(timeout_ms);
    return;
  }
  if (WaitFor(pollFds, timeout_ms) > 0) system.Collect(pollFds, ready);
}

void Recheck(System& system, std::vector<Ready>& ready, size_t from, size_t to) {
  std::vector<WSAPOLLFD>& fds = system.pollFds;
  fds.clear();
  for (size_t i = from; i < to; ++i) fds.push_back(PollEntry(ready[i].fd, ready[i].entry->events));
  if (WaitFor(fds, 0) < 0) return;
  for (size_t i = from; i < to; ++i) {
    const short revents = fds[i - from].revents;
    ready[i].events =
        (revents & POLLNVAL) ? 0 : Reported(ready[i].fd, ready[i].entry->events, revents);
  }
}

}  // namespace platform::poll_system
