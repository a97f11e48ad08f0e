// SPDX-License-Identifier: Apache-2.0
#include "fleet/rollout_state.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/whole_file.h"

// Turns a rollout's state into JSON text and back, and lists the serials a resumed run still has
// to handle. Writing goes through RolloutStateText to an atomic file replacement; reading goes
// through ParseRolloutState, whose short reason ReadRolloutState completes with the path. Both
// directions must agree on the keys and on kFormat.
std::string RolloutStateText(const RolloutState& s) {
  nlohmann::ordered_json j;
  j["format"] = RolloutState::kFormat;
  j["file"] = s.file;
  j["sha256"] = s.sha256;
  j["arguments"] = s.arguments;
  j["controllers"] = nlohmann::ordered_json::array();
  for (const auto& c : s.controllers) {
    nlohmann::ordered_json e;
    e["serial"] = c.serial;
    e["result"] = c.result;
    e["reason"] = c.reason;
    j["controllers"].push_back(std::move(e));
  }
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the state
  // would not be written.
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ParseRolloutState(const std::string& text, RolloutState& s, std::string& error) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not a JSON object";
    return false;
  }
  try {
    if (j.at("format").get<int>() != RolloutState::kFormat) {
      error = "\"format\" is not 1";
      return false;
    }
    // Text that is not an object or has another format leaves s untouched; a bad key found after
    // this point leaves it partly filled.
    s = RolloutState{};
    s.file = j.at("file").get<std::string>();
    s.sha256 = j.at("sha256").get<std::string>();
    s.arguments = j.at("arguments").get<std::vector<std::string>>();
    // Serial and result are required, as at throws without them; a missing reason reads as empty.
    for (const auto& c : j.at("controllers"))
      s.controllers.push_back({c.at("serial").get<std::string>(), c.at("result").get<std::string>(),
                               c.value("reason", std::string())});
  } catch (const nlohmann::json::exception&) {
    error = "not a rollout state file (a key is missing or of the wrong kind)";
    return false;
  }
  return true;
}

bool WriteRolloutState(const std::string& path, const RolloutState& state, std::string& error) {
  // Written 0600 (a private temporary renamed): the user's alone.
  return WriteFileAtomically(path, RolloutStateText(state), error);
}

bool ReadRolloutState(const std::string& path, RolloutState& state, std::string& error) {
  std::string text, why;
  if (!ReadWholeFile(path, "the state file", text, error)) return false;
  if (!ParseRolloutState(text, state, why)) {
    error = "state file " + path + ": " + why;
    return false;
  }
  return true;
}

std::vector<std::string> RolloutStateLeft(const RolloutState& state) {
  std::vector<std::string> left;
  // Results are matched by their exact text; success, skipped and unrecognised ones are left out.
  for (const auto& c : state.controllers)
    if (c.result == "failed" || c.result == "not-started" || c.result == "pending")
      left.push_back(c.serial);
  return left;
}
