// SPDX-License-Identifier: Apache-2.0
#include "cli/rollout.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "fleet/rollout.h"
#include "fleet/upgrade_job.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "support/sha256.h"

namespace cli {

namespace {

bool Exists(const std::string& path) { return platform::PathExists(path); }

// The separator goes in only once there is text before it: "a" and "b" give "a, b", one item
// stands alone and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// Merges the options of the line that are not the upgrade's own into the
// ones the state file gives.
void TakeGlobals(const Options& from, Options& to) {
  // On entry "to" holds what the state file's arguments parsed to. Whatever is assigned here is
  // replaced even where this line left it at its default, so none of these settings carries over
  // from the earlier run.
  to.localAddresses = from.localAddresses;
  to.serialPorts = from.serialPorts;
  to.serialPortsGiven = from.serialPortsGiven;
  to.noSerial = from.noSerial;
  to.discoveryWaitMs = from.discoveryWaitMs;
  to.maxControllers = from.maxControllers;
  to.logFile = from.logFile;
  to.json = from.json;
  to.auditLog = from.auditLog;
  to.fleetMemory = from.fleetMemory;
  // Taken from this line, so a resumed run can be tried dry first.
  to.dryRun = from.dryRun;
  // A resumed run goes on in the state file it was resumed from, unless --state names another one.
  to.stateFile = from.stateFile.empty() ? from.resumeFile : from.stateFile;
}

// The limits are passed on with their "not given" values unchanged: 0 for maxParallel and canary,
// -1 for the two failure limits.
RolloutPolicy PolicyOf(const Options& o) {
  RolloutPolicy p;
  p.force = o.force;
  p.maxParallel = o.maxParallel;
  p.canary = o.canary;
  p.maxFailures = o.maxFailures;
  p.maxFailurePercent = o.maxFailurePercent;
  p.allowDowngrade = o.allowDowngrade;
  return p;
}

// The order decides: --quiet wins over --json, and --json over a terminal. Bars are left for a
// terminal without --verbose, since lines printed for each step would not mix with a frame redrawn
// in place.
Progress::Style StyleOf(const Output& io) {
  if (io.quiet) return Progress::Style::kQuiet;
  if (io.json) return Progress::Style::kStateLines;
  return io.errIsTerminal && !io.verbose ? Progress::Style::kTerminal : Progress::Style::kStepLines;
}

// Waves count from 0, and only the first can be the canary: with a canary of 2 the names are "wave
// 0 (canary)", "wave 1" and so on.
std::string WaveName(const RolloutPolicy& policy, size_t wave) {
  return "wave " + std::to_string(wave) + (policy.canary > 0 && wave == 0 ? " (canary)" : "");
}

// The not-started controllers' reason, in the command line's words.
std::string HaltWords(const RolloutHalt& h) {
  // Also handed to the job as records.notStartedReason, so the records and the printed results use
  // the same words. Without a halt the text is empty.
  std::ostringstream text;
  switch (h.why) {
    case RolloutHalt::Why::kNone:
      break;
    // With --max-failures 2 the third failure reads "rollout halted: 3 failed, more than
    // --max-failures 2".
    case RolloutHalt::Why::kFailures:
      text << "rollout halted: " << h.failed << " failed, more than --max-failures "
           << h.maxFailures;
      break;
    // The share is told against the controllers that have finished, not against the whole plan.
    case RolloutHalt::Why::kFailurePercent:
      text << "rollout halted: " << h.failed << " of " << h.finished
           << " finished failed, more than --max-failure-percent " << h.maxFailurePercent;
      break;
    case RolloutHalt::Why::kStopped:
      text << "not started: the run was interrupted";
      break;
    case RolloutHalt::Why::kRecords:
      text << "not started: a record of the run could not be written";
      break;
  }
  return text.str();
}

// Named controllers (the line's, the inventory's) that the plan leaves
// alone for a reason other than already running the version: the user
// asked for them, so the run has not done what it was asked.
std::vector<std::string> NamedNotUpgraded(const UpgradeContext& c, const RolloutPlan& plan) {
  // Only skips are gathered here. Refused controllers are left out because the callers count them
  // separately, and one that already runs the version has what the user asked for.
  std::vector<std::string> serials;
  for (const auto& p : plan.controllers)
    if (p.action == RolloutAction::kSkip && !p.current &&
        std::find(c.named.begin(), c.named.end(), p.target.serial) != c.named.end())
      serials.push_back(p.target.serial);
  return serials;
}

// True for serials from the line or the inventory; a controller picked only by --all or --model is
// not named.
bool IsNamed(const UpgradeContext& c, const std::string& serial) {
  return std::find(c.named.begin(), c.named.end(), serial) != c.named.end();
}

// Results in the plan's order, each failure with the controller's state,
// the summary, and how to go on.
int PrintOutcomes(const Output& io, const UpgradeContext& c, const UpgradeJob& job, int signal) {
  // Builds the JSON array or the table in one pass, collecting reasons and sent lines on the way,
  // then prints them in a fixed order and derives the exit code. The job must be over: the
  // outcomes are read as final.
  const Options& o = c.options;
  const auto& outcomes = job.outcomes();
  const CRollout& rollout = job.rollout();
  const bool manifest = c.file.manifest.has_value();
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  std::vector<std::vector<std::string>> rows = {{"SERIAL", "RESULT", "DATA BYTES", "CHECKSUM"}};
  // These two columns and the two cells added to each row further down hang on the same condition;
  // they must change together or the rows no longer match the heading.
  if (manifest) {
    rows[0].push_back("BEFORE");
    rows[0].push_back("AFTER");
  }
  std::string reasons, sent;
  const std::vector<std::string> namedSkipped = NamedNotUpgraded(c, job.plan());
  // A halt or a named controller left alone fails the run even if each single outcome is fine.
  bool allOk = !rollout.halted() && namedSkipped.empty();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const RolloutOutcome& r = outcomes[i];
    // Outcomes and planned controllers share their index, so the target belonging to a result is
    // found by position.
    const RolloutTarget& t = job.plan().controllers[i].target;
    // A skip is no failure by itself; a named one has already cleared allOk above.
    const bool ok = r.result == RolloutResult::kSuccess || r.result == RolloutResult::kSkipped;
    allOk = allOk && ok;
    // A refusal can come from the plan or be flagged on the outcome later; the table shows both as
    // "refused".
    const bool refused = r.action == RolloutAction::kRefuse || r.refused;
    // A controller that never started has its reason in the rollout's halt, not in its own
    // outcome.
    const std::string reason =
        r.result == RolloutResult::kNotStarted ? HaltWords(rollout.halt()) : r.reason;
    if (io.json) {
      // New keys before the checksum: scripts of old found it last.
      JsonObject obj;
      obj.Add("serial", r.serial)
          .Add("result", RolloutResultName(r.result))
          .Add("bytes", static_cast<int64_t>(r.bytes))
          .Add("model", t.model)
          .Add("address", t.address)
          .Add("action", RolloutActionName(r.action))
          .Add("version_before", r.versionBefore)
          .Add("version_after", r.versionAfter)
          .Add("started", r.started)
          .Add("finished", r.finished)
          .Add("sha256", c.file.sha256)
          .Add("controller_state", r.controllerState)
          .Add("signed_by", c.signedBy)
          .Add("downgrade", job.plan().controllers[i].downgrade)
          .Add("lines_skipped", static_cast<int64_t>(r.linesSkipped))
          .Add("bytes_skipped", static_cast<int64_t>(r.bytesSkipped))
          .Add("data_bytes_sent", static_cast<int64_t>(r.dataBytesSent))
          .Add("file_data_bytes", static_cast<int64_t>(r.fileDataBytes))
          .Add("checksum_partial", ChecksumPartial(r))
          .Add("checksum_hex", ChecksumHex(r.checksum))
          .Add("checksum", static_cast<int64_t>(r.checksum));
      // A skip says why as a failure does.
      if (!ok || r.result == RolloutResult::kSkipped) obj.Add("reason", reason);
      // These keys are added only where they apply, so a reader of the JSON must allow for their
      // absence.
      if (!r.addressChange.empty()) obj.Add("address_change", r.addressChange);
      if (t.inBootLoader) obj.Add("boot_loader", t.bootLoader);
      obj.Add("named", IsNamed(c, r.serial));
      json.push_back(obj.json());
    } else {
      // Only the table has the word "refused"; the JSON keeps the plain result name and tells the
      // planned action under its own key.
      const std::string result = refused ? "refused"
                                 : r.result == RolloutResult::kNotStarted
                                     ? "not started"
                                     : RolloutResultName(r.result);
      std::vector<std::string> row = {Printable(r.serial), result, std::to_string(r.dataBytesSent),
                                      ChecksumCell(r)};
      // Empty for controllers that got nothing to report, so adding it without a check leaves no
      // blank lines.
      sent += SentLine(r);
      if (manifest) {
        row.push_back(Printable(r.versionBefore));
        row.push_back(Printable(r.versionAfter));
      }
      rows.push_back(row);
      if (!r.addressChange.empty())
        reasons += Printable(r.serial) + ": " + Printable(r.addressChange) + "\n";
      if (r.result == RolloutResult::kFailed || r.result == RolloutResult::kSkipped)
        reasons += Printable(r.serial) + ": " +
                   (r.result == RolloutResult::kSkipped ? "skipped: " : "") + Printable(reason) +
                   "\n";
      // Every failure says where it left the controller and what to do.
      if (r.result == RolloutResult::kFailed ||
          (r.result == RolloutResult::kNotStarted && t.inBootLoader))
        reasons += Printable(r.serial) + ": the controller is " + ConditionText(r.condition) + "\n";
    }
  }
  std::ostringstream summary;
  summary << job.Count(RolloutResult::kSuccess) << " succeeded, "
          << job.Count(RolloutResult::kFailed) << " failed, " << job.Count(RolloutResult::kSkipped)
          << " skipped, " << job.Count(RolloutResult::kNotStarted) << " not started";
  // How to go on from here.
  std::string next;
  const std::string& recordError = job.recordError();
  // Advice is due only when something is left to do. A record that could not be written comes
  // first, because running again would meet the same obstacle until it is mended.
  if (!allOk || signal != 0) {
    // With a state file the run can be resumed and only what is left is done; without one the
    // whole command has to be given again.
    const std::string again = o.stateFile.empty()
                                  ? "run the same command again"
                                  : "brixmond-cli upgrade --resume " + Printable(o.stateFile);
    if (!recordError.empty())
      next = "brixmond-cli: stopped: a record of the run could not be written (" +
             Printable(recordError) + "); mend it, then " + again + "\n";
    else if (signal != 0 || rollout.halted() || job.Count(RolloutResult::kFailed) > 0)
      next = std::string("brixmond-cli: ") + (signal != 0 ? "interrupted; " : "") +
             (o.stateFile.empty() ? "to go on, " : "to go on: ") + again + "\n";
  }
  // Only the failure limits get a halt line of their own: an interruption and a record error are
  // already told in "next".
  const RolloutHalt::Why why = rollout.halt().why;
  const bool policyHalt =
      why == RolloutHalt::Why::kFailures || why == RolloutHalt::Why::kFailurePercent;
  std::string halt = policyHalt ? "brixmond-cli: " + HaltWords(rollout.halt()) + "\n" : "";
  if (!namedSkipped.empty())
    halt += "brixmond-cli: named but not upgraded: " + Printable(Join(namedSkipped)) + "\n";
  // With --json standard output carries the array alone, so it can be parsed; the summary and the
  // advice go to standard error.
  if (io.json) {
    io.out << JsonText(json) << "\n";
    io.out.flush();
    io.err << halt << next << summary.str() << "\n";
  } else {
    // --quiet drops the table and the sent lines but keeps the reasons, the advice and the
    // summary.
    if (!io.quiet) io.out << Table(rows) << sent;
    // Each stream is flushed before the other is written, so that on a terminal showing both the
    // table, the reasons and the summary appear in this order.
    io.out.flush();
    io.err << reasons << halt << next;
    io.err.flush();
    io.out << summary.str() << "\n";
  }
  // The order ranks the causes: a record error hides a signal, and a signal hides failed
  // controllers. 128 plus the signal's number is the shell's convention, so SIGINT, number 2,
  // gives 130.
  if (!recordError.empty()) return kExitRecords;
  if (signal != 0) return 128 + signal;
  return allOk ? kExitOk : kExitFailed;
}

// Prints what a run would do and sends nothing itself. It reads the plan as RunUpgrade left it,
// including the refusals set there for a faulty file.
int PrintPlan(const Output& io, const UpgradeContext& c, const RolloutPlan& plan,
              const RolloutPolicy& policy) {
  const std::vector<std::string> namedSkipped = NamedNotUpgraded(c, plan);
  if (!namedSkipped.empty())
    io.err << "brixmond-cli: named but would not be upgraded: " << Printable(Join(namedSkipped))
           << "\n";
  // One refusal or one named controller left alone makes the dry run fail too, so a script can
  // test a plan by its exit code.
  const bool refused = plan.Count(RolloutAction::kRefuse) > 0 || !namedSkipped.empty();
  const UpgradeFile& f = c.file;
  // Empty without a manifest; the JSON then has an empty manifest_version, while the text says
  // "none".
  const std::string version = f.manifest ? f.manifest->version : "";
  if (io.json) {
    nlohmann::ordered_json controllers = nlohmann::ordered_json::array();
    for (const auto& p : plan.controllers)
      controllers.push_back(JsonObject()
                                .Add("serial", p.target.serial)
                                .Add("model", p.target.model)
                                .Add("address", p.target.address)
                                .Add("type", p.target.type)
                                .Add("version", p.target.version)
                                .Add("action", RolloutActionName(p.action))
                                .Add("reason", p.reason)
                                .Add("wave", static_cast<int64_t>(p.wave))
                                .Add("warnings", p.target.warnings)
                                .Add("downgrade", p.downgrade)
                                .Add("named", IsNamed(c, p.target.serial))
                                .json());
    // One inner array for each wave, in the order of the waves, so the position is the wave's
    // number.
    nlohmann::ordered_json waves = nlohmann::ordered_json::array();
    for (const auto& wave : plan.waves) waves.push_back(wave);
    io.out << JsonObject()
                  .Add("dry_run", true)
                  .Add("file", c.options.file)
                  .Add("sha256", f.sha256)
                  .Add("checksum", static_cast<int64_t>(f.summary.checksum))
                  .Add("manifest_version", version)
                  .Add("signed_by", c.signedBy)
                  .Add("controllers", controllers)
                  .Add("waves", waves)
                  .Str()
           << "\n";
    return refused ? kExitFailed : kExitOk;
  }
  io.out << "file       " << Printable(c.options.file) << "\n"
         << "sha256     " << f.sha256 << "\n"
         << "checksum   " << f.summary.checksum << " (" << ChecksumHex(f.summary.checksum) << ")\n"
         << "manifest   "
         << (f.manifest ? Printable(version) + " (" + f.manifestPath + ")" : std::string("none"))
         << "\n"
         << "signed by  "
         << (c.signedBy.empty() ? std::string("nobody trusted")
                                : Printable(SignerText(f.signature)))
         << "\n\n";
  std::vector<std::vector<std::string>> rows = {
      {"SERIAL", "MODEL", "ADDRESS", "VERSION", "ACTION", "WAVE", "REASON", "WARNINGS"}};
  // A controller without an address is listed by its port. A negative wave means that it belongs
  // to none and shows as "-".
  for (const auto& p : plan.controllers)
    rows.push_back({Printable(p.target.serial), Printable(p.target.model),
                    p.target.address.empty() ? p.target.port : p.target.address,
                    Printable(p.target.version), RolloutActionName(p.action),
                    p.wave < 0 ? "-" : std::to_string(p.wave), Printable(p.reason),
                    Join(p.target.warnings)});
  io.out << Table(rows) << "\n";
  for (size_t w = 0; w < plan.waves.size(); ++w)
    io.out << WaveName(policy, w) << ": " << Printable(Join(plan.waves[w])) << "\n";
  io.out << "plan: " << plan.Count(RolloutAction::kUpgrade) << " to upgrade in "
         << plan.waves.size() << (plan.waves.size() == 1 ? " wave, " : " waves, ")
         << plan.Count(RolloutAction::kSkip) << " skipped, " << plan.Count(RolloutAction::kRefuse)
         << " refused; dry run: nothing was sent but discovery\n";
  return refused ? kExitFailed : kExitOk;
}

}  // namespace

