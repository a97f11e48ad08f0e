// SPDX-License-Identifier: Apache-2.0
#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>

#include "cli/host_guard.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/rollout.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "cli/set_ip_check.h"
#include "cli/status_feed.h"
#include "controller/controller.h"
#include "fleet/fleet_memory.h"
#include "fleet/rollout_plan.h"
#include "platform/event_loop.h"
#include "platform/ipv4_text.h"
#include "platform/serial_port.h"
#include "support/audit_log.h"
#include "support/printable.h"

namespace cli {

namespace {

// Carries out the commands that talk to controllers: discover, send, set-ip and upgrade.
// RunNetworkCommand is the way in: it takes the host lock, prepares the audit log and opens a
// Session. It then lists the network, hands a rollout to RunUpgrade, or finds the named
// controllers with FindAll for Upgrade, Send or SetIp. These three start the work on the Session's
// network object, run its loop until the work is over, and print JSON or text. Their exit code
// goes back to RunNetworkCommand, which audits send and set-ip itself.
std::string JoinCodes(const std::vector<std::string>& codes) {
  std::string text;
  for (const auto& c : codes) text += (text.empty() ? "" : ";") + c;
  return text;
}

std::string TypeName(int32_t type) {
  return type == CMS_COMMSTYPE_SERIAL ? "serial" : type == CMS_COMMSTYPE_ETHERNET ? "ethernet" : "";
}

}  // namespace

// Measures all rows first and then pads each cell to its column's width plus two spaces: in a
// column 6 wide, "12" is followed by 6 spaces. Rows may differ in length. Widths count bytes.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) {
      if (width.size() <= c) width.push_back(0);
      width[c] = std::max(width[c], row[c].size());
    }
  std::ostringstream out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last cell gets no padding; what an empty last cell leaves behind it is trimmed below.
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
  return out.str();
}

namespace {

// The order decides: quiet wins over JSON, and JSON over the terminal. The terminal style is used
// only without verbose; otherwise step lines are written.
Progress::Style ProgressStyle(const Output& io) {
  if (io.quiet) return Progress::Style::kQuiet;
  if (io.json) return Progress::Style::kStateLines;
  return io.errIsTerminal && !io.verbose ? Progress::Style::kTerminal : Progress::Style::kStepLines;
}

uint32_t NowMs() { return platform::Loop().TickMs(); }

}  // namespace

std::string Printable(const std::string& text, bool keepLineBreaks) {
  return PrintableText(text, keepLineBreaks);
}

namespace {

// Serial numbers of digits compare as numbers; others as text, after them.
bool SerialBefore(const std::string& a, const std::string& b) {
  auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  const bool da = digits(a), db = digits(b);
  // A serial number of digits sorts before one with other characters, whatever their lengths.
  if (da != db) return da;
  // Comparing lengths first gives number order without converting, so no length can overflow: "9"
  // comes before "10". With equal lengths text order is number order.
  if (da && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Returns list indexes in display order; the network's own list is not moved. A negative count is
// taken as an empty list.
std::vector<int32_t> ListOrder(CFullyFunctionalNW& nw, const std::string& sort) {
  std::vector<int32_t> order(static_cast<size_t>(std::max(0, nw.getControllerCount())));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  // Ethernet by address, then serial ones by COM port number.
  auto place = [&nw](int32_t i) {
    const bool ethernet = nw.getControllerType(i) == CMS_COMMSTYPE_ETHERNET;
    const std::string port = nw.getCommsPort(i);
    // Collects the digits of the port name, so "COM12" gives 12 and COM2 sorts before COM12.
    uint64_t com = 0;
    for (char c : port)
      if (c >= '0' && c <= '9') com = com * 10 + static_cast<uint64_t>(c - '0');
    return ethernet ? static_cast<uint64_t>(platform::NetworkToHost(nw.getIPAddress(i)))
                    : (uint64_t{1} << 32) + com;
  };
  // Equal addresses or models fall through to the serial number. Entries that share that too keep
  // their list order, because the sort is stable.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const std::string sa = nw.getSerialNumber(a), sb = nw.getSerialNumber(b);
    if (sort == "address" && place(a) != place(b)) return place(a) < place(b);
    if (sort == "model") {
      const std::string ma = nw.getModel(a), mb = nw.getModel(b);
      if (ma != mb) return ma < mb;
    }
    return SerialBefore(sa, sb);
  });
  return order;
}

}  // namespace

