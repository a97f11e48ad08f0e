// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "brixmond_version.h"
#include "controller/controller.h"
#include "controller/ip_settings_check.h"
#include "platform/files.h"
#include "platform/ipv4_text.h"
#include "platform/user.h"

namespace cli {

namespace {

// Turns the words of the command line into a checked Options, or into one error text. MakeApp
// describes the global options and the commands to CLI11, binding them to Options and to a Scratch
// for values that need more work. ParseOptions runs that description over the arguments, rewords
// what CLI11 reports, and hands the result to CheckCommand. Validators judge one value at a time;
// CheckCommand judges values together, and for send it also reads the command from standard input
// or a file. UpgradeArguments goes the other way, from Options back to arguments.
constexpr const char* kProgram = "brixmond-cli";
constexpr const char* kCommandFooter =
    "The global options (brixmond-cli --help) may stand before or after the command.";

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  // Ten digits at most keep strtoull far from overflow, and the digit test refuses the signs and
  // blanks it would accept. Leading zeros count towards the ten, so 00000000005 is refused.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // The value is written before the range is judged, so it means something only when the result is
  // true.
  value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= max;
}

// A whole number within [0, max]; a negative one gets its own message.
CLI::Validator Number(uint64_t max, const std::string& what) {
  // A validator answers with an empty text to accept and with the message to refuse. It leaves the
  // value as it was given; CLI11 converts it for the bound field afterwards.
  return CLI::Validator(
      [max, what](std::string& value) -> std::string {
        uint64_t n = 0;
        if (!value.empty() && value[0] == '-') return "must not be negative, not " + value;
        if (!ParseUnsigned(value, max, n)) return "takes " + what + ", not " + value;
        return {};
      },
      "");
}

CLI::Validator Positive(uint64_t max, const std::string& what) {
  // Zero is refused because the code below reads 0 in maxParallel and canary as "not given": an
  // accepted 0 would silently mean no limit. A negative number fails the digit test and gets the
  // same message.
  return CLI::Validator(
      [max, what](std::string& value) -> std::string {
        uint64_t n = 0;
        if (!ParseUnsigned(value, max, n) || n == 0) return "takes " + what + ", not " + value;
        return {};
      },
      "");
}

CLI::Validator Address() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (IsDottedIPv4(value)) return {};
        return "not a dotted IPv4 address (four numbers 0 to 255, no leading zeros): " + value;
      },
      "");
}

CLI::Validator Mask() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (!IsDottedIPv4(value)) return "not a dotted IPv4 mask: " + value;
        if (!IsSubnetMask(value))
          return "not a subnet mask (ones from the left, then zeros): " + value;
        return {};
      },
      "");
}

CLI::Validator ComMapping() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // The map is thrown away: this only tells whether the value can stand by itself. Values
        // that clash with each other can show up only in CheckCommand, which builds the map from
        // all of them.
        platform::ComMap map;
        std::string error;
        if (platform::BuildComMap({value}, map, error)) return {};
        // The option's name comes first already.
        for (const char* prefix : {"--serial-port: ", "--serial-port "})
          if (error.rfind(prefix, 0) == 0) error.erase(0, std::strlen(prefix));
        return error;
      },
      "");
}

CLI::Validator WritableLog() {
  return CLI::Validator([](std::string& value) -> std::string { return LogFileProblem(value); },
                        "");
}

// The commands, in the order of the help. A new command is one line here
// and one case in RunCli.
struct CommandInfo {
  const char* name;
  Command command;
  const char* summary;
};
// This table also serves HelpOf and, in ParseOptions, the choice of usageCommand and the start of
// the command line, so names must be unique. The help command has no row: it is added by hand in
// DefineCommands, and "help help" is therefore an unknown command.
const CommandInfo kCommands[] = {
    {"discover", Command::kDiscover, "list the controllers found"},
    {"send", Command::kSend, "send a command to a controller and print its reply"},
    {"upgrade", Command::kUpgrade, "upgrade controllers' firmware from an Intel HEX file"},
    {"set-ip", Command::kSetIp, "change an Ethernet controller's IP settings"},
    {"check-firmware", Command::kCheckFirmware, "read a firmware file as a load would"},
    {"demo", Command::kDemo, "run every command against a built-in simulator on loopback"},
    {"ports", Command::kPorts, "list the COM ports and whether they can be opened"},
};

// What the definitions bind to besides Options.
struct Scratch {
  std::vector<std::string> serialPorts;
  std::string protocol;
  std::string helpTopic;
};

