// SPDX-License-Identifier: Apache-2.0
#include "fleet/rollout_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "controller/firmware_policy.h"
#include "network/controller_nw.h"
#include "support/printable.h"
#include "support/whole_file.h"

namespace {

// Warning codes that make an upgrade unsafe: the boot request names the
// controller by its serial number and is broadcast, so it would reach both.
struct Conflict {
  const char* code;
  const char* reason;
};
// The codes are compared as whole strings with RolloutTarget::warnings, so they must stay spelled
// as discovery spells them. The first entry found among a target's warnings supplies the reason.
const Conflict kConflicts[] = {
    {"duplicate-serial",
     "two controllers answer with this serial number; the boot request would "
     "reach both"},
};

// Puts the separator before each pattern except the first, so {"A*", "B"} reads "A*, B" in a
// reason and an empty list gives an empty string.
std::string Patterns(const std::vector<std::string>& patterns) {
  std::string text;
  for (const auto& p : patterns) text += (text.empty() ? "" : ", ") + p;
  return text;
}

}  // namespace

const char* const kModelUnknownReason =
    "in its boot loader, model unknown: name its serial to upgrade it";

const char* RolloutActionName(RolloutAction action) {
  switch (action) {
    case RolloutAction::kUpgrade:
      return "upgrade";
    case RolloutAction::kSkip:
      return "skip";
    case RolloutAction::kRefuse:
      return "refuse";
  }
  // Reached only for a value outside the enumerators; callers get an empty string, not a null
  // pointer.
  return "";
}

size_t RolloutPlan::Count(RolloutAction action) const {
  return static_cast<size_t>(std::count_if(controllers.begin(), controllers.end(),
                                           [&](const auto& c) { return c.action == action; }));
}

std::vector<std::string> MissingTargets(const std::vector<RolloutTarget>& found,
                                        const RolloutSelection& selection) {
  // The set answers whether a serial was found; the result itself is searched for repeats so that
  // it keeps the order of naming. With A, B, A, C named and only B found, the result is A, C.
  std::set<std::string> known;
  for (const auto& t : found) known.insert(t.serial);
  std::vector<std::string> missing;
  for (const auto& s : selection.serials)
    if (!known.count(s) && std::find(missing.begin(), missing.end(), s) == missing.end())
      missing.push_back(s);
  return missing;
}

