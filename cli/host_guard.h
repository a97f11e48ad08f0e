// SPDX-License-Identifier: Apache-2.0
// What one host allows one run: the host lock of its network, and the
// descriptors each controller's sockets and files take.
#pragma once

#include "cli/options.h"
#include "cli/runner.h"
#include "fleet/host_lock.h"

namespace cli {

// Takes the host lock for the commands that change controllers (upgrade
// other than a dry run, set-ip). Returns -1 to go on, or the exit code after
// telling why not (kExitBusy when another program holds it).
int TakeHostLock(const Options& o, const Output& io, HostLock& lock);

// A failed Ethernet set-up, with the program that holds the port when it is
// another brixmond-cli.
std::string EthernetFailureText(const std::string& failure);

// Tells, once, that sockets or files could not be opened for want of
// descriptors, and what to do about it.
void WarnOpenFileShortage(const Output& io);

}  // namespace cli
