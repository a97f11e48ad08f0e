// SPDX-License-Identifier: Apache-2.0
// One program at a time works on the controllers of one network: the host
// lock is an flock on a file named after the network namespace, so that
// programs in separate namespaces never wait for one another. The holder
// writes its pid, start time and command into the file for the refusal.
#pragma once

#include <ctime>
#include <string>

class HostLock {
 public:
  enum class Outcome {
    kTaken,
    kHeld,   // another program holds it; message says who
    kError,  // the file could not be made or locked; message says why
  };

  HostLock() = default;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  ~HostLock() { Release(); }

  // command: what the holder does ("upgrade app.hex 100121"). wait: block
  // until the holder lets go instead of refusing at once.
  Outcome Take(const std::string& command, bool wait, std::string& message);
  void Release();
  bool held() const { return fd_ >= 0; }

  // $XDG_RUNTIME_DIR/brixmond-net-ID.lock, or the state folder
  // ($XDG_STATE_HOME/brixmond/) where there is no runtime folder.
  static std::string Path();
  // The refusal that Take would give now, naming the holder; "" when no
  // program holds the lock.
  static std::string Holder();

 private:
  int fd_ = -1;
};

// "another brixmond-cli (pid N, started HH:MM:SS: COMMAND) is working on
// this network; nothing was sent", from the holder's file contents.
std::string HostLockRefusal(const std::string& holderText);