// Works in three passes: choose the targets, decide one action for each, then cut those still
// marked for upgrade into waves. The result holds copies of the targets, so it does not depend on
// found afterwards.
RolloutPlan MakeRolloutPlan(const std::vector<RolloutTarget>& found,
                            const RolloutSelection& selection, const FirmwareManifest* manifest,
                            const RolloutPolicy& policy) {
  // The first record per serial is the one every operation reaches.
  std::map<std::string, const RolloutTarget*> bySerial;
  // emplace leaves an existing key alone, which is what makes the first record win. The pointers
  // refer into found and serve only during this call.
  for (const auto& t : found) bySerial.emplace(t.serial, &t);

  std::vector<const RolloutTarget*> chosen;
  std::set<std::string> taken;
  for (const auto& s : selection.serials) {
    auto it = bySerial.find(s);
    // A serial that was not found is passed over here without a word; MissingTargets is what
    // reports it. The insert into taken fails for a serial named twice, so it is planned once, at
    // its first place.
    if (it != bySerial.end() && taken.insert(s).second) chosen.push_back(it->second);
  }
  // Discovery's order is the order replies arrived; the serial order is
  // the same in the dry run and the real run.
  std::vector<const RolloutTarget*> rest;
  // The map sorts serials as text, so "10" comes before "9". Named controllers are already in
  // chosen and must not be added again.
  for (const auto& [serial, t] : bySerial) {
    if (taken.count(serial)) continue;
    // --model narrows --all; alone it means every controller of that model.
    bool wanted = selection.models.empty() ? selection.all : false;
    // One matching pattern is enough. With neither patterns nor all, wanted stays false and only
    // named controllers are planned.
    for (const auto& p : selection.models) wanted = wanted || PatternMatches(p, t->model);
    // Its model cannot be told: shown as skipped, not left out unseen.
    if (t->inBootLoader && t->model.empty() && !selection.models.empty()) wanted = true;
    if (wanted) rest.push_back(t);
  }
  chosen.insert(chosen.end(), rest.begin(), rest.end());

  RolloutPlan plan;
  for (const RolloutTarget* t : chosen) {
    PlannedController c;
    // The action starts as kUpgrade, so a controller that meets none of the conditions below is
    // upgraded.
    c.target = *t;
    // A boot loader reports no application version (empty then); the fleet
    // memory's last one still counts.
    std::string versionRefusal;
    // Worked out ahead of the branches but acted on only further down: a skip for the model or for
    // an equal version takes precedence over the refusal. What the call leaves in c.downgrade
    // stays with the entry either way.
    if (manifest) {
      auto seen = policy.rememberedVersions.find(t->serial);
      versionRefusal =
          VersionRefusal(t->serial, *manifest, t->version,
                         seen == policy.rememberedVersions.end() ? std::string() : seen->second,
                         policy.allowDowngrade, c.downgrade);
    }
    const bool named = taken.count(t->serial) > 0;
    // The first branch that holds decides, so their order is part of the rules. Naming the serial
    // is how a user vouches for a controller of unknown model. Without a manifest or model
    // patterns nothing is compared with the model, and all may include it.
    if (t->inBootLoader && t->model.empty() && !named && (manifest || !selection.models.empty())) {
      c.action = RolloutAction::kSkip;
      c.reason = kModelUnknownReason;
    } else if (t->inBootLoader && t->model.empty() && manifest && !manifest->bootLoaders.empty() &&
               !ManifestFits(*manifest, t->bootLoader)) {
      // With a manifest, only a named controller gets this far with an unknown model. Its boot
      // loader's identification is then the one thing left to compare, and only if the manifest
      // lists boot loaders.
      c.action = RolloutAction::kSkip;
      c.reason = "boot loader " + t->bootLoader + " does not fit the firmware (" +
                 Patterns(manifest->bootLoaders) + ")";
    } else if (manifest && !(t->inBootLoader && t->model.empty()) &&
               !ManifestFits(*manifest, t->model)) {
      // Also covers a controller in its boot loader whose application model is known: that model
      // is what has to fit.
      c.action = RolloutAction::kSkip;
      c.reason = "model " + t->model + " does not fit the firmware (" + Patterns(manifest->models) +
                 (manifest->bootLoaders.empty() ? "" : "; " + Patterns(manifest->bootLoaders)) +
                 ")";
    } else if (manifest && !policy.force && !t->inBootLoader && !t->version.empty() &&
               t->version == manifest->version) {
      // A controller in its boot loader is not running its application, so it is never taken as
      // current. The force option passes over this branch, but not over the refusals that follow.
      c.action = RolloutAction::kSkip;
      c.reason = "already runs " + manifest->version;
      c.current = true;
    } else if (!versionRefusal.empty()) {
      c.action = RolloutAction::kRefuse;
      c.reason = versionRefusal;
    } else if (!t->conflict.empty()) {
      c.action = RolloutAction::kRefuse;
      c.reason = t->conflict;
    } else {
      // Reached only when no earlier branch applied, so a controller that is skipped anyway is not
      // reported as a conflict.
      for (const auto& conflict : kConflicts)
        if (std::find(t->warnings.begin(), t->warnings.end(), conflict.code) != t->warnings.end()) {
          c.action = RolloutAction::kRefuse;
          c.reason = conflict.reason;
          break;
        }
    }
    plan.controllers.push_back(std::move(c));
  }

  // The pointers stay valid because plan.controllers no longer grows from here on.
  std::vector<PlannedController*> upgrades;
  for (auto& c : plan.controllers)
    if (c.action == RolloutAction::kUpgrade) upgrades.push_back(&c);
  size_t next = 0;
  // Takes up to size controllers from the shared position next. With 8 upgrades, a canary of 1 and
  // maxParallel 3, the waves hold 1, 3, 3 and 1 serials.
  auto wave = [&](size_t size) {
    plan.waves.emplace_back();
    for (size_t end = std::min(upgrades.size(), next + size); next < end; ++next) {
      upgrades[next]->wave = static_cast<int32_t>(plan.waves.size() - 1);
      plan.waves.back().push_back(upgrades[next]->target.serial);
    }
  };
  // Without the check for upgrades, a canary would leave an empty wave in a plan that upgrades
  // nothing. A canary larger than the number of upgrades takes them all.
  if (policy.canary > 0 && !upgrades.empty()) wave(static_cast<size_t>(policy.canary));
  // With no limit the remaining upgrades form one wave. The group is nonzero whenever the loop
  // below runs, so each round moves next forward.
  const size_t group =
      policy.maxParallel > 0 ? static_cast<size_t>(policy.maxParallel) : upgrades.size();
  while (next < upgrades.size()) wave(group);
  return plan;
}

bool FailureLimitCrossed(const RolloutPolicy& policy, size_t failed, size_t finished,
                         RolloutHalt& halt) {
  // The counts and limits are filled in even when no limit is crossed; why alone tells the
  // difference.
  halt = {};
  halt.failed = failed;
  halt.finished = finished;
  halt.maxFailures = policy.maxFailures;
  halt.maxFailurePercent = policy.maxFailurePercent;
  // Both limits are what may still be reached: maxFailures 0 halts at the first failure. At 10
  // percent, 1 failure in 10 finished gives 100 against 100 and goes on, while 1 in 9 gives 100
  // against 90 and halts. The count is tested first and names the reason if both are crossed.
  if (policy.maxFailures >= 0 && failed > static_cast<size_t>(policy.maxFailures))
    halt.why = RolloutHalt::Why::kFailures;
  else if (policy.maxFailurePercent >= 0 && finished > 0 &&
           static_cast<double>(failed) * 100.0 >
               policy.maxFailurePercent * static_cast<double>(finished))
    halt.why = RolloutHalt::Why::kFailurePercent;
  return halt.why != RolloutHalt::Why::kNone;
}