// Tells whether the checksum covers only part of the file's data. Of 1000 data bytes, 400 sent and
// 100 skipped make 500, so it is partial; 900 sent and 100 skipped make 1000, so it is not, even
// if the upgrade failed later. A negative skip count is taken as 0 before the cast, which would
// otherwise turn it into a huge unsigned number.
bool ChecksumPartial(const RolloutOutcome& r) {
  return r.result != RolloutResult::kSuccess && r.dataBytesSent > 0 &&
         r.dataBytesSent + static_cast<uint64_t>(std::max<int64_t>(r.bytesSkipped, 0)) <
             r.fileDataBytes;
}

// A dash stands for "nothing was sent, so there is no checksum to show". A success keeps its
// checksum even when no data byte had to be sent.
std::string ChecksumCell(const RolloutOutcome& r) {
  if (r.dataBytesSent == 0 && r.result != RolloutResult::kSuccess) return "-";
  return std::to_string(r.checksum) + (ChecksumPartial(r) ? " (partial)" : "");
}

// One line for a controller whose upgrade really began, and an empty string for refused, skipped
// or not started ones. With 400 of 1000 bytes sent it reads "sent 400 of 1000 data bytes",
// followed by a note that the checksum is not the file's.
std::string SentLine(const RolloutOutcome& r) {
  if (r.refused || r.action != RolloutAction::kUpgrade || r.started.empty() ||
      r.result == RolloutResult::kNotStarted)
    return "";
  std::string line = Printable(r.serial) + ": sent " + std::to_string(r.dataBytesSent) + " of " +
                     std::to_string(r.fileDataBytes) + " data bytes";
  if (ChecksumPartial(r))
    line += "; checksum of the part sent " + std::to_string(r.checksum) + ", not the file's";
  return line + "\n";
}