void DefineGlobal(CLI::App& app, Options& o, Scratch& s) {
  app.add_option("--local-address", o.localAddresses,
                 "search and talk from this local IPv4 address only (repeatable)")
      ->type_name("A")
      ->allow_extra_args(false)
      ->check(Address());
  app.add_option(
         "--serial-port", s.serialPorts,
         "COM port n (1 to 32) is the device PATH, or a bare PATH takes the next free number "
         "(repeatable; only mapped ports are probed)")
      ->type_name("COMn=PATH")
      ->allow_extra_args(false)
      ->check(ComMapping());
  app.add_flag("--no-serial", o.noSerial, "skip the serial scan");
  app.add_option("--discovery-wait", o.discoveryWaitMs,
                 "how long discovery collects answers, in ms (default 3000)")
      ->type_name("MS")
      ->check(Number(3600000, "milliseconds (0 to 3600000)"));
  app.add_option("--max-controllers", o.maxControllers,
                 "list at most N controllers; replies with further serial numbers are left out "
                 "(default 65536)")
      ->type_name("N")
      ->check(Positive(4000000, "a whole number from 1 to 4000000"));
  app.add_option("--log-file", o.logFile, "write the application log to FILE at the end")
      ->type_name("FILE")
      ->check(WritableLog());
  app.add_flag("--json", o.json, "print one JSON document on stdout");
  app.add_flag("--quiet", o.quiet,
               "print errors and the summary only: no progress, no table of results (the JSON "
               "document stays)");
  app.add_flag("--verbose", o.verbose,
               "print every step of every controller as a line of its own, on a terminal too");
  app.add_flag("--wait-lock", o.waitLock,
               "wait for another brixmond-cli working on this network (upgrade, set-ip) to "
               "finish instead of refusing");
  // An empty path is a meaningful value here, so no validator refuses it. "--audit-log=" arrives
  // as an empty text because EmptyValuesSpelledOut splits it first.
  app.add_option_function<std::string>(
         "--audit-log", [&o](const std::string& path) { o.auditLog = path; },
         "append one line per controller action to FILE ('' for none; default " +
             platform::UserStateFolderText() + "/audit.jsonl)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_option_function<std::string>(
         "--fleet-memory", [&o](const std::string& path) { o.fleetMemory = path; },
         "remember each controller's application model and version and its last upgrade in "
         "FILE ('' for none; default " +
             platform::UserStateFolderText() + "/fleet.json)")
      ->type_name("FILE")
      ->allow_extra_args(false);
}