int Discover(Session& s, const Output& io, uint32_t waitMs, bool csv, const std::string& sort) {
  // An incomplete discovery still prints what was found; it only changes the exit code at the end.
  const bool complete = s.WaitForDiscovery(waitMs).complete();
  CFullyFunctionalNW& nw = s.network();
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  // The header is the first row, so a size of 1 after the loop means that no controller was
  // listed.
  std::vector<std::vector<std::string>> rows = {
      {"SERIAL", "MODEL", "TYPE", "ADDRESS", "PROTOCOL", "PORT", "DETAIL", "DEVICE", "WARNINGS"}};
  std::vector<std::vector<std::string>> csvRows = {
      {"serial", "model", "type", "address", "protocol", "port", "detail", "device", "warnings"}};
  for (int32_t i : ListOrder(nw, sort)) {
    int32_t type = nw.getControllerType(i);
    std::string serial = nw.getSerialNumber(i);
    bool ethernet = type == CMS_COMMSTYPE_ETHERNET;
    std::string address = ethernet ? DottedAddress(nw.getIPAddress(i)) : "";
    std::string protocol = ethernet ? nw.getProtocol(i) : "";
    std::string detail;
    if (ethernet) {
      // The look-up goes by serial number and not by index i, so the record found may be of
      // another type; its detail is used only if it is an Ethernet one.
      CController* record = nw.FindFromSerial(serial);
      if (record && record->getControllerType() == CMS_COMMSTYPE_ETHERNET)
        detail = record->getDiscoveryDetail();
    }
    const std::string device = nw.getCommsDevice(i);
    const std::vector<AddressWarning> warnings = nw.getAddressWarnings(i);
    std::vector<std::string> codes;
    for (const auto& w : warnings) codes.push_back(w.code);
    // Escaped and kept from running as formulas; --inventory undoes both.
    csvRows.push_back({serial, nw.getModel(i), TypeName(type), address, protocol,
                       nw.getCommsPort(i), detail, device, JoinCodes(codes)});
    if (io.json) {
      json.push_back(JsonObject()
                         .Add("serial", serial)
                         .Add("model", nw.getModel(i))
                         .Add("type", TypeName(type))
                         .Add("address", address)
                         .Add("protocol", protocol)
                         .Add("port", nw.getCommsPort(i))
                         .Add("detail", detail)
                         .Add("device", device)
                         .Add("warnings", codes)
                         .json());
    } else {
      std::string marks;
      // One mark opens the cell and the rest are joined: two warnings a and b give "! a; b".
      for (const auto& w : warnings) marks += (marks.empty() ? "! " : "; ") + w.text;
      rows.push_back({Printable(serial), Printable(nw.getModel(i)), TypeName(type), address,
                      protocol, nw.getCommsPort(i), Printable(detail), Printable(device),
                      Printable(marks)});
    }
  }
  if (io.json)
    io.out << JsonText(json) << "\n";
  else if (csv)
    for (const auto& row : csvRows) {
      std::string line;
      for (const auto& field : row) line += (line.empty() ? "" : ",") + CsvCell(field);
      io.out << line << "\n";
    }
  else if (rows.size() == 1)
    io.out << "no controller answered within " << waitMs << " ms on " << DiscoveryAddressesText()
           << "\n";
  else
    io.out << Table(rows);
  // A list with controllers missing is not the list asked for.
  return complete ? kExitOk : kExitFailed;
}

namespace {

constexpr uint32_t kSecondAnswerMs = 500;

// Waits until every named controller is listed; their indexes in order.
// Each turn looks only at the serials still missing, through the index.
bool FindAll(Session& s, const std::vector<std::string>& serials, uint32_t waitMs,
             std::vector<int32_t>& indexes, std::vector<std::string>& missing) {
  // Counts the leading serials already seen. It only grows, so each call of all() goes on from the
  // first one still missing.
  size_t found = 0;
  auto all = [&] {
    while (found < serials.size() && s.network().FindFromSerial(serials[found])) ++found;
    return found == serials.size();
  };
  const uint32_t start = NowMs();
  // A second device answering for the same serial number may answer a
  // little later than the first: listen on for a moment before acting.
  if (s.WaitForDiscovery(waitMs, all).rounds > 0 && all()) {
    // Unsigned subtraction stays right when the millisecond tick wraps between the two readings.
    const uint32_t spent = NowMs() - start;
    // The extra wait never passes the user's limit: of 10000 ms with 9800 spent, 200 are left and
    // used; with 1200 spent it is the full 500.
    if (spent < waitMs) s.RunUntil({}, std::min(kSecondAnswerMs, waitMs - spent));
  }
  // Looked up after the extra wait, so the indexes fit the list as it stands now.
  indexes = s.IndexesOf(serials);
  // A serial named twice on the command line is reported missing once.
  for (size_t i = 0; i < serials.size(); ++i)
    if (indexes[i] < 0 && std::find(missing.begin(), missing.end(), serials[i]) == missing.end())
      missing.push_back(serials[i]);
  return missing.empty();
}

}  // namespace

