// SPDX-License-Identifier: Apache-2.0
// The COM ports as discovery would probe them: number, device, stable name
// and whether the port can be opened now.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/runner.h"
#include "platform/serial_port.h"

namespace cli {

// Takes one map from RescanComMap, checks each device once and fills either the JSON array or the
// table rows in the map's order. The exit code is kExitOk even when no port exists or none can be
// opened: a port's state is the answer asked for, not a failure.
int RunPorts(const Options& /*o*/, const Output& io) {
  const platform::ComMap map = platform::RescanComMap();
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  // The heading is in from the start, so a size of 1 further down means that no port was found.
  std::vector<std::vector<std::string>> rows = {{"PORT", "DEVICE", "BY-ID", "STATUS"}};
  for (const auto& [number, device] : map) {
    const std::string port = "COM" + std::to_string(number);
    const std::string byId = platform::ComByIdName(number);
    const platform::PortAccess access = platform::CheckComDevice(device);
    // Empty for a port that can be opened; the JSON keeps it as an empty "error", the table shows
    // words instead.
    const std::string status =
        access.openable ? "" : platform::DescribePortError(access.error, device);
    if (io.json) {
      json.push_back(JsonObject()
                         .Add("port", port)
                         .Add("device", device)
                         .Add("by_id", byId)
                         .Add("openable", access.openable)
                         .Add("error", status)
                         .Add("group", access.group)
                         .json());
    } else {
      rows.push_back({port, Printable(device), Printable(byId),
                      access.openable ? "can be opened" : Printable(status)});
    }
  }
  // With --json no port at all is still an array, an empty one.
  if (io.json)
    io.out << JsonText(json) << "\n";
  else if (rows.size() == 1)
    io.out << (platform::SerialPortsDisabled() ? "serial ports are switched off (--no-serial)\n"
                                               : "no serial port found\n");
  else
    io.out << Table(rows);
  return kExitOk;
}

}  // namespace cli