void DefineCommands(CLI::App& app, Options& o, Scratch& s) {
  // Adds the subcommand for a row of kCommands; its callback records the command when CLI11 has
  // parsed it. A command without a row gives a null pointer, which the code below would use at
  // once, so the row has to exist before a call is added here.
  auto add = [&](Command command) {
    for (const auto& c : kCommands)
      if (c.command == command) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        sub->group("Commands");
        sub->footer(kCommandFooter);
        sub->callback([&o, command] { o.command = command; });
        return sub;
      }
    return static_cast<CLI::App*>(nullptr);
  };
  CLI::App* discover = add(Command::kDiscover);
  // The validator lets only two words through, so comparing with csv is enough and anything else
  // means the table.
  discover
      ->add_option_function<std::string>(
          "--format", [&o](const std::string& f) { o.csv = f == "csv"; },
          "table (default) or csv, a list --inventory reads")
      ->type_name("table|csv")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return v == "table" || v == "csv" ? "" : "takes table or csv, not " + v;
          },
          ""));
  discover->add_option("--sort", o.sort, "order of the list: serial (default), address or model")
      ->type_name("serial|address|model")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return v == "serial" || v == "address" || v == "model"
                       ? ""
                       : "takes serial, address or model, not " + v;
          },
          ""));

  CLI::App* send = add(Command::kSend);
  send->add_option("SERIAL", o.serial, "serial number of the controller")
      ->type_name("")
      ->required();
  // TEXT is not required here because it is one of three sources of the command. Excluding works
  // both ways in CLI11, so the two options below leave at most one source on a line; that there is
  // at least one is seen to in CheckCommand.
  auto* text = send->add_option("TEXT", o.text,
                                "the command (end options with -- if it begins with -); - reads "
                                "it from standard input")
                   ->type_name("");
  auto* fromStdin =
      send->add_flag("--command-stdin", o.commandStdin,
                     "read the command from standard input (one line), not from the line")
          ->excludes(text);
  send->add_option("--command-file", o.commandFile,
                   "read the command (one line) from FILE, which only its owner may read (0600)")
      ->type_name("FILE")
      ->excludes(text)
      ->excludes(fromStdin);
  send->add_option("--retries", o.retries, "resends after a time-out (default 2)")
      ->type_name("N")
      ->check(Number(1000, "a whole number from 0 to 1000"));
  // The largest value, 2147483647, has ten digits and so still passes the length limit of
  // ParseUnsigned. A higher maximum with more digits could never be reached.
  send->add_option("--timeout", o.timeoutMs,
                   "wait for each reply, in ms; 0 sends without waiting (default 2000)")
      ->type_name("MS")
      ->check(Number(std::numeric_limits<int32_t>::max(), "milliseconds"));
  send->add_option("--protocol", s.protocol, "protocol of an Ethernet controller")
      ->type_name("udp|tcp")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return v == "udp" || v == "tcp" ? "" : "takes udp or tcp, not " + v;
          },
          ""));

  CLI::App* upgrade = add(Command::kUpgrade);
  // Not marked as required, since --resume takes the file from the state file; CheckCommand asks
  // for it otherwise. The first bare word is taken as FILE, so a serial number given without a
  // file lands here.
  upgrade->add_option("FILE", o.file, "the firmware, an Intel HEX file")->type_name("");
  upgrade->add_option("SERIAL", o.serials, "serial numbers of the controllers")
      ->type_name("")
      ->expected(-1);
  upgrade->add_flag("--all", o.all, "every controller discovery finds");
  // One value each time the option is given. Without this a list option would go on taking the
  // words after it, and in "upgrade --model X fw.hex 123" the file and the serial number would
  // become patterns.
  upgrade->add_option("--model", o.models, "every controller whose model matches (repeatable)")
      ->type_name("PATTERN")
      ->allow_extra_args(false);
  upgrade
      ->add_option("--inventory", o.inventory,
                   "the controllers listed by discover --json or discover --format csv")
      ->type_name("FILE");
  auto* manifest =
      upgrade->add_option("--manifest", o.manifest, "the firmware's manifest (default: FILE.json)")
          ->type_name("PATH");
  upgrade->add_flag("--no-manifest", o.noManifest, "ignore a manifest beside the file")
      ->excludes(manifest);
  upgrade->add_flag("--force", o.force, "upgrade controllers that already run the version");
  upgrade
      ->add_option("--max-parallel", o.maxParallel,
                   "at most N controllers in their upgrade at once (default: no limit)")
      ->type_name("N")
      ->check(Positive(100000, "a whole number from 1 to 100000"));
  upgrade->add_option("--canary", o.canary, "the first N complete before any other starts")
      ->type_name("N")
      ->check(Positive(100000, "a whole number from 1 to 100000"));
  // Zero is a real limit here, halting at the first failure, so "not given" is a negative number
  // in Options, and the tests elsewhere ask for >= 0.
  auto* maxFailures = upgrade
                          ->add_option("--max-failures", o.maxFailures,
                                       "halt once more than K have failed: no further boot request")
                          ->type_name("K")
                          ->check(Number(100000, "a whole number from 0 to 100000"));
  upgrade
      ->add_option("--max-failure-percent", o.maxFailurePercent,
                   "halt once more than P percent of the finished have failed")
      ->type_name("P")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // strtod stops at the first character it can't read, so "5%" leaves end on the percent
            // sign and is refused. An empty text leaves end on its terminator and would pass as 0,
            // hence the test of its own. The range is written as a negated "within" because strtod
            // also reads "nan", for which p < 0 and p > 100 would both be false.
            char* end = nullptr;
            double p = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(p >= 0 && p <= 100))
              return "takes a percentage from 0 to 100, not " + value;
            return {};
          },
          ""))
      ->excludes(maxFailures);
  upgrade->add_flag("--dry-run", o.dryRun,
                    "discover and print the plan: what each controller would get, and the waves");
  upgrade->add_option("--state", o.stateFile, "record each controller's outcome in FILE")
      ->type_name("FILE");
  upgrade
      ->add_option("--resume", o.resumeFile,
                   "run the failed and not started controllers of a state file again, with its "
                   "file and options")
      ->type_name("STATEFILE");
  upgrade->add_flag("--strict-range", o.strictRange,
                    "refuse, before the erase, a file with data outside the boot loader's range");
  upgrade
      ->add_option("--trusted-key", o.trustedKeys,
                   "trust this minisign public key too (repeatable)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  upgrade->add_flag("--allow-unsigned", o.allowUnsigned,
                    "install a file whose manifest no trusted key signed (audited)");
  upgrade->add_flag("--allow-downgrade", o.allowDowngrade,
                    "install a version older than the controller's (audited)");

  CLI::App* setIp = add(Command::kSetIp);
  setIp->add_option("SERIAL", o.serial, "serial number of the controller")
      ->type_name("")
      ->required();
  setIp->add_flag("--dhcp", o.dhcp, "let the controller take its address by DHCP");
  setIp->add_option("--ip", o.ip, "fixed address")->type_name("A")->check(Address());
  setIp->add_option("--mask", o.mask, "subnet mask of the fixed address")
      ->type_name("M")
      ->check(Mask());
  setIp->add_option("--gateway", o.gateway, "gateway of the fixed address (default none)")
      ->type_name("G")
      ->check(Address());
  setIp->add_flag("--force", o.force, "set an address another listed controller answers at");

  // Several options here bind to fields that upgrade uses too, such as file, models and
  // trustedKeys. They can't mix, as one line holds at most one command.
  CLI::App* check = add(Command::kCheckFirmware);
  check->add_option("FILE", o.file, "the firmware, an Intel HEX file")->type_name("")->required();
  check
      ->add_option_function<std::string>(
          "--boot-loader", [&o](const std::string& text) { o.bootLoader = text; },
          "boot-loader identification whose address range applies (default: the widest)")
      ->type_name("TEXT");
  check
      ->add_option_function<std::string>(
          "--manifest",
          [&o](const std::string& path) {
            // The path may be left out, so an empty manifest can't tell whether the option was
            // given; this flag does.
            o.manifestGiven = true;
            o.manifest = path;
          },
          "verify the manifest (default FILE.json); with --write-manifest, where to write it")
      ->type_name("[PATH]")
      ->expected(0, 1);
  check->add_flag("--write-manifest", o.writeManifest, "write a manifest for the file");
  check
      ->add_option("--version", o.firmwareVersion,
                   "the version the firmware reports, for the manifest")
      ->type_name("V");
  check->add_option("--model", o.models, "a model pattern the firmware fits (repeatable)")
      ->type_name("M")
      ->allow_extra_args(false);
  check
      ->add_option("--boot-loader-pattern", o.bootLoaderPatterns,
                   "a boot-loader identification pattern it fits (repeatable)")
      ->type_name("P")
      ->allow_extra_args(false);
  check->add_flag("--strict-range", o.strictRange,
                  "refuse a file with data outside the boot loader's range");
  check
      ->add_option("--min-version", o.minVersion,
                   "controllers below this version are refused, for the manifest")
      ->type_name("V");
  check
      ->add_option("--trusted-key", o.trustedKeys,
                   "trust this minisign public key too (repeatable)")
      ->type_name("FILE")
      ->allow_extra_args(false);

  add(Command::kDemo);
  add(Command::kPorts);

  // Leaves o.command as it was and only sets o.help, so ParseOptions has to deal with help before
  // it asks for a command.
  CLI::App* help = app.add_subcommand("help", "show the help of a command");
  help->group("Commands");
  help->footer(kCommandFooter);
  help->add_option("COMMAND", s.helpTopic, "the command")->type_name("");
  help->callback([&o] { o.help = true; });
}