// With shown set the text is made printable for a terminal; without it the serials stay as given.
// FailNotFound passes both forms to Output::Fail.
std::string NotFoundText(const Session& s, const std::vector<std::string>& missing, uint32_t waitMs,
                         bool shown) {
  std::string names;
  for (const auto& serial : missing)
    names += (names.empty() ? "" : ", ") + (shown ? Printable(serial) : serial);
  std::string rest =
      " answered within " + std::to_string(waitMs) + " ms on " + DiscoveryAddressesText();
  // Its reply may be among those the system dropped.
  if (!s.lastDiscovery().complete()) rest += "; " + DiscoveryIncompleteText(s.lastDiscovery());
  return (missing.size() == 1 ? "no controller with serial " : "no controllers with serials ") +
         names + (shown ? Printable(rest, true) : rest);
}

int FailNotFound(const Output& io, const Session& s, const std::vector<std::string>& missing,
                 uint32_t waitMs) {
  return io.Fail(kExitNotFound, NotFoundText(s, missing, waitMs, false),
                 NotFoundText(s, missing, waitMs, true));
}

int Send(Session& s, const Options& o, const Output& io, int32_t index, std::string* conflictOut,
         InterruptGuard* guard) {
  CFullyFunctionalNW& nw = s.network();
  // The user's protocol replaces the listed one before the request is made. It is set for Ethernet
  // controllers only.
  if (o.protocol && nw.getControllerType(index) == CMS_COMMSTYPE_ETHERNET)
    nw.setProtocol(index, *o.protocol);
  // If several devices answer for this serial number the command could reach the wrong one, so it
  // is refused before anything goes out.
  if (const std::string conflict = nw.getSourcesConflict(index); !conflict.empty()) {
    if (conflictOut) *conflictOut = conflict + "; nothing was sent";
    return io.Fail(kExitFailed, conflict + "; nothing was sent");
  }
  int32_t state = CMD_MSGSTATE_IDLE;
  if (!nw.RequestSendCommand(index, state, o.text, o.timeoutMs, o.retries))
    return io.Fail(kExitFailed, "controller " + o.serial +
                                    " refused the command: it is busy (see --log-file for why)");
  std::string reply;
  bool inError = false;
  // Runs the loop while the command waits for its reply, reading the state anew each turn. A
  // signal is only noted here and does not end the wait, so the outcome is still known and can be
  // audited.
  s.RunWhile(
      [&] {
        nw.RequestReceivedMessage(index, state, reply, inError);
        return state == CMD_MSGSTATE_SENT_WITH_TIMEOUT;
      },
      [&] {
        if (guard) guard->Noticed(io.err);
      });
  std::string stateText, command;
  // Reads the final reply and error flag once more, together with the state's text for the JSON
  // output.
  nw.getControllerCMDStatusValues(index, stateText, command, reply, inError);
  // Another device answered for it meanwhile: no reply is taken.
  if (const std::string conflict = nw.getSourcesConflict(index); !conflict.empty()) {
    if (conflictOut) *conflictOut = conflict + "; no reply was taken";
    return io.Fail(kExitFailed, conflict + "; no reply was taken");
  }
  bool answered = state == CMD_MSGSTATE_RECEIVED;
  // Without a time-out no reply is awaited, so being sent is already success. With one, only a
  // reply that is not in error counts.
  bool ok = (answered && !inError) || (state == CMD_MSGSTATE_SENT && o.timeoutMs == 0);
  if (state == CMD_MSGSTATE_SENT) inError = false;
  if (io.json) {
    io.out << JsonObject()
                  .Add("serial", o.serial)
                  .Add("command", o.text)
                  .Add("reply", reply)
                  .Add("state", stateText)
                  .Add("error", !ok)
                  .Add("timed_out", state == CMD_MSGSTATE_TIMED_OUT)
                  .Str()
           << "\n";
  } else {
    // The state texts are for the log; a terminal gets plain words.
    const char* outcome = answered                          ? (inError ? "reply in error" : "reply")
                          : state == CMD_MSGSTATE_SENT      ? "sent, not waiting for a reply"
                          : state == CMD_MSGSTATE_TIMED_OUT ? "no reply (timed out)"
                                                            : "no reply";
    io.out << Printable(o.serial) << ": " << outcome;
    if (answered) io.out << "\n" << Printable(reply, true);
    io.out << "\n";
  }
  return ok ? kExitOk : kExitFailed;
}

