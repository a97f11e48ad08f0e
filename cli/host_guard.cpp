// SPDX-License-Identifier: Apache-2.0
#include "cli/host_guard.h"

#include "cli/commands.h"
#include "platform/open_files.h"

namespace cli {

int TakeHostLock(const Options& o, const Output& io, HostLock& lock) {
  const bool changes =
      (o.command == Command::kUpgrade && !o.dryRun) || o.command == Command::kSetIp;
  if (!changes) return -1;
  std::string message;
  HostLock::Outcome outcome = lock.Take(o.commandLine, false, message);
  if (outcome == HostLock::Outcome::kHeld && o.waitLock) {
    // A silent wait of minutes would look like a hang.
    const std::string sent = "; nothing was sent";
    if (message.size() > sent.size() && message.ends_with(sent))
      message.resize(message.size() - sent.size());
    if (!io.quiet) io.err << "brixmond-cli: waiting: " << Printable(message) << " (--wait-lock)\n";
    outcome = lock.Take(o.commandLine, true, message);
  }
  switch (outcome) {
    case HostLock::Outcome::kTaken:
      return -1;
    case HostLock::Outcome::kHeld:
      io.Fail(kExitBusy, message);
      if (!io.json) io.err << "brixmond-cli: --wait-lock waits until it has finished\n";
      return kExitBusy;
    case HostLock::Outcome::kError:
      break;
  }
  return io.Fail(kExitFailed, message + "; nothing was sent");
}

std::string EthernetFailureText(const std::string& failure) {
  std::string text = "cannot set up Ethernet communications: " + failure;
  if (failure.rfind("another program uses", 0) == 0)
    if (const std::string holder = HostLock::Holder(); !holder.empty()) text += ": " + holder;
  return text;
}

void WarnOpenFileShortage(const Output& io) {
  const uint64_t shortages = platform::OpenFileShortages();
  if (shortages == 0) return;
  io.err << "brixmond-cli: " << shortages
         << (shortages == 1 ? " socket or file" : " sockets or files")
         << " could not be opened: too many open files (the limit is " << platform::OpenFileLimit()
         << "); raise it with 'ulimit -n', or upgrade fewer controllers at once with "
            "--max-parallel\n";
}

}  // namespace cli
