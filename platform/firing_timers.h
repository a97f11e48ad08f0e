// SPDX-License-Identifier: Apache-2.0
// Bookkeeping both loop backends share: the expired timers whose callbacks
// are running (innermost last, since callbacks may run nested loops). The
// timer service stops each expired timer first thing in its callback, and
// that stop must succeed once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace platform {

class FiringTimers {
 public:
  // Marks id as running its callback until the guard goes away.
  class Guard {
   public:
    Guard(FiringTimers& owner, uint32_t id) : owner_(owner), id_(id) {
      owner_.firing_.push_back({id, false});
    }
    ~Guard() {
      // Nested loops push and pop above us, so ours is found by id again.
      auto& f = owner_.firing_;
      for (auto it = f.rbegin(); it != f.rend(); ++it) {
        if (it->id == id_) {
          f.erase(std::next(it).base());
          break;
        }
      }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    FiringTimers& owner_;
    uint32_t id_;
  };

  bool Contains(uint32_t id) const {
    return std::any_of(firing_.begin(), firing_.end(), [id](const Entry& e) { return e.id == id; });
  }
  // True the first time a running callback's timer is stopped.
  bool Stop(uint32_t id) {
    for (auto it = firing_.rbegin(); id != 0 && it != firing_.rend(); ++it) {
      if (it->id == id && !it->stopped) {
        it->stopped = true;
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    uint32_t id;
    bool stopped;
  };
  std::vector<Entry> firing_;
};

// Next timer id: unique, never 0, never one still live or firing.
template <typename InUse>
uint32_t AllocateTimerId(uint32_t& next, InUse inUse) {
  uint32_t id = next;
  while (id == 0 || inUse(id)) ++id;
  next = id + 1;
  return id;
}

}  // namespace platform
