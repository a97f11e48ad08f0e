// SPDX-License-Identifier: Apache-2.0
// Emulated controllers on loopback and pseudo-terminals, served on the
// current event loop: discovery (UDP 30311), the data port (UDP and TCP
// 30313, dispatched by the address the host sent to, or for broadcasts by
// the serial number the message names) and one pty per serial controller.
//
// It never talks to anything off loopback: the shared sockets are tied to
// the loopback device, peers outside 127.0.0.0/8 are dropped, and only
// 127.0.0.0/8 addresses are emulated.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/emulated_controller.h"

namespace sim {

constexpr unsigned kDiscoveryPort = 30311;
constexpr unsigned kDataPort = 30313;

class Simulator {
 public:
  struct Options {
    unsigned discoveryPort = kDiscoveryPort;
    unsigned dataPort = kDataPort;
    // Addresses DHCP hands out, first free one first.
    std::vector<std::string> dhcpPool = {"127.0.0.200", "127.0.0.201", "127.0.0.202", "127.0.0.203",
                                         "127.0.0.204"};
    // Serial lines run at this baud rate; 0: as fast as the pty carries.
    unsigned serialBaud = 0;
    // Diagnostics; nothing when empty.
    std::function<void(const std::string&)> trace;
    // Data sockets of each Ethernet controller's own address instead of one
    // TCP listener for all: several simulator processes can then serve
    // addresses side by side (broadcasts reach every one of them).
    bool bindEachAddress = false;
    // Take a discovery request without its zero byte, as the boot loaders'
    // rules are taken when a controller is not strict.
    bool lenient = false;
  };

  Simulator();
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the shared sockets on the current loop. False with a reason.
  bool Start(std::string* error = nullptr);
  void Stop();

  // Adds a controller; nullptr (and a reason) for an address outside
  // 127.0.0.0/8, one already in use, or a serial number already taken.
  // Serial controllers need a six-character serial number.
  EmulatedController* AddEthernet(const std::string& address, ControllerConfig config = {},
                                  std::string* error = nullptr);
  EmulatedController* AddSerial(ControllerConfig config = {}, std::string* error = nullptr);

  // A serial controller's adapter pulled out: its pseudo-terminal goes,
  // and the device node with it.
  void Unplug(EmulatedController* controller);

  EmulatedController* FindBySerial(const std::string& serialNumber);
  EmulatedController* FindByAddress(const std::string& address);
  const std::vector<std::unique_ptr<EmulatedController>>& controllers() const {
    return controllers_;
  }
  // Discovery requests refused for their form (see kRuleDiscoveryZero).
  uint64_t discoveryRefusals() const { return discoveryRefusals_; }

 private:
  struct Connection;
  struct Pty;
  struct Reply;

  void Trace(const std::string& text) const;
  bool OpenUdp(unsigned port, int& fd, std::string* error, uint32_t address = 0);
  bool OpenTcpListener(unsigned port, int& fd, std::string* error, uint32_t address = 0);
  bool OpenOwnSockets(const EmulatedController& controller, std::string* error);
  void OnDiscoveryReadable();
  void OnDataUdpReadable(int fd);
  void OnAccept(int fd);
  void OnConnectionReadable(int fd);
  void OnPtyReadable(EmulatedController* controller);
  void OnPtyBytes(EmulatedController* controller, const std::string& bytes);
  void CloseConnection(int fd, bool reset);
  void CloseConnectionsOf(const EmulatedController* controller);
  EmulatedController* FindForBroadcast(const std::string& line);
  EmulatedController* FindByAddress(in_addr address);
  void Dispatch(EmulatedController* controller, Channel channel, const std::string& line,
                const Reply& route, bool lineEnded = true);
  void Deliver(const Reply& reply);
  void Send(const Reply& reply);
  void SendPiece(std::pair<const EmulatedController*, uint64_t> key);
  void SendQueued();
  void ApplyIp(EmulatedController* controller);
  std::string NextSerialNumber(bool serial);
  uint32_t StartTimer(uint32_t ms, std::function<void()> cb);

  Options options_;
  bool started_ = false;
  int discoveryFd_ = -1;
  int dataUdpFd_ = -1;
  int listenFd_ = -1;
  std::vector<int> ownFds_;  // per-address data sockets and listeners
  std::vector<std::unique_ptr<EmulatedController>> controllers_;
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::map<const EmulatedController*, std::unique_ptr<Pty>> ptys_;
  std::map<uint32_t, bool> timers_;  // running timer ids
  std::unordered_map<uint32_t, EmulatedController*> byAddress_;
  std::string line_;  // the command line being dispatched, kept for its buffer
  // UDP answers of this turn, and what sending them takes.
  struct Outgoing {
    int fd = -1;
    in_addr source{};
    sockaddr_in peer{};
    std::string text;
  };
  static constexpr size_t kOutboxLimit = 64;
  std::vector<Outgoing> outbox_;
  uint32_t sendTimer_ = 0;
  union Control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::vector<mmsghdr> sendHeaders_;
  std::vector<Control> sendControls_;
  std::vector<iovec> sendIovs_;
  uint64_t nextConnectionId_ = 1;
  uint64_t discoveryRefusals_ = 0;
  // Replies going out in pieces, by controller and TCP connection.
  struct Pieces;
  std::map<std::pair<const EmulatedController*, uint64_t>, Pieces> pieces_;
  int ethernetNumbered_ = 0;
  int serialNumbered_ = 0;
};

}  // namespace sim