std::unique_ptr<CLI::App> MakeApp(Options& o, Scratch& s) {
  // The app keeps references to o and s in its options and callbacks, so both must outlive it and
  // any parse it does.
  auto app = std::make_unique<CLI::App>(
      "Finds Vantorell controllers on Ethernet and serial lines, sends them commands,\n"
      "upgrades their firmware and changes their IP settings.",
      kProgram);
  // CLI11 applies these defaults to options added later and copies them into each new subcommand.
  // That is why the group is changed between DefineGlobal and DefineCommands: set after the
  // latter, the commands' options would be listed as global ones.
  app->option_defaults()->group("Global options");
  app->set_help_flag("-h,--help", "show this help (of a command: COMMAND --help) and exit");
  app->set_version_flag("-V,--version", VersionText(), "show the version and exit");
  app->fallthrough();  // global options after the command
  // No command at all is let through here, so that ParseOptions can answer with its own message;
  // the 1 is what keeps two commands off one line. These settings and the fallthrough above come
  // before DefineCommands, as subcommands take the fallthrough over when they are added.
  app->require_subcommand(0, 1);
  app->get_formatter()->column_width(32);
  app->get_formatter()->label("SUBCOMMAND", "COMMAND");
  app->footer(
      "Global options may also follow the command. 'brixmond-cli COMMAND --help' shows the\n"
      "arguments and options of a command.\n\n"
      "Exit codes: 0 success, 1 the operation failed, 2 usage error, 3 a named controller did\n"
      "not answer discovery (then nothing is done to any controller), 4 the state file or the\n"
      "audit log could not be written during an upgrade (no further boot request was sent),\n"
      "5 another brixmond-cli is working on this network (nothing was sent), 128+N ended by\n"
      "signal N.");
  DefineGlobal(*app, o, s);
  app->option_defaults()->group("Options");
  DefineCommands(*app, o, s);
  return app;
}

// A command is one line: its one line end is dropped; a password in it
// must not show up anywhere, so neither does the text in a message.
constexpr size_t kMaxCommandBytes = 65536;

// Reads to the end of the input, not to the first line end, and judges the text as a whole. error
// must be empty on entry, because it also serves as the result.
bool ReadCommandText(int fd, const std::string& what, std::string& text, std::string& error) {
  text.clear();
  char buffer[4096];
  for (;;) {
    const long n = platform::ReadFd(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure of the input; the read is started again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "send: cannot read " + what + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The 2 leaves room for a final CR LF: 65536 bytes and CR LF make 65538 and are accepted. From
    // 65539 on, reading stops, since dropping two bytes still leaves too many. Endless input thus
    // can't fill the memory.
    if (text.size() > kMaxCommandBytes + 2) break;
  }
  // LF goes before CR so that a CR LF pair is removed whole. Only one line end is dropped: "GO"
  // with two LFs keeps one of them and is refused below as more than one line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxCommandBytes) {
    error = "send: the command in " + what + " is longer than " + std::to_string(kMaxCommandBytes) +
            " bytes";
  } else if (text.empty()) {
    error = "send: " + what + " holds no command";
  } else if (text.find_first_of("\r\n") != std::string::npos) {
    error = "send: " + what + " holds more than one line; a command is one line";
  }
  // A refused command is not left behind in the caller's Options.
  if (!error.empty()) text.clear();
  return error.empty();
}

