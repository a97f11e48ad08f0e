// SPDX-License-Identifier: Apache-2.0
#include "ui/options.h"

#include <QCommandLineParser>
#include <QStringList>

#include "brixmond_version.h"
#include "platform/ipv4_text.h"

namespace ui {

namespace {

// Turns the command line into an Options value and builds the help and version texts. ParseOptions
// and Usage each construct their own Parser, so the help lists the same options that parsing
// accepts. Parsing stops at the first problem and leaves its text in Options::error, so a caller
// checks that before using the other fields.
struct Parser {
  QCommandLineParser parser;
  QCommandLineOption help{{"h", "help"}, "Show this help and exit."};
  QCommandLineOption version{{"V", "version"}, "Show the version and exit."};
  QCommandLineOption localAddress{
      "local-address",
      "Search and talk from local IPv4 address A only (repeatable; default: every address of "
      "the host).",
      "A"};
  QCommandLineOption serialPort{
      "serial-port",
      "COM port n (1 to 32) is the device PATH, or a bare PATH takes the next free number "
      "(repeatable; when given, only mapped ports are probed).",
      "COMn=PATH"};
  QCommandLineOption demo{"demo",
                          "Start built-in simulated controllers on loopback and a "
                          "pseudo-terminal, and use only those."};

  Parser() {
    parser.setApplicationDescription(
        "Maintenance of Vantorell controllers: finds them on Ethernet and serial lines,\n"
        "sends them commands, upgrades their firmware and changes their IP settings.");
    parser.addOptions({help, version, localAddress, serialPort, demo});
  }
};

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  Parser p;
  // QCommandLineParser takes the first element as the program name and skips it; without this
  // entry the first real argument would be lost.
  QStringList list{QStringLiteral("brixmond")};
  for (const auto& arg : args) list << QString::fromStdString(arg);
  // Unlike process(), parse() returns false on an unknown option or a missing value instead of
  // ending the program, so the caller decides how to report it.
  if (!p.parser.parse(list)) {
    options.error = p.parser.errorText().toStdString();
    return options;
  }
  options.help = p.parser.isSet(p.help);
  options.version = p.parser.isSet(p.version);
  // Help or version wins over the checks below: "--help stray" still shows the help, while an
  // unknown option beside it was already refused above.
  if (options.help || options.version) return options;
  if (!p.parser.positionalArguments().isEmpty()) {
    options.error = "unexpected argument: " + p.parser.positionalArguments().first().toStdString();
    return options;
  }
  // Addresses accepted before a bad one stay in the list, next to the error.
  for (const QString& value : p.parser.values(p.localAddress)) {
    if (!platform::IsDottedIPv4(value.toStdString())) {
      options.error = "--local-address: not a dotted IPv4 address: " + value.toStdString();
      return options;
    }
    options.localAddresses.push_back(value.toStdString());
  }
  std::vector<std::string> serialPorts;
  for (const QString& value : p.parser.values(p.serialPort))
    serialPorts.push_back(value.toStdString());
  // Built from all values at once: bare paths take the numbers left.
  if (!platform::BuildComMap(serialPorts, options.comMap, options.error)) return options;
  options.demo = p.parser.isSet(p.demo);
  return options;
}

std::string Usage(const std::string& program) {
  Parser p;
  std::string text = p.parser.helpText().toStdString();
  // Qt names the running executable (or a placeholder without an
  // application object): the help names the program.
  const size_t end = text.find(" [options]");
  // 7 is the length of "Usage: ". With "Usage: /opt/x [options]", end is 13, so the 6 characters
  // of "/opt/x" are replaced; text of another shape stays unchanged.
  if (text.rfind("Usage: ", 0) == 0 && end != std::string::npos) text.replace(7, end - 7, program);
  return text;
}

std::string Version(const std::string& program) { return program + " " + BRIXMOND_VERSION; }

}  // namespace ui