// True as soon as a manifest, a resumed state or one of the fleet options is in play. The failure
// limits are tested with >= 0 because 0 is a real limit, no failure allowed, and -1 means not
// given; for maxParallel and canary 0 itself means not given.
bool IsRollout(const UpgradeContext& c) {
  const Options& o = c.options;
  return c.file.manifest || c.resumed || o.all || !o.models.empty() || !o.inventory.empty() ||
         o.force || o.maxParallel > 0 || o.canary > 0 || o.maxFailures >= 0 ||
         o.maxFailurePercent >= 0 || o.dryRun || !o.stateFile.empty() || !o.resumeFile.empty();
}

// Only an unset option falls back to the default path; an empty one is passed on as it is, since
// it asks for no trail.
AuditLog MakeAuditLog(const Options& o) {
  return AuditLog(o.auditLog ? *o.auditLog : AuditLog::DefaultPath(), "brixmond-cli");
}

// Settles the options, the file, its manifest and signature and the list of named serials in "c",
// before RunUpgrade touches the network. Returns -1 to go on; any other value is the exit code to
// end with, which can be kExitOk when a resumed run has nothing left.
int PrepareUpgrade(const Options& given, const Output& io, UpgradeContext& c) {
  c.options = given;
  if (!given.resumeFile.empty()) {
    RolloutState state;
    std::string error;
    if (!ReadRolloutState(given.resumeFile, state, error)) return io.Fail(kExitUsage, error);
    // The saved arguments followed by the serials still to do form a command line again, so it
    // goes through the same parser and the same checks as one typed by the user.
    std::vector<std::string> args = state.arguments;
    const std::vector<std::string> left = RolloutStateLeft(state);
    args.insert(args.end(), left.begin(), left.end());
    Options resumed;
    // A run with nothing left still reads the options, to check them.
    if (left.empty()) args.push_back("--all");
    // A state file whose arguments resume yet another state file is turned down, so resuming never
    // goes more than one step deep.
    if (!ParseOptions(args, resumed, error) || resumed.command != Command::kUpgrade ||
        !resumed.resumeFile.empty())
      return io.Fail(kExitUsage, "state file " + given.resumeFile + ": " +
                                     (error.empty() ? "not an upgrade's arguments" : error));
    // Tested only after the parse, so a damaged state file is reported even when nothing is left
    // in it.
    if (left.empty()) {
      if (io.json)
        io.out << "[]\n";
      else
        io.out << "nothing left to do in " << given.resumeFile << "\n"
               << "0 succeeded, 0 failed, 0 skipped, 0 not started\n";
      return kExitOk;
    }
    TakeGlobals(given, resumed);
    // Checks the state file turned off stay on unless asked for again.
    std::vector<std::string> dropped;
    // The flag ends up as this line has it, whatever the state file said. If the file had --force
    // and the line does not, force becomes false and "--force" is listed as dropped; if only the
    // line has it, it becomes true.
    auto lowering = [&](bool& flag, bool again, const char* name) {
      if (flag && !again) dropped.push_back(name);
      flag = again;
    };
    lowering(resumed.noManifest, given.noManifest, "--no-manifest");
    lowering(resumed.force, given.force, "--force");
    lowering(resumed.allowUnsigned, given.allowUnsigned, "--allow-unsigned");
    lowering(resumed.allowDowngrade, given.allowDowngrade, "--allow-downgrade");
    // The state file may name a manifest; --no-manifest on this line has to win over it.
    if (given.noManifest) resumed.manifest.clear();
    // Keys given now are added to the saved ones, not put in their place.
    for (const auto& key : given.trustedKeys) resumed.trustedKeys.push_back(key);
    if (!dropped.empty())
      io.err << "brixmond-cli: not taken from the state file (give them again to use them): "
             << Printable(Join(dropped)) << "\n";
    std::vector<std::string> used = UpgradeArguments(resumed);
    // The first argument stands before the file, which RunUpgrade takes from position 1; it is
    // left out of the message.
    used.erase(used.begin());
    io.err << "brixmond-cli: resuming with: " << Printable(Join(used, " ")) << "\n";
    c.options = resumed;
    // Kept for the SHA-256 comparison below and as the base of the records in RunUpgrade.
    c.resumed = state;
  }
  const Options& o = c.options;
  std::string error;
  // A manifest named by the user comes first. Otherwise the one at the file's default manifest
  // path is used if it exists, unless --no-manifest was given.
  std::string manifestPath = o.manifest;
  if (manifestPath.empty() && !o.noManifest && Exists(ManifestPathFor(o.file)))
    manifestPath = ManifestPathFor(o.file);
  // The keys must be loaded before PrepareUpgradeFile, which takes them along with the manifest. A
  // failure to load them ends the run instead of going on with fewer keys.
  std::vector<MinisignKey> keys;
  if (!LoadTrustedKeys(o.trustedKeys, TrustedKeyFolders(), keys, error))
    return io.Fail(kExitFailed, error);
  // The refusal is only acted on further down, after the checks for an unreadable file and for one
  // that changed since the run being resumed.
  const ManifestRefusal refusal = PrepareUpgradeFile(o.file, manifestPath, c.file, keys);
  // Not a line of it could be read (missing, a folder, a device): no boot
  // loader would take it, so nothing is discovered or recorded for it.
  if (!c.file.ok && c.file.summary.lines == 0 && c.file.summary.failedLine == 0)
    return io.Fail(kExitFailed, "upgrade refused: " + c.file.summary.error + "; nothing was sent");
  // The controllers already done got the old bytes; going on with others would leave one rollout
  // with two different files.
  if (c.resumed && c.file.sha256 != c.resumed->sha256)
    return io.Fail(kExitFailed, o.file + " is not the file of " + given.resumeFile +
                                    " any more (its SHA-256 changed)");
  switch (refusal.kind) {
    case ManifestRefusal::Kind::kNone:
      break;
    case ManifestRefusal::Kind::kUnreadable:
      return io.Fail(kExitFailed, refusal.detail);
    case ManifestRefusal::Kind::kFileUnreadable:
      return io.Fail(kExitFailed, "upgrade refused: " + refusal.detail);
    case ManifestRefusal::Kind::kMismatch:
      return io.Fail(kExitFailed, "upgrade refused: " + o.file + " does not match its manifest " +
                                      manifestPath + ": " + refusal.detail);
  }
  // Two separate answers: a returned text refuses the upgrade, while a warning lets it go on and
  // is only printed.
  std::string warning;
  const std::string unsigned_ =
      SignatureRefusal(c.file.signature, o.file, !keys.empty(), o.allowUnsigned, warning);
  if (!unsigned_.empty()) return io.Fail(kExitFailed, unsigned_ + "; nothing was sent");
  if (!warning.empty()) io.err << "brixmond-cli: warning: " << Printable(warning) << "\n";
  // signedBy is set in this case alone, so an empty one means that no trusted key vouched for the
  // file, which is how PrintPlan reads it.
  if (c.file.signature.state == SignatureState::kVerified) {
    c.signedBy = c.file.signature.check.keyId;
    if (!io.json)
      io.err << "brixmond-cli: " << Printable(c.file.manifestPath) << " signed by "
             << Printable(SignerText(c.file.signature)) << "\n";
  } else if (o.allowUnsigned && !keys.empty()) {
    // Noted as an override only when there were keys to check against and the signature was still
    // not verified.
    c.file.overrides.push_back("allow-unsigned");
  }
  // With --all and no manifest nothing would limit which models get the file, so at least one
  // --model pattern is required.
  if (!c.file.manifest && o.all && o.models.empty())
    return io.Fail(kExitUsage,
                   "without a manifest the file's models cannot be checked: narrow it with "
                   "--model, or write a manifest");

  // Serials from the line come first, then those of the inventory that are not yet listed, so a
  // controller in both is named once.
  c.named = o.serials;
  if (!o.inventory.empty()) {
    std::vector<std::string> listed;
    if (!ReadInventory(o.inventory, listed, error)) return io.Fail(kExitUsage, error);
    for (const auto& s : listed)
      if (std::find(c.named.begin(), c.named.end(), s) == c.named.end()) c.named.push_back(s);
  }
  // Not an exit code: it tells the caller that "c" is ready for RunUpgrade.
  return -1;
}