// Plans and starts one UpgradeJob for all serials in the options, polls it until it is done and
// reports from its outcomes. The index list passed in is not used: the job finds its own. The
// progress display is fed from the network's status and does not decide the result.
int Upgrade(Session& s, const Options& o, const Output& io, const std::vector<int32_t>&,
            bool catchSignals, const UpgradeFile* checked, AuditLog* audit, FleetMemory* memory) {
  CFullyFunctionalNW& nw = s.network();
  // Empty when the caller does not want signals caught here; each use below allows for that.
  std::optional<InterruptGuard> guard;
  if (catchSignals) guard.emplace();
  auto caught = [&] { return guard ? guard->Signal() : 0; };
  // Read once for all; a file refused here is refused by each request too.
  UpgradeFile file;
  if (checked)
    file = *checked;
  else
    PrepareUpgradeFile(o.file, "", file);
  UpgradeJob job(nw, file, RolloutPolicy{});
  job.setStrictRange(o.strictRange);
  RolloutSelection selection;
  selection.serials = o.serials;
  // The plan's order is the order of everything below: names, rows, started and the job's outcomes
  // all use the same i for the same controller.
  const RolloutPlan& plan = job.Plan(selection, memory);
  std::vector<std::string> names;
  for (const auto& p : plan.controllers) names.push_back(p.target.serial);
  UpgradeRecords records;
  // Takes the second of the upgrade's arguments as the file, so it depends on the order in which
  // UpgradeArguments lists them.
  records.state.file = UpgradeArguments(o)[1];
  records.audit = audit;
  records.memory = memory;
  std::string error;
  UpgradeJob::Record refused = UpgradeJob::Record::kNone;
  if (!job.Start(std::move(records), {}, error, refused))
    return io.Fail(kExitFailed, error + " (--audit-log FILE, or '' for none); nothing was sent");
  std::vector<int32_t> rows;
  std::vector<bool> started;
  for (size_t i = 0; i < plan.controllers.size(); ++i) {
    rows.push_back(job.rollout().networkIndex(i));
    // A controller refused by the plan is not running after Start, so the feed is told that it was
    // not started.
    started.push_back(job.outcomes()[i].result == RolloutResult::kRunning);
  }
  Progress progress(io.err, ProgressStyle(io), names, true, io.errColumns, io.errLines);
  StatusFeed feed(nw, rows, started);
  auto succeeded = [&](size_t i) { return job.outcomes()[i].result == RolloutResult::kSuccess; };
  auto show = [&] {
    // A busy controller updates its progress line; one no longer busy has it finished with the
    // network's own success flag.
    feed.Poll([&](size_t i, const StatusSample& status, bool busy) {
      if (busy)
        progress.Update(i, status, NowMs());
      else
        progress.Finish(i, nw.getLastFirmwareUpgradeSuccessful(rows[i]), NowMs());
    });
    progress.Tick(NowMs());
  };
  // Drawn once before the loop, so the first states show without waiting for an event.
  show();
  // The job is polled at most once per kFleetPollMs, while the display is refreshed on every turn
  // of the loop.
  Pace pace(kFleetPollMs);
  s.RunWhile([&] { return !job.done(); },
             [&] {
               // A signal stops the job but not this loop, which runs until the job reports done,
               // so the outcomes below are final.
               if (guard && guard->Noticed(io.err)) {
                 job.Stop();
                 feed.QueueBusy();
               }
               if (pace.Due()) job.Poll();
               show();
             });
  // Settles every line from the job's outcomes, also for controllers the feed did not report as
  // finished.
  for (size_t i = 0; i < plan.controllers.size(); ++i) progress.Finish(i, succeeded(i), NowMs());
  bool allOk = true;
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  std::vector<std::vector<std::string>> table = {{"SERIAL", "RESULT", "DATA BYTES", "CHECKSUM"}};
  std::string reasons, sent, warnings;
  for (size_t i = 0; i < plan.controllers.size(); ++i) {
    const RolloutOutcome& r = job.outcomes()[i];
    const std::string& serial = r.serial;
    const bool ok = succeeded(i);
    // Tells an upgrade that failed from one that never began: the table shows the latter as
    // refused and no sent line is written for it. JSON gives "failed" for both, with the reason.
    const bool wasStarted =
        !r.refused && r.action == RolloutAction::kUpgrade && r.result != RolloutResult::kNotStarted;
    allOk = allOk && ok;
    const std::string reason = ok ? "" : r.reason;
    // Every failure says where it left the controller and what to do.
    if (!ok)
      reasons += Printable(serial) + ": " + Printable(reason) + "\n" + Printable(serial) +
                 ": the controller is " + ConditionText(r.condition) + "\n";
    if (!r.addressChange.empty())
      reasons += Printable(serial) + ": " + Printable(r.addressChange) + "\n";
    if (wasStarted) sent += SentLine(r);
    if (r.linesSkipped > 0)
      warnings += "brixmond-cli: warning: " + Printable(serial) + ": " +
                  std::to_string(r.linesSkipped) + " data lines (" +
                  std::to_string(r.bytesSkipped) +
                  " bytes) of the file lie outside the boot loader's range and were not loaded\n";
    const std::string result = ok ? "success" : "failed";
    if (io.json) {
      JsonObject obj;
      obj.Add("serial", serial)
          .Add("result", result)
          .Add("bytes", static_cast<int64_t>(r.bytes))
          .Add("controller_state", r.controllerState)
          .Add("lines_skipped", r.linesSkipped)
          .Add("bytes_skipped", r.bytesSkipped)
          .Add("data_bytes_sent", static_cast<int64_t>(r.dataBytesSent))
          .Add("file_data_bytes", static_cast<int64_t>(r.fileDataBytes))
          .Add("checksum_partial", ChecksumPartial(r))
          .Add("checksum_hex", ChecksumHex(r.checksum))
          .Add("checksum", static_cast<int64_t>(r.checksum));
      if (!ok) obj.Add("reason", reason);
      if (!r.addressChange.empty()) obj.Add("address_change", r.addressChange);
      json.push_back(obj.json());
    } else {
      table.push_back({Printable(serial), wasStarted ? result : "refused",
                       std::to_string(r.dataBytesSent), ChecksumCell(r)});
    }
  }
  if (io.json) {
    io.out << JsonText(json) << "\n";
    // stdout is flushed before stderr is written, so that the result comes before the warnings
    // when both go to one terminal.
    io.out.flush();
    io.err << warnings;
  } else {
    if (!io.quiet) io.out << Table(table) << sent;
    io.out.flush();
    // The reasons go to stderr here only; in JSON each failed controller carries its own.
    io.err << warnings << reasons;
    // Quiet replaces table and sent lines by one count: of three controllers with one failure, "2
    // succeeded, 1 failed".
    if (io.quiet) {
      size_t ok = 0;
      for (size_t i = 0; i < plan.controllers.size(); ++i) ok += succeeded(i);
      io.out << ok << " succeeded, " << plan.controllers.size() - ok << " failed\n";
    }
  }
  // Comes before the signal and the results: a run whose records could not be kept ends with its
  // own exit code even if the upgrades succeeded.
  if (!job.recordError().empty()) {
    io.err << "brixmond-cli: " << Printable(job.recordError())
           << "; stopped: mend it, then run the same command again\n";
    return kExitRecords;
  }
  if (caught() != 0) io.err << "brixmond-cli: interrupted; to go on, run the same command again\n";
  // The shell's convention for a run ended by a signal: SIGINT, number 2, gives 130.
  if (caught() != 0) return 128 + caught();
  return allOk ? kExitOk : kExitFailed;
}

