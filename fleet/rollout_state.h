// SPDX-License-Identifier: Apache-2.0
// A rollout's state file: each controller's outcome as it happens, so that
// an interrupted or halted rollout can be resumed with the controllers it
// left. Rewritten whole and renamed into place after every outcome.
//
//   {"format": 1, "file": "...", "sha256": "...", "arguments": [...],
//    "controllers": [{"serial": "...", "result": "...", "reason": "..."}]}
#pragma once

#include <string>
#include <vector>

struct RolloutStateEntry {
  std::string serial;
  std::string result;  // success, failed, skipped, not-started, pending
  std::string reason;
};

struct RolloutState {
  static constexpr int kFormat = 1;
  std::string file, sha256;
  std::vector<std::string> arguments;  // the upgrade's own, to run it again
  std::vector<RolloutStateEntry> controllers;
};

std::string RolloutStateText(const RolloutState& state);
bool ParseRolloutState(const std::string& text, RolloutState& state, std::string& error);
// Temporary file, fsync, rename: a reader sees the old state or the new.
bool WriteRolloutState(const std::string& path, const RolloutState& state, std::string& error);
bool ReadRolloutState(const std::string& path, RolloutState& state, std::string& error);
// The serials still to do: failed, not started or pending, in order.
std::vector<std::string> RolloutStateLeft(const RolloutState& state);