// Needs "c" as PrepareUpgrade left it. It waits for discovery, plans, and for a dry run prints the
// plan and stops. Otherwise it starts the job with its records, drives it from the session's loop
// until it is done, and prints the outcomes. Nothing is upgraded before job.Start succeeds.
int RunUpgrade(Session& s, const Output& io, UpgradeContext& c, AuditLog& audit) {
  const Options& o = c.options;
  CFullyFunctionalNW& nw = s.network();
  RolloutSelection selection;
  selection.serials = c.named;
  selection.all = o.all;
  selection.models = o.models;
  // Only a list of names tells when discovery is complete.
  if (o.all || !o.models.empty()) {
    s.WaitForDiscovery(o.discoveryWaitMs);
  } else {
    // The wait can end early once each named serial has been found; discoveryWaitMs is then only
    // the upper bound.
    s.WaitForDiscovery(o.discoveryWaitMs, [&] {
      for (const auto& serial : c.named)
        if (!nw.FindFromSerial(serial)) return false;
      return true;
    });
  }
  // Every missing one at once; a dry run still shows the plan for the rest.
  const std::vector<std::string> missing = MissingTargets(TargetsFromNetwork(nw), selection);
  // A real run with even one missing controller ends here, before any upgrade starts, rather than
  // doing part of the list.
  if (!missing.empty() && !o.dryRun) return FailNotFound(io, s, missing, o.discoveryWaitMs);
  if (!missing.empty())
    io.err << "brixmond-cli: " << NotFoundText(s, missing, o.discoveryWaitMs, true) << "\n";
  // What the controllers in their boot loader ran before, from earlier runs.
  FleetMemory memory = MakeFleetMemory(o);
  std::string memoryError;
  if (!memory.Load(memoryError))
    io.err << "brixmond-cli: warning: " << Printable(memoryError) << "\n";
  // A memory that cannot be saved costs only a warning; it does not change the exit code.
  auto saveMemory = [&] {
    std::string error;
    if (!memory.Save(error)) io.err << "brixmond-cli: warning: " << Printable(error) << "\n";
  };
  const RolloutPolicy policy = PolicyOf(o);
  UpgradeJob job(nw, c.file, policy);
  job.setStrictRange(o.strictRange);
  // A reference, not a copy: the dry run changes the plan in place below. The plan's order is also
  // the order of job.outcomes().
  RolloutPlan& plan = job.Plan(selection, &memory);
  if (o.dryRun) {
    // The file's own faults would fail every upgrade: say so now.
    if (!c.file.ok)
      for (auto& p : plan.controllers)
        if (p.action == RolloutAction::kUpgrade) {
          // Action, reason and wave change together, so that the table shows a refusal with "-" as
          // its wave and PrintPlan counts it as one.
          p.action = RolloutAction::kRefuse;
          p.reason = c.file.summary.error.empty() ? "cannot read " + o.file : c.file.summary.error;
          p.wave = -1;
        }
    if (!c.file.ok) plan.waves.clear();
    // A dry run saves the memory too, since planning was given access to it.
    saveMemory();
    const int code = PrintPlan(io, c, plan, policy);
    // Missing controllers outrank the plan's own result in the exit code.
    return missing.empty() ? code : kExitNotFound;
  }

  // A resumed run starts from the saved state, so what it says of controllers already done is
  // kept; the arguments, file and hash are then set to those used now.
  UpgradeRecords records;
  if (c.resumed) records.state = *c.resumed;
  records.state.arguments = UpgradeArguments(o);
  // Taken from the arguments rather than from o.file, because UpgradeArguments has made the path
  // absolute and the run may be resumed from another folder.
  records.state.file = records.state.arguments[1];
  records.state.sha256 = c.file.sha256;
  records.stateFile = o.stateFile;
  // The records hold plain pointers to the audit log and the memory, so both must outlive the
  // job's run.
  records.audit = &audit;
  records.memory = &memory;
  records.notStartedReason = HaltWords;

  std::vector<std::string> names;
  // Only controllers to upgrade get a progress row, so positions differ: if the plan is skip,
  // upgrade, upgrade, then position 1 maps to row 0 and position 2 to row 1.
  std::map<size_t, size_t> rowOf;  // plan position -> progress row
  for (size_t i = 0; i < plan.controllers.size(); ++i)
    if (plan.controllers[i].action == RolloutAction::kUpgrade) {
      rowOf[i] = names.size();
      names.push_back(plan.controllers[i].target.serial);
    }
  auto now = [] { return platform::Loop().TickMs(); };
  // Declared before onChange, which captures it by reference, and filled only later; until then
  // the callback finds it empty and leaves it alone.
  std::optional<Progress> progress;
  bool recordTold = false;
  auto onChange = [&](size_t i) {
    const RolloutOutcome& r = job.outcomes()[i];
    // The job keeps its record error, so the flag makes sure that it is told once and not at each
    // later change.
    if (!job.recordError().empty() && !recordTold) {
      recordTold = true;
      io.err << "brixmond-cli: " << Printable(job.recordError()) << "\n";
    }
    if (!r.Finished() || !progress) return;
    // Controllers that never started keep their row unfinished, so they count as waiting, not as
    // failed. A second call for the same row does no harm, as Finish ignores a finished one.
    if (auto row = rowOf.find(i); row != rowOf.end() && r.result != RolloutResult::kNotStarted)
      progress->Finish(row->second, r.result == RolloutResult::kSuccess, now());
  };

  // From here a signal ends each upgrade at its next safe point.
  InterruptGuard guard;
  std::string error;
  UpgradeJob::Record refused = UpgradeJob::Record::kNone;
  // No height is passed, so Progress assumes 24 lines; from nine rows on it draws its fleet view.
  progress.emplace(io.err, StyleOf(io), names, true, io.errColumns);
  // A signal caught before the start can still end the run with nothing sent; after Start it has
  // to go through job.Stop.
  if (guard.Signal() != 0) {
    io.err << "brixmond-cli: " << platform::StopRequestName(guard.Signal())
           << " before the first boot request\n";
    return io.Fail(128 + guard.Signal(), "upgrade interrupted; nothing was sent");
  }
  // The records are moved into the job and must not be used here afterwards. On failure "refused"
  // tells which record could not be kept, so the message can name the option that sets its place.
  if (!job.Start(std::move(records), onChange, error, refused))
    return io.Fail(kExitFailed, error +
                                    (refused == UpgradeJob::Record::kStateFile
                                         ? " (--state FILE)"
                                         : " (--audit-log FILE, or '' for none)") +
                                    "; nothing was sent");
  Pace pace(kFleetPollMs);
  // The first function decides whether to go on, the second does the work of each round. The loop
  // ends when the job is done, not when a signal comes.
  s.RunWhile(
      [&] { return !job.done(); },
      [&] {
        // Stop only asks: the loop keeps running so that upgrades under way can reach their safe
        // point and be recorded.
        if (guard.Noticed(io.err)) job.Stop();
        if (pace.Due()) job.Poll();
        for (const auto& [i, row] : rowOf) {
          if (job.outcomes()[i].result != RolloutResult::kRunning) continue;
          StatusSample status;
          // If the network has no record for this serial the byte counts stay 0, and the progress
          // row shows no rate.
          if (const CController* record = nw.FindFromSerial(job.outcomes()[i].serial)) {
            status.bytes = record->getDataBytesSent();
            status.total = record->getFileDataBytes();
          }
          // The states are read and the row updated only while the controller is reported busy;
          // otherwise the row keeps what it showed last.
          bool busy = false;
          if (nw.getControllerStatusValues(job.rollout().networkIndex(i), status.main, status.sub,
                                           status.progress, status.percent, busy) &&
              busy &&
              nw.getControllerStates(job.rollout().networkIndex(i), status.mainState,
                                     status.subState))
            progress->Update(row, status, now());
        }
      });
  // Polls inside the loop are paced, so one more without the pace brings the outcomes up to date
  // before they are printed.
  job.Poll();
  // Saved before the results are printed, so a warning about it does not land after the summary.
  saveMemory();
  return PrintOutcomes(io, c, job, guard.Signal());
}

// As with the audit log, an empty path is passed on and only an unset option takes the default.
FleetMemory MakeFleetMemory(const Options& o) {
  return FleetMemory(o.fleetMemory ? *o.fleetMemory : FleetMemory::DefaultPath());
}

}  // namespace cli