// Refuses a taken address, otherwise requests the change, waits until the controller is no longer
// busy and then has CheckIpResult look for it. Each way out goes through the same report at the
// end, and reasonOut, if given, receives the reason for the audit log.
int SetIp(Session& s, const Options& o, const Output& io, int32_t index, std::string* reasonOut,
          InterruptGuard* guard) {
  CFullyFunctionalNW& nw = s.network();
  const std::string taken = TakenAddressRefusal(s, o, index);
  // A non-empty refusal short-circuits this, so no request is made for an address that is in use.
  bool started =
      taken.empty() && (o.dhcp ? nw.RequestIPDynamicCommand(index)
                               : nw.RequestIPFixedCommand(index, o.ip, o.mask, o.gateway));
  if (started) {
    Progress progress(io.err, ProgressStyle(io), {o.serial}, false, io.errColumns, io.errLines);
    StatusSample status;
    bool busy = true;
    auto poll = [&] {
      // Cleared before each query, so the loop goes on only if the query itself reports busy.
      busy = false;
      nw.getControllerStatusValues(index, status.main, status.sub, status.progress, status.percent,
                                   busy);
      nw.getControllerStates(index, status.mainState, status.subState);
    };
    // Asked once before the loop, so a change that is already over is not drawn as running.
    poll();
    if (busy) progress.Update(0, status, NowMs());
    s.RunWhile([&] { return busy; },
               [&] {
                 if (guard) guard->Noticed(io.err);
                 poll();
                 if (busy) progress.Update(0, status, NowMs());
               });
    progress.Finish(0, nw.getLastIPChangeSuccessful(index), NowMs());
  }
  // Taken is not done: the controller must be found where it was sent.
  IpResult checked;
  if (started && nw.getLastIPChangeSuccessful(index)) checked = CheckIpResult(s, o, index);
  const bool ok = checked.ok;
  // The earliest obstacle wins: an address refused beforehand, then what the check found, then the
  // network's own reason. With a taken address nothing was sent, so the network's last reason
  // would not belong to this request.
  const std::string reason = ok                        ? ""
                             : !taken.empty()          ? taken
                             : !checked.reason.empty() ? checked.reason
                                                       : nw.getLastIPChangeFailureReason(index);
  if (reasonOut) *reasonOut = reason;
  if (io.json) {
    JsonObject obj;
    obj.Add("serial", o.serial).Add("result", ok ? "success" : "failed");
    if (!ok) obj.Add("reason", reason);
    if (!checked.addressAfter.empty()) obj.Add("address_after", checked.addressAfter);
    io.out << obj.Str() << "\n";
  } else {
    io.out << Printable(o.serial) << ": IP change "
           << (ok        ? "successful"
               : started ? "failed"
                         : "refused");
    // Also printed after a failure if the address is known, since that is where the controller
    // must be looked for.
    if (!checked.addressAfter.empty()) io.out << "; now answers at " << checked.addressAfter;
    io.out << "\n";
    io.out.flush();
    if (!ok) io.err << Printable(o.serial) << ": " << Printable(reason) << "\n";
  }
  return ok ? kExitOk : kExitFailed;
}