std::vector<RolloutTarget> TargetsFromNetwork(CControllerNW& nw) {
  std::vector<RolloutTarget> targets;
  for (int32_t i = 0; i < nw.getControllerCount(); ++i) {
    RolloutTarget t;
    t.serial = nw.getSerialNumber(i);
    t.model = nw.getModel(i);
    const int32_t type = nw.getControllerType(i);
    const bool ethernet = type == CMS_COMMSTYPE_ETHERNET;
    t.type = ethernet ? "ethernet" : type == CMS_COMMSTYPE_SERIAL ? "serial" : "";
    t.address = ethernet ? DottedAddress(nw.getIPAddress(i)) : "";
    t.protocol = ethernet ? nw.getProtocol(i) : "";
    t.port = nw.getCommsPort(i);
    t.device = nw.getCommsDevice(i);
    // The detail of the record operations reach, not of a later duplicate.
    if (CController* record = nw.FindFromSerial(t.serial);
        ethernet && record && record->getControllerType() == CMS_COMMSTYPE_ETHERNET)
      t.version = record->getDiscoveryDetail();
    // Looked up by serial, so duplicates share one answer, whereas the warnings below belong to
    // the listed index.
    if (CController* record = nw.FindFromSerial(t.serial)) t.conflict = record->SourcesConflict();
    for (const auto& w : nw.getAddressWarnings(i)) t.warnings.push_back(w.code);
    // Its boot loader's identification is not its application's.
    if (IsBootLoaderIdentification(t.model) ||
        std::find(t.warnings.begin(), t.warnings.end(), "in-boot-loader") != t.warnings.end()) {
      // The identification must be copied before model is cleared. The empty model then tells
      // MakeRolloutPlan that the application is unknown.
      t.inBootLoader = true;
      t.bootLoader = t.model;
      t.model.clear();
      t.version.clear();
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

std::string CsvField(const std::string& text) {
  // Plain text goes out unquoted. Otherwise the field is enclosed and its inner quotes are
  // doubled, so a"b becomes "a""b" once a quote, comma or line end is present.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> ParseCsvLine(const std::string& line) {
  // Starts with one field, so an empty line yields one empty field and a trailing comma adds
  // another.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Must come before the test for a closing quote: inside quotes, two in a row stand for one.
      // The line a,"b,""c""" gives the fields a and b,"c".
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      // A carriage return outside quotes is dropped, so lines ending in CR LF leave none in the
      // last field; inside quotes it is kept.
      fields.back() += c;
    }
  }
  return fields;
}

bool ReadInventory(const std::string& path, std::vector<std::string>& serials, std::string& error) {
  std::string text;
  if (!ReadWholeFile(path, "the inventory", text, error)) return false;
  // Cleared only once the file has been read. A later error can leave the serials gathered up to
  // that point, so callers must go by the return value.
  serials.clear();
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '[') {
    // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      error = "inventory " + path + ": not the JSON list discover --json prints";
      return false;
    }
    for (const auto& c : j) {
      // The order matters: the key may be looked up only in an object that is known to contain it.
      if (!c.is_object() || !c.contains("serial") || !c["serial"].is_string()) {
        error = "inventory " + path + ": an entry without a serial number";
        return false;
      }
      serials.push_back(c["serial"].get<std::string>());
    }
    return true;
  }
  // Fields may hold quoted line ends; join the physical lines back.
  std::vector<std::string> lines;
  std::string current;
  bool open = false;
  for (char c : text) {
    if (c == '\n' && !open) {
      lines.push_back(current);
      current.clear();
      continue;
    }
    // A doubled quote flips the flag twice and leaves it as it was, so the quotes need no decoding
    // here; ParseCsvLine does that later.
    if (c == '"') open = !open;
    current += c;
  }
  if (!current.empty()) lines.push_back(current);
  if (lines.empty()) {
    error = "inventory " + path + " is empty";
    return false;
  }
  const std::vector<std::string> header = ParseCsvLine(lines[0]);
  // One past the last column stands for not found. The name is compared in lower case, so "Serial"
  // matches too.
  size_t column = header.size();
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = header[i];
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "serial") column = i;
  }
  if (column == header.size()) {
    error = "inventory " + path + ": no serial column in the header line";
    return false;
  }
  for (size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::vector<std::string> fields = ParseCsvLine(lines[n]);
    if (column >= fields.size() || fields[column].empty()) {
      error = "inventory " + path + ": line " + std::to_string(n + 1) + " has no serial number";
      return false;
    }
    serials.push_back(CsvCellText(fields[column]));
  }
  return true;
}