bool ReadCommandFile(const std::string& path, std::string& text, std::string& error) {
  int fd = platform::OpenForReading(path);
  if (fd < 0) {
    error = "send: --command-file: cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Kind and mode are asked of the open descriptor, not of the path, so they belong to the very
  // file that is read, even if the path is given to another file meanwhile.
  platform::FileInfo st;
  bool ok = platform::StatOpenFile(fd, st);
  if (!ok) {
    error = "send: --command-file: cannot read " + path + ": " + std::strerror(errno);
  } else if (st.kind != platform::FileKind::kRegular) {
    error = "send: --command-file: " + path + " is not a regular file";
    ok = false;
  } else if ((st.permissions & 077) != 0) {
    // Reached when any bit for group or others is set, not just the read bits: 0640 & 077 is 040
    // and is refused, while 0600 and 0400 give 0 and pass.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.permissions & 07777);
    error = "send: --command-file: " + path + " may be read by others (mode " + mode +
            "); a command may hold a password: make it 0600";
    ok = false;
  } else {
    ok = ReadCommandText(fd, path, text, error);
  }
  // The one way out after a successful open, so the branches above set ok and error instead of
  // returning. The message with errno is already built by then, and closing can't disturb it.
  platform::CloseFd(fd);
  return ok;
}

// No controller can be listed under it, so waiting for one to answer would
// only end in "did not answer".
bool CheckSerial(const std::string& command, const std::string& serial, std::string& error) {
  if (ValidSerialNumber(serial)) return true;
  // An empty serial number gets words of its own, because quoting it would leave a gap in the
  // message.
  error = command + ": " +
          (serial.empty() ? std::string("the serial number is empty")
                          : serial + " is not a serial number") +
          ": a serial number is 1 to 32 printable ASCII characters, without space or comma";
  return false;
}

// Rules that tie options together, checked once the line is read.
bool CheckCommand(Options& o, const Scratch& s, std::string& error) {
  // Built from all values at once: bare paths take the numbers left.
  if (!platform::BuildComMap(s.serialPorts, o.serialPorts, error)) return false;
  o.serialPortsGiven = !s.serialPorts.empty();
  // Together, the map would be dropped without a word.
  if (o.noSerial && o.serialPortsGiven) {
    error =
        "--no-serial and --serial-port: give one of them (--no-serial probes no serial port, "
        "--serial-port only the ports it maps)";
    return false;
  }
  // A second control socket on the same address could only fail to bind.
  std::vector<std::string> addresses;
  // The first mention of each address keeps its place: A, B, A becomes A, B. Comparing the texts
  // is enough because the validator allows no leading zeros, so an address has one spelling.
  for (const auto& a : o.localAddresses)
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  o.localAddresses = addresses;
  // Without --protocol the value already in Options stays. The validator has let only udp and tcp
  // through, so whatever is not udp is tcp.
  if (!s.protocol.empty()) o.protocol = s.protocol == "udp" ? "UDP" : "TCP";
  switch (o.command) {
    case Command::kSend:
      if (!CheckSerial("send", o.serial, error)) return false;
      // A lone "-" as TEXT becomes --command-stdin, so both spellings take the same path from here
      // on. The "-" is cleared so that it can't be mistaken for the command.
      if (o.text == "-" && !o.commandStdin) {
        o.text.clear();
        o.commandStdin = true;
      }
      // This waits for the end of standard input while the options are still being checked, so
      // nothing else of the run has begun by then; at a terminal the user has to close the input.
      if (o.commandStdin) return ReadCommandText(0, "standard input", o.text, error);
      if (!o.commandFile.empty()) return ReadCommandFile(o.commandFile, o.text, error);
      // TEXT given as '' can't be told from TEXT left out, and both are refused.
      if (o.text.empty()) {
        error = "send: TEXT, --command-stdin or --command-file is required";
        return false;
      }
      // As from a file: a line break would send a second command (a "DE"
      // after it erases a boot loader's application).
      if (o.text.size() > kMaxCommandBytes) {
        error = "send: TEXT is longer than " + std::to_string(kMaxCommandBytes) + " bytes";
        return false;
      }
      if (o.text.find_first_of("\r\n") != std::string::npos) {
        error = "send: TEXT holds more than one line; a command is one line";
        return false;
      }
      return true;
    case Command::kUpgrade:
      // With --resume the rules for a fresh upgrade below are skipped, FILE and targets included.
      // "Given" is read from the values: not 0 for maxParallel and canary, not negative for the
      // failure limits, so "--max-failures 0" counts as given and is refused.
      if (!o.resumeFile.empty()) {
        // The state file holds the file and the options; a second source
        // for either could only disagree with it.
        // Options that turn checks off may be given again: the state
        // file's own are not taken.
        if (!o.file.empty() || !o.serials.empty() || o.all || !o.models.empty() ||
            !o.inventory.empty() || !o.manifest.empty() || o.maxParallel || o.canary ||
            o.maxFailures >= 0 || o.maxFailurePercent >= 0) {
          error =
              "--resume takes the file and the upgrade options from the state file; only "
              "--dry-run, --state, --trusted-key, the options that turn checks off "
              "(--no-manifest, --force, --allow-unsigned, --allow-downgrade) and global "
              "options may go with it";
          return false;
        }
        return true;
      }
      if (o.file.empty()) {
        error = "upgrade: FILE is required";
        return false;
      }
      // The four ways to name controllers may be combined, but one is needed: leaving them all out
      // is an error and never means every controller.
      if (o.serials.empty() && !o.all && o.models.empty() && o.inventory.empty()) {
        error = "upgrade needs serial numbers, --all, --model or --inventory";
        return false;
      }
      for (const auto& serial : o.serials)
        if (!CheckSerial("upgrade", serial, error)) return false;
      // Each serial number is compared with those before it, so the message names the first
      // repeat: for A, B, A it is found at i = 2, j = 0. Only numbers written on the line are
      // compared, not those an inventory or a pattern brings in.
      for (size_t i = 0; i < o.serials.size(); ++i)
        for (size_t j = 0; j < i; ++j)
          if (o.serials[i] == o.serials[j]) {
            error = "serial number " + o.serials[i] + " is named twice";
            return false;
          }
      return true;
    case Command::kCheckFirmware:
      // The two tests mirror each other: writing a manifest needs its contents, and contents
      // without writing would go unused. --manifest is in neither, as it has a meaning both ways.
      if (o.writeManifest && (o.firmwareVersion.empty() || o.models.empty())) {
        error = "check-firmware: --write-manifest needs --version and at least one --model";
        return false;
      }
      if (!o.writeManifest && (!o.firmwareVersion.empty() || !o.models.empty() ||
                               !o.bootLoaderPatterns.empty() || !o.minVersion.empty())) {
        error =
            "check-firmware: --version, --model, --boot-loader-pattern and --min-version go "
            "with --write-manifest";
        return false;
      }
      return true;
    case Command::kSetIp: {
      if (!CheckSerial("set-ip", o.serial, error)) return false;
      // The first comparison is true when --dhcp and --ip are both given (true == true) or both
      // missing (false == false); the other two tie --mask to --ip. With --ip alone, the second
      // one refuses the line.
      if (o.dhcp == !o.ip.empty() || (!o.dhcp && o.mask.empty()) || (o.dhcp && !o.mask.empty())) {
        error = "set-ip takes either --dhcp, or --ip and --mask (and optionally --gateway)";
        return false;
      }
      if (o.dhcp) return true;
      // The desktop checks the same; what it only warns of is refused here.
      for (const ipcheck::Problem& p : ipcheck::CheckFixedIP(o.ip, o.mask, o.gateway)) {
        // The loop returns in its first pass, so only the first problem is told. A field that is
        // neither address nor mask is taken as the gateway, so a new field needs its own case
        // here.
        error = (p.field == ipcheck::Field::kAddress ? "--ip: "
                 : p.field == ipcheck::Field::kMask  ? "--mask: "
                                                     : "--gateway: ") +
                p.text;
        return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// "--log-file: ..." is about the whole line, not the command's part.
bool NamesGlobalOption(const CLI::App& app, const std::string& error) {
  // Takes the text before the first colon as an option name and looks it up in the top-level app,
  // which doesn't know the commands' own options. "--log-file: ..." is found there and "--canary:
  // ..." is not; a message without a colon counts as the command's.
  size_t colon = error.find(':');
  return error.rfind("--", 0) == 0 && colon != std::string::npos &&
         app.get_option_no_throw(error.substr(0, colon)) != nullptr;
}

// CLI11's own messages, in the words of ours. Its arguments come last first
// (they are parsed reversed), so a list of them is turned back.
std::string OurWords(const CLI::ParseError& e) {
  // The forms are recognised by the number and place of their words, so they depend on CLI11's
  // wording. A message that fits none, such as those of the validators above, is returned as it
  // is, and a changed wording loses only the rephrasing.
  const std::string what = e.what();
  std::vector<std::string> words;
  std::istringstream in(what);
  for (std::string w; in >> w;) words.push_back(w);
  // "--canary: 1 required N missing"
  if (words.size() == 5 && words[0].size() > 1 && words[0].back() == ':' &&
      words[2] == "required" && words[4] == "missing")
    return words[0].substr(0, words[0].size() - 1) + " needs a value (" + words[3] + ")";
  // "--discovery-wait: At Most 1 required but received 2": given twice
  if (words.size() == 8 && words[0].size() > 1 && words[0].back() == ':' && words[1] == "At" &&
      words[2] == "Most" && words[3] == "1" && words[6] == "received")
    return words[0] + " given " + words[7] + " times; give it once";
  // "--max-failures excludes --max-failure-percent"
  if (words.size() == 3 && words[1] == "excludes")
    return words[0] + " and " + words[2] + " cannot go together";
  // "The following argument(s) was/were not expected: A B"
  const std::string extras[] = {"The following argument was not expected: ",
                                "The following arguments were not expected: "};
  for (const std::string& head : extras) {
    if (what.rfind(head, 0) != 0) continue;
    std::vector<std::string> given;
    std::istringstream rest(what.substr(head.size()));
    // Inserting at the front restores the typed order, which decides which unknown option is named
    // below.
    for (std::string w; rest >> w;) given.insert(given.begin(), w);
    // An unknown option is named alone, without the words after it: in "--foo 3" the 3 is left
    // over only because --foo is not known. A single "-" is an ordinary argument.
    for (const auto& w : given)
      if (w.size() > 1 && w[0] == '-') return "unknown option " + w;
    std::string list;
    for (const auto& w : given) list += (list.empty() ? "" : " ") + w;
    return (given.size() == 1 ? "unexpected argument " : "unexpected arguments ") + list;
  }
  return what;
}

// "--opt=" gives the option an empty value, as "--opt ''" does; CLI11 would
// take the next word for it.
std::vector<std::string> EmptyValuesSpelledOut(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    // From "--" on, words are arguments and not options, so they are copied unchanged, the "--"
    // included. Taking the address works because arg is a reference into args; a copy would point
    // elsewhere.
    if (arg == "--") {
      out.insert(out.end(), &arg, args.data() + args.size());
      break;
    }
    // Only a word whose first "=" is its last character is split: "--audit-log=" becomes
    // "--audit-log" and an empty word, while "--model=a=" has a value and stays whole. The length
    // test leaves "--=" alone.
    if (arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

std::string HelpOf(CLI::App& app, const std::string& topic, std::string& error) {
  // Taken from a fresh app, since this one has "help" as its chosen command and CLI11 would print
  // the help of that instead.
  if (topic.empty()) return UsageText();
  for (const auto& c : kCommands)
    if (topic == c.name) return app.get_subcommand(c.name)->help(kProgram);
  error = "unknown command " + topic;
  return {};
}

}  // namespace

bool IsDottedIPv4(const std::string& text) { return platform::IsDottedIPv4(text); }

bool IsSubnetMask(const std::string& text) { return ipcheck::IsSubnetMask(text); }

// Gives an empty text when the log can be written and the reason when not. It tries this out on
// the disk while the options are parsed, so a bad path is told before the run, and leaves no new
// file behind.
std::string LogFileProblem(const std::string& path) {
  if (path.empty()) return "needs a file name";
  if (platform::IsPathSeparator(path.back())) return path + " is a folder, not a file";
  platform::FileInfo st;
  if (platform::StatLink(path, st)) {
    // Written through, a link would truncate whatever it points at.
    if (st.kind == platform::FileKind::kLink)
      return "cannot write " + path + ": it is a symbolic link";
    if (st.kind == platform::FileKind::kFolder) return path + " is a folder, not a file";
    // Append, so that the check changes nothing; non-blocking for a FIFO.
    int fd = platform::OpenForWriting(path, platform::WriteOpen::kAppend);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    platform::CloseFd(fd);
    return {};
  }
  // Only a missing file goes on to the trial below; another error, such as a folder that may not
  // be searched, is told as it is. errno still belongs to StatLink here, so no call may come
  // between.
  if (errno != ENOENT) return "cannot write " + path + ": " + std::strerror(errno);
  // Creating the file shows that the folder takes a new one. The exclusive open makes sure that
  // the file removed below is the one made here, not one that another program put there in
  // between.
  int fd = platform::OpenForWriting(path, platform::WriteOpen::kExclusive);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  platform::CloseFd(fd);
  platform::RemoveFile(path);
  return {};
}

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  Scratch s;
  // Made after s and so destroyed before it, as the app refers to s.
  std::unique_ptr<CLI::App> app = MakeApp(o, s);
  // CLI11 takes the arguments last first.
  const std::vector<std::string> spelled = EmptyValuesSpelledOut(args);
  std::vector<std::string> reversed(spelled.rbegin(), spelled.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    o.help = true;
    // When a command was already parsed, CLI11 hands this call on to it, so "upgrade --help" gives
    // the help of upgrade.
    o.helpText = app->help();
    return true;
  } catch (const CLI::CallForAllHelp&) {
    o.help = true;
    o.helpText = app->help("", CLI::AppFormatMode::All);
    return true;
  } catch (const CLI::CallForVersion&) {
    o.version = true;
    return true;
  } catch (const CLI::ParseError& e) {
    // The help and version requests derive from ParseError as well, so their handlers must stay
    // above this one, or asking for help would be reported as an error.
    error = OurWords(e);
    // Without a command, a stray word is most likely a mistyped command.
    std::vector<CLI::App*> chosen = app->get_subcommands();
    // usageCommand is left alone when the fault lies with a global option, so that the error is
    // not tied to a command that has nothing to do with it.
    if (!chosen.empty() && !NamesGlobalOption(*app, error))
      o.usageCommand = chosen.front()->get_name();
    // "brixmond-cli upgrad" ends here as "unknown command upgrad". Leftover words that begin with
    // "-" are passed over; if there are no others, the message from OurWords stands.
    if (chosen.empty() && dynamic_cast<const CLI::ExtrasError*>(&e)) {
      for (const auto& arg : app->remaining())
        if (arg.rfind('-', 0) != 0) {
          error = "unknown command " + arg;
          break;
        }
    } else if (!chosen.empty() && !NamesGlobalOption(*app, error)) {
      error = chosen.front()->get_name() + ": " + error;
    }
    return false;
  }
  // Has to come before the test for a missing command, because the help command sets none.
  if (o.help) {
    o.helpText = HelpOf(*app, s.helpTopic, error);
    return error.empty();
  }
  if (o.command == Command::kNone) {
    error = "no command given";
    return false;
  }
  if (o.quiet && o.verbose) {
    error = "--quiet and --verbose cannot go together";
    return false;
  }
  // Set before CheckCommand, so that its errors come with the command's name too.
  for (const auto& c : kCommands)
    if (c.command == o.command) o.usageCommand = c.name;
  // For the host lock's holder line: the command and what follows it.
  size_t from = 0;
  for (const auto& c : kCommands)
    if (c.command == o.command)
      for (size_t i = 0; i < args.size() && from == 0; ++i)
        if (args[i] == c.name) from = i;
  // Global options that stand before the command are left out: "--json upgrade fw.hex 12" gives
  // "upgrade fw.hex 12".
  for (size_t i = from; i < args.size(); ++i)
    o.commandLine += (o.commandLine.empty() ? "" : " ") + args[i];
  return CheckCommand(o, s, error);
}

// Gives an upgrade's file and options as arguments that ParseOptions can take again. The targets
// are left out, so CheckCommand would refuse the list until a serial number or another source is
// added. An option that shapes an upgrade and is added to DefineCommands has to be added here too,
// or it is lost on the way.
std::vector<std::string> UpgradeArguments(const Options& o) {
  auto absolute = [](const std::string& path) { return platform::AbsolutePath(path); };
  // Paths are made absolute so that the arguments still name the same files when used from another
  // folder.
  std::vector<std::string> args = {"upgrade", absolute(o.file)};
  if (!o.manifest.empty()) args.insert(args.end(), {"--manifest", absolute(o.manifest)});
  if (o.noManifest) args.push_back("--no-manifest");
  if (o.force) args.push_back("--force");
  if (o.strictRange) args.push_back("--strict-range");
  if (o.allowUnsigned) args.push_back("--allow-unsigned");
  if (o.allowDowngrade) args.push_back("--allow-downgrade");
  // Kept: a key given only on the line would otherwise lower the checks.
  for (const auto& key : o.trustedKeys) args.insert(args.end(), {"--trusted-key", absolute(key)});
  // Options at their "not given" value are left out: 0 here, a negative number for the failure
  // limits, where 0 is a limit and is written.
  if (o.maxParallel > 0) args.insert(args.end(), {"--max-parallel", std::to_string(o.maxParallel)});
  if (o.canary > 0) args.insert(args.end(), {"--canary", std::to_string(o.canary)});
  if (o.maxFailures >= 0)
    args.insert(args.end(), {"--max-failures", std::to_string(o.maxFailures)});
  if (o.maxFailurePercent >= 0) {
    // A stream writes 2.5 as "2.5", where std::to_string would give "2.500000". It keeps six
    // significant digits, so 33.3333333 becomes 33.3333.
    std::ostringstream p;
    p << o.maxFailurePercent;
    args.insert(args.end(), {"--max-failure-percent", p.str()});
  }
  return args;
}

std::string UsageText() {
  // Nothing is parsed into these two; they only give the definitions something to bind to, so this
  // help comes from the same definitions as the parser.
  Options o;
  Scratch s;
  return MakeApp(o, s)->help();
}

std::string VersionText() { return std::string(kProgram) + " " + BRIXMOND_VERSION; }

}  // namespace cli