namespace {

// The scan only logs a port it cannot open; on the command line the user
// wants to hear it, and what to do about it.
void WarnUnopenablePorts(const Options& o, const Output& io) {
  // Applies only to ports the user named; WarnRefusedDefaultPorts handles those the scan found
  // itself.
  if (o.noSerial || !o.serialPortsGiven) return;
  for (const auto& [number, path] : o.serialPorts) {
    // Opened only to see whether it can be, and closed at once so that the port is free for the
    // Session made later.
    int handle = platform::OpenComPort("COM" + std::to_string(number));
    if (handle != platform::kInvalidHandle) {
      platform::CloseComPort(handle);
      continue;
    }
    // Saved at once, because the output below may change errno.
    int err = errno;
    // kNotCharacterDevice is the platform layer's own code and not an errno, so strerror cannot
    // describe it.
    io.err << "brixmond-cli: cannot open " << Printable(path) << ": "
           << (err == platform::kNotCharacterDevice ? platform::DescribePortError(err, path)
                                                    : std::strerror(err));
    if (err == EACCES) io.err << PermissionHint(path);
    io.err << "\n";
  }
}

// Without a map the scan found the ports itself; one refused for permission
// is one the user meant to use.
void WarnRefusedDefaultPorts(const Options& o, const Output& io, const CControllerNW& nw) {
  if (o.noSerial || o.serialPortsGiven) return;
  for (const SerialOpenFailure& f : nw.getSerialOpenFailures()) {
    // Other failures are passed over: the user did not name these ports, and only a refused
    // permission is something to act on.
    if (f.error != EACCES && f.error != EPERM) continue;
    io.err << "brixmond-cli: cannot open " << f.port << " (" << Printable(f.device)
           << "): " << std::strerror(f.error) << PermissionHint(f.device) << "\n";
  }
}

}  // namespace

