// SPDX-License-Identifier: Apache-2.0
// The network commands, for the front end and the demo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "fleet/upgrade_job.h"

namespace cli {

class InterruptGuard;

// csv: the list as comma-separated values with a header line, for --inventory.
// Lists what discovery found, ordered by sort ("serial", "address",
// "model"), so that two runs over the same plant print the same list.
int Discover(Session& s, const Output& io, uint32_t waitMs, bool csv = false,
             const std::string& sort = "serial");
// conflictOut, when given, receives why another device's answers stopped it;
// guard, when given, is told of a signal while the reply is awaited.
int Send(Session& s, const Options& o, const Output& io, int32_t index,
         std::string* conflictOut = nullptr, InterruptGuard* guard = nullptr);
// Catches the signals that would stop the host mid-upgrade unless told not
// to (the demo's own simulated controllers lose nothing; it cleans up and
// dies of the signal instead).
// The upgrade of the named controllers (o.serials), all at once, on the
// upgrade job: checked is the file as prepared (null: read here), audit and
// memory may be null. indexes: the named controllers' list positions.
int Upgrade(Session& s, const Options& o, const Output& io, const std::vector<int32_t>& indexes,
            bool catchSignals = true, const UpgradeFile* checked = nullptr,
            AuditLog* audit = nullptr, FleetMemory* memory = nullptr);
// reasonOut, when given, receives why it failed ("" on success); guard,
// when given, is told of a signal while the change runs.
int SetIp(Session& s, const Options& o, const Output& io, int32_t index,
          std::string* reasonOut = nullptr, InterruptGuard* guard = nullptr);

// Why the named controllers are missing, all of them at once: "no
// controller with serial A answered ..." or "no controllers with serials
// A, B answered ...", with the addresses asked and lost replies. shown:
// for a terminal, the serials escaped whole (line breaks too), as they may
// come from an inventory file; JSON takes them as they are.
std::string NotFoundText(const Session& s, const std::vector<std::string>& missing, uint32_t waitMs,
                         bool shown);
// Fails with kExitNotFound and that text.
int FailNotFound(const Output& io, const Session& s, const std::vector<std::string>& missing,
                 uint32_t waitMs);

// Text from outside (controllers, devices) for a terminal: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 shown as \xNN.
// keepLineBreaks keeps line feeds and drops carriage returns, for replies
// printed on lines of their own.
std::string Printable(const std::string& text, bool keepLineBreaks = false);
// An aligned table, one line per row.
std::string Table(const std::vector<std::vector<std::string>>& rows);
// "; add your user to the GROUP group" for a device refused for permission.
std::string PermissionHint(const std::string& device);

}  // namespace cli