std::string PermissionHint(const std::string& device) {
  // Starts with "; " because callers append it straight to an error text, and is empty when no
  // group is known.
  const std::string group = platform::DeviceGroupName(device);
  if (group.empty()) return "";
  return "; add your user to the " + Printable(group) + " group";
}

// Replies the list or the system could not take: the log ring may be long
// overwritten by the flood that caused them.
void WarnLostReplies(const Output& io, const Session& s) {
  const CControllerNW& nw = s.network();
  // Only the first that applies of these three is told, an incomplete discovery before a note on
  // its rounds and before a full receive buffer. Malformed and left-out replies are counted apart
  // and told in addition.
  if (!s.lastDiscovery().complete())
    io.err << "brixmond-cli: " << DiscoveryIncompleteText(s.lastDiscovery()) << "\n";
  else if (const std::string note = DiscoveryRoundsNote(s.lastDiscovery()); !note.empty())
    io.err << "brixmond-cli: " << note << "\n";
  else if (nw.getRepliesDropped() > 0)
    io.err << "brixmond-cli: " << nw.getRepliesDropped()
           << " discovery replies lost: the system's receive buffer was full\n";
  if (const uint64_t n = nw.getRepliesMalformed(); n > 0)
    io.err << "brixmond-cli: " << n
           << (n == 1 ? " malformed discovery reply was dropped\n"
                      : " malformed discovery replies were dropped\n");
  if (nw.getRepliesLeftOut() > 0)
    io.err << "brixmond-cli: " << nw.getRepliesLeftOut()
           << " discovery replies left out: the list holds at most " << nw.getListCap()
           << " controllers (--max-controllers)\n";
}

int RunNetworkCommand(const Options& o, const Output& io) {
  // One program at a time changes the controllers of this network. A resumed
  // run reads its state only once it holds the lock: the run it waited for
  // may have done what was left.
  HostLock lock;
  // The lock is declared outside both places that may take it, so it lives until the command
  // returns. TakeHostLock and PrepareUpgrade return an exit code of 0 or more to end with; a
  // negative value means go on.
  const bool resuming = o.command == Command::kUpgrade && !o.resumeFile.empty();
  if (resuming)
    if (int code = TakeHostLock(o, io, lock); code >= 0) return code;
  // An upgrade's file, manifest and state are checked before anything is sent.
  UpgradeContext upgrade;
  if (o.command == Command::kUpgrade)
    if (int code = PrepareUpgrade(o, io, upgrade); code >= 0) return code;
  AuditLog audit = MakeAuditLog(o);
  // Discovery and a dry run change no controller and need no log. For the rest, a log that cannot
  // be prepared ends the command before anything is sent.
  if (o.command != Command::kDiscover && !upgrade.options.dryRun) {
    std::string error;
    if (!audit.Prepare(error))
      return io.Fail(kExitFailed, error + " (--audit-log FILE, or '' for none)");
  }
  // All other commands take the lock only now, so a bad upgrade file or audit log is reported
  // without waiting for another run.
  if (!resuming)
    if (int code = TakeHostLock(o, io, lock); code >= 0) return code;
  WarnUnopenablePorts(o, io);
  // Set before the Session is made, so that the limit is in place before any reply can be listed.
  CControllerNW::SetListCap(o.maxControllers);
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>();
  } catch (const std::exception& e) {
    return io.Fail(kExitFailed, std::string("cannot start the network: ") + e.what());
  }
  Session& s = *session;
  WarnRefusedDefaultPorts(o, io, s.network());
  // Without its control sockets discovery would only report silence.
  const std::string failure = s.network().getEthernetSetUpFailure();
  if (!failure.empty()) return io.Fail(kExitFailed, EthernetFailureText(failure));
  // A rollout chooses its controllers itself and, like discovery, does not go through FindAll
  // below.
  const bool rollout = o.command == Command::kUpgrade && IsRollout(upgrade);
  if (o.command == Command::kDiscover || rollout) {
    const int code = o.command == Command::kDiscover
                         ? Discover(s, io, o.discoveryWaitMs, o.csv, o.sort)
                         : RunUpgrade(s, io, upgrade, audit);
    if (o.command == Command::kDiscover) {
      // What runs now is what a controller stranded later is known by.
      std::string error;
      if (!ListedApplications(MakeFleetMemory(o).path()).Note(s.network(), error))
        io.err << "brixmond-cli: warning: " << Printable(error) << "\n";
    }
    WarnLostReplies(io, s);
    return code;
  }

  // Send and set-ip name exactly one serial, so index 0 is theirs once FindAll has succeeded.
  std::vector<std::string> serials =
      o.command == Command::kUpgrade ? o.serials : std::vector<std::string>{o.serial};
  std::vector<int32_t> indexes;
  std::vector<std::string> missing;
  const bool found = FindAll(s, serials, o.discoveryWaitMs, indexes, missing);
  // Told before the not-found error, because a lost reply may be why a controller is missing.
  WarnLostReplies(io, s);
  if (!found) return FailNotFound(io, s, missing, o.discoveryWaitMs);

  CFullyFunctionalNW& nw = s.network();
  if (o.command == Command::kUpgrade) {
    // The named controllers, all at once; audited and remembered.
    std::string error;
    FleetMemory memory = MakeFleetMemory(o);
    // A memory that cannot be loaded or saved does not stop the upgrade; the user is warned and
    // the upgrade's code stands.
    if (!memory.Load(error)) io.err << "brixmond-cli: warning: " << Printable(error) << "\n";
    const int code = Upgrade(s, o, io, indexes, true, &upgrade.file, &audit, &memory);
    // Saved whatever the outcome, so that what failed runs left in it is kept as well.
    if (!memory.Save(error)) io.err << "brixmond-cli: warning: " << Printable(error) << "\n";
    return code;
  }
  const int32_t index = indexes[0];
  const bool ethernet = nw.getControllerType(index) == CMS_COMMSTYPE_ETHERNET;
  // Filled in before the command runs: for set-ip the address recorded is the one the controller
  // had before the change.
  AuditEntry entry;
  entry.serial = o.serial;
  entry.model = nw.getModel(index);
  entry.address = ethernet ? DottedAddress(nw.getIPAddress(index)) : nw.getCommsPort(index);
  int code = kExitUsage;
  std::optional<InterruptGuard> guard;
  if (o.command == Command::kSend) {
    // Sent, it is audited: a signal waits for its reply or time-out.
    guard.emplace("waiting for the reply to the command sent",
                  "brixmond-cli: second signal, ending at once; the command was sent\n");
    std::string conflict;
    code = Send(s, o, io, index, &conflict, &*guard);
    entry.action = "send";
    // The command's text may hold a password: only its outcome is kept.
    std::string stateText, command, reply;
    bool inError = false;
    // Read back from the network, since Send returns only an exit code. The state text becomes the
    // reason unless a conflict gave a clearer one; command and reply are not put in the entry.
    nw.getControllerCMDStatusValues(index, stateText, command, reply, inError);
    // Told once by Send; audited as every other outcome.
    if (code != kExitOk) entry.reason = conflict.empty() ? stateText : conflict;
  } else if (o.command == Command::kSetIp) {
    // Its settings may be taken already: a signal lets it finish, so that
    // where the controller answers is told and audited.
    guard.emplace("letting the IP change finish",
                  "brixmond-cli: second signal, ending at once; the controller's IP settings may "
                  "be half changed\n");
    std::string reason;
    code = SetIp(s, o, io, index, &reason, &*guard);
    entry.action = "set-ip";
    entry.settings = RequestedSettings(o);
    if (code != kExitOk) entry.reason = reason;
  } else {
    // No other command reaches this point with something to audit, so it ends without an entry.
    return kExitUsage;
  }
  entry.result = code == kExitOk ? "success" : "failed";
  std::string error;
  // A success that could not be recorded is returned as a failure; a command that had already
  // failed keeps its code.
  if (!audit.Append(entry, error)) {
    io.err << "brixmond-cli: " << Printable(error) << "\n";
    if (code == kExitOk) code = kExitFailed;
  }
  // Checked after the audit entry is written, so an interrupted command is still recorded. The
  // signal then outweighs even a success: SIGTERM, number 15, gives 143.
  if (guard && guard->Signal() != 0) return 128 + guard->Signal();
  return code;
}

}  // namespace cli
