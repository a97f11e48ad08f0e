// SPDX-License-Identifier: Apache-2.0
#include "sim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "platform/pty.h"
#include "sim/line_pacer.h"
#include "support/format.h"

namespace sim {

namespace {

// Emulates a set of controllers behind loopback UDP and TCP sockets and pseudo-terminals, driven
// by callbacks of the current event loop. Incoming bytes are cut into lines, matched to a
// controller by destination address, serial number, connection or terminal, and passed to
// Dispatch, which asks the controller for an outcome, answers, and then carries out address
// changes, restarts or closings. Answers go through Deliver, which may split them, to Send, which
// collects datagrams for SendQueued. Delayed answers carry a connection id and look the connection
// up again when they run. Sockets are open only between Start and Stop, while terminals last until
// Unplug or destruction.
constexpr const char kSearch[] = "Vantorell Search";

bool IsLoopbackAddr(in_addr addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

bool IsBroadcastAddr(in_addr addr) {
  uint32_t host = ntohl(addr.s_addr);
  return host == 0xFFFFFFFFu || (IsLoopbackAddr(addr) && (host & 0xFF) == 0xFF);
}

// Splits received bytes into command lines at LF (a CR before it is
// dropped), each with whether it ended with CR LF. What follows the last
// LF stays in buffer.
std::vector<std::pair<std::string, bool>> TakeLines(std::string& buffer) {
  // For "AB\r\nCD" this returns {"AB", true} and leaves "CD" for the next read. The lines are
  // copies, so they outlive the buffer if handling one of them destroys its owner.
  std::vector<std::pair<std::string, bool>> lines;
  size_t start = 0, end;
  while ((end = buffer.find('\n', start)) != std::string::npos) {
    std::string line = buffer.substr(start, end - start);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.pop_back();
    // Empty lines are consumed but not reported.
    if (!line.empty()) lines.emplace_back(std::move(line), crlf);
    start = end + 1;
  }
  // With no LF found, start is still 0 and the buffer stays as it was.
  buffer.erase(0, start);
  return lines;
}

// Datagrams taken from a socket in one call, each with the address it was
// sent to.
class DatagramBatch {
 public:
  static constexpr unsigned kSize = 16;

  // What is queued, up to kSize; 0 when nothing is.
  unsigned Receive(int fd) {
    // The headers are rebuilt before each call because recvmmsg overwrites the name and control
    // lengths with what it received.
    for (unsigned i = 0; i < kSize; ++i) {
      iov_[i] = {data_[i], sizeof data_[i]};
      msghdr& m = msgs_[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &from_[i];
      m.msg_namelen = sizeof from_[i];
      m.msg_iov = &iov_[i];
      m.msg_iovlen = 1;
      m.msg_control = control_[i];
      m.msg_controllen = sizeof control_[i];
    }
    const int n = recvmmsg(fd, msgs_, kSize, MSG_DONTWAIT, nullptr);
    // An error, including an empty queue, reads as 0, which ends the caller's loop.
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }
  // The view points into this batch and holds only until the next Receive.
  std::string_view Text(unsigned i) const { return {data_[i], msgs_[i].msg_len}; }
  const sockaddr_in& From(unsigned i) const { return from_[i]; }
  // The destination comes from the IP_PKTINFO control message, which OpenUdp switches on for its
  // sockets. Without that message the result is INADDR_ANY, which is neither broadcast nor
  // loopback.
  in_addr To(unsigned i) {
    in_addr to{htonl(INADDR_ANY)};
    msghdr& m = msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out with memcpy because the control data need not be aligned for the structure.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        to = info.ipi_addr;
      }
    }
    return to;
  }

 private:
  char data_[kSize][2048];
  char control_[kSize][CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_in from_[kSize];
  iovec iov_[kSize];
  mmsghdr msgs_[kSize];
};

// Batches read from one socket per wake: readiness is level-triggered, so
// what is left waits for the next turn and other sockets get theirs.
constexpr int kBatchesPerWake = 4;

// Calls take(text, from, to) for each datagram from loopback queued on fd,
// to the bound above.
template <typename Take>
void ForEachDatagram(int fd, Take take) {
  DatagramBatch batch;
  for (int round = 0; round < kBatchesPerWake; ++round) {
    const unsigned n = batch.Receive(fd);
    for (unsigned i = 0; i < n; ++i)
      if (IsLoopbackAddr(batch.From(i).sin_addr)) take(batch.Text(i), batch.From(i), batch.To(i));
    // A batch that is not full means the queue was drained, so another system call is saved.
    if (n < DatagramBatch::kSize) break;
  }
}

// Calls take(line, crlf) for each command line of a datagram. A datagram
// is complete: a last line without its line end counts too.
template <typename Take>
void ForEachLine(std::string_view data, Take take) {
  // Unlike TakeLines, this keeps nothing for later: "AB\nCD" gives "AB" and then "CD", both with
  // crlf false. A CR that ends the datagram without an LF stays part of the line.
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    const bool crlf = end != std::string_view::npos && !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    if (!line.empty()) take(line, crlf);
  }
}

}  // namespace

// One accepted TCP connection. The kernel reuses descriptors, so answers refer to the id; a late
// answer to a closed connection then cannot land in a newer one that got the same fd.
struct Simulator::Connection {
  int fd = -1;
  uint64_t id = 0;
  EmulatedController* controller = nullptr;
  std::string buffer;
};

// The terminal of one serial controller, with the unfinished line received so far in buffer.
struct Simulator::Pty {
  platform::PtyPair pair;
  int slaveHold = -1;  // keeps the master from hanging up while no host has the port
  std::string buffer;
  std::unique_ptr<LinePacer> pacer;  // null: unpaced
};

// An answer together with its route. It is copied whole into timers, so it holds values and ids
// rather than references to a connection or terminal, which may be gone by the time it is sent.
struct Simulator::Reply {
  Channel channel = Channel::kUdp;
  EmulatedController* controller = nullptr;
  int udpFd = -1;
  in_addr source{};    // UDP: the emulated address the answer comes from
  sockaddr_in peer{};  // UDP: where it goes
  uint64_t connectionId = 0;
  std::string text;
};

// Split output still to be sent for one controller and connection. A timer other than 0 means the
// next piece is already scheduled.
struct Simulator::Pieces {
  Reply route;
  std::string bytes;
  uint32_t timer = 0;
};

Simulator::Simulator() : Simulator(Options{}) {}
Simulator::Simulator(Options options) : options_(std::move(options)) {}

// Stop leaves the terminals open, so that their paths survive a stop and a new start; they are
// closed here.
Simulator::~Simulator() {
  Stop();
  for (auto& [controller, pty] : ptys_) {
    if (pty->slaveHold >= 0) close(pty->slaveHold);
    platform::ClosePty(pty->pair);
  }
}

void Simulator::Trace(const std::string& text) const {
  if (!options_.trace) return;
  std::string shown;
  for (char c : text) {
    if (c == '\r')
      shown += "\\r";
    else if (c == '\n')
      shown += "\\n";
    else
      shown += c;
  }
  options_.trace(shown);
}

// Runs cb once after ms and records the timer in timers_, so that Stop can cancel whatever is
// pending. The entry is removed before cb runs, since the id has expired by then and cb may start
// a timer of its own.
uint32_t Simulator::StartTimer(uint32_t ms, std::function<void()> cb) {
  uint32_t id = platform::Loop().StartTimer(ms, [this, cb](uint32_t id, uint32_t) {
    timers_.erase(id);
    cb();
  });
  if (id) timers_[id] = true;
  return id;
}

// Opens a non-blocking UDP socket on the given address, in host byte order. On failure fd is -1
// and nothing stays open, so the caller has nothing to undo.
bool Simulator::OpenUdp(unsigned port, int& fd, std::string* error, uint32_t address) {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = StrPrintf("socket: %s", std::strerror(errno));
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Supplies the destination address that DatagramBatch::To reads; on a wildcard socket this is
  // how the addressed controller is found.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  // Being unable to bind to the device is accepted only when loopback is the only interface up, as
  // the wildcard sockets could otherwise receive traffic from outside. The length 3 counts the
  // terminating zero of "lo".
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0 && !platform::OnlyLoopbackUp()) {
    if (error)
      *error = StrPrintf(
          "cannot tie the simulator's sockets to the loopback device (%s) and this host has "
          "other interfaces up; run it as root or in a network namespace with loopback only",
          std::strerror(errno));
    close(fd);
    fd = -1;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = StrPrintf("bind UDP port %u: %s", port, std::strerror(errno));
    close(fd);
    fd = -1;
    return false;
  }
  return true;
}

// The TCP counterpart of OpenUdp, with the same loopback condition and the same -1 on failure.
bool Simulator::OpenTcpListener(unsigned port, int& listenFd, std::string* error,
                                uint32_t address) {
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) {
    if (error) *error = StrPrintf("socket: %s", std::strerror(errno));
    return false;
  }
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (setsockopt(listenFd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0 &&
      !platform::OnlyLoopbackUp()) {
    if (error)
      *error = StrPrintf(
          "cannot tie the simulator's TCP listener to the loopback device (%s) and this host "
          "has other interfaces up",
          std::strerror(errno));
    close(listenFd);
    listenFd = -1;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 16) != 0) {
    if (error) *error = StrPrintf("bind TCP port %u: %s", port, std::strerror(errno));
    close(listenFd);
    listenFd = -1;
    return false;
  }
  return true;
}

// Gives one Ethernet controller a UDP and a TCP socket bound to its own address. The descriptors
// go into ownFds_ as soon as each is open, so Stop closes them even if a later step fails.
bool Simulator::OpenOwnSockets(const EmulatedController& controller, std::string* error) {
  uint32_t address = 0;
  ParseDotted(controller.address(), address);
  int udp = -1, tcp = -1;
  if (!OpenUdp(options_.dataPort, udp, error, address)) return false;
  ownFds_.push_back(udp);
  if (!OpenTcpListener(options_.dataPort, tcp, error, address)) return false;
  ownFds_.push_back(tcp);
  auto& loop = platform::Loop();
  // The same handlers serve shared and own sockets, which is why they take the descriptor as an
  // argument.
  loop.Watch(udp, platform::kReadable, [this](int fd, unsigned) { OnDataUdpReadable(fd); });
  loop.Watch(tcp, platform::kReadable, [this](int fd, unsigned) { OnAccept(fd); });
  return true;
}

bool Simulator::Start(std::string* error) {
  // A second Start succeeds without doing anything, so no socket is opened or watched twice.
  if (started_) return true;
  if (!platform::HasLoop()) {
    if (error) *error = "no event loop";
    return false;
  }
  // The shared UDP sockets are opened in both modes: discovery needs one, and data answers go out
  // through the other. The shared TCP listener is left out when each address gets its own.
  if (!OpenUdp(options_.discoveryPort, discoveryFd_, error) ||
      !OpenUdp(options_.dataPort, dataUdpFd_, error) ||
      (!options_.bindEachAddress && !OpenTcpListener(options_.dataPort, listenFd_, error))) {
    Stop();
    return false;
  }
  auto& loop = platform::Loop();
  loop.Watch(discoveryFd_, platform::kReadable, [this](int, unsigned) { OnDiscoveryReadable(); });
  loop.Watch(dataUdpFd_, platform::kReadable, [this](int fd, unsigned) { OnDataUdpReadable(fd); });
  if (listenFd_ >= 0)
    loop.Watch(listenFd_, platform::kReadable, [this](int fd, unsigned) { OnAccept(fd); });
  // Set before the controllers' own sockets are opened, because Stop removes the watches made
  // above only when started_ is true.
  started_ = true;
  if (options_.bindEachAddress)
    for (auto& c : controllers_)
      if (!c->isSerial() && !OpenOwnSockets(*c, error)) {
        Stop();
        return false;
      }
  // Terminals added before Start are watched from here; AddSerial watches later ones itself.
  for (auto& [controller, pty] : ptys_) {
    EmulatedController* c = const_cast<EmulatedController*>(controller);
    loop.Watch(pty->pair.master, platform::kReadable,
               [this, c](int, unsigned) { OnPtyReadable(c); });
  }
  return true;
}

// Also used to clean up a Start that failed halfway, so each step must cope with what was never
// opened. Controllers and terminals stay.
void Simulator::Stop() {
  // Queued datagrams must go out while their sockets are still open.
  if (started_) SendQueued();
  const bool loop = platform::HasLoop();
  for (auto& [id, running] : timers_)
    if (loop) platform::Loop().StopTimer(id);
  timers_.clear();
  pieces_.clear();
  // The send timer is started directly on the loop and is not in timers_, so it needs its own
  // cancellation.
  if (loop && sendTimer_) platform::Loop().StopTimer(sendTimer_);
  sendTimer_ = 0;
  while (!connections_.empty()) CloseConnection(connections_.begin()->first, false);
  for (int* fd : {&discoveryFd_, &dataUdpFd_, &listenFd_}) {
    if (*fd < 0) continue;
    // Before started_ is set, the shared sockets may be open but are not yet watched.
    if (loop && started_) platform::Loop().Unwatch(*fd);
    close(*fd);
    *fd = -1;
  }
  for (int fd : ownFds_) {
    if (loop) platform::Loop().Unwatch(fd);
    close(fd);
  }
  ownFds_.clear();
  if (loop && started_)
    for (auto& [controller, pty] : ptys_) platform::Loop().Unwatch(pty->pair.master);
  started_ = false;
}

// Counts up until a number is free: counter 0 gives "100001" for Ethernet or "200001" for serial,
// and a number the caller already assigned by hand is skipped.
std::string Simulator::NextSerialNumber(bool serial) {
  for (;;) {
    std::string candidate =
        StrPrintf("%06d", serial ? 200001 + serialNumbered_++ : 100001 + ethernetNumbered_++);
    if (!FindBySerial(candidate)) return candidate;
  }
}

EmulatedController* Simulator::AddEthernet(const std::string& address, ControllerConfig config,
                                           std::string* error) {
  uint32_t value = 0;
  if (!ParseDotted(address, value) || (value >> 24) != 127 || (value & 0xFF) == 0 ||
      (value & 0xFF) == 0xFF) {
    if (error) *error = "not an emulated loopback address: " + address;
    return nullptr;
  }
  if (FindByAddress(address)) {
    if (error) *error = "address already emulated: " + address;
    return nullptr;
  }
  if (config.serialNumber.empty()) config.serialNumber = NextSerialNumber(false);
  // A comma is refused because FindForBroadcast ends the serial number at the first one, so such a
  // controller could not be named in a broadcast.
  if (FindBySerial(config.serialNumber) || config.serialNumber.find(',') != std::string::npos) {
    if (error) *error = "serial number taken or unusable: " + config.serialNumber;
    return nullptr;
  }
  // Controllers are held by unique_ptr, so the pointers handed out and captured by callbacks stay
  // valid when the vector grows.
  controllers_.push_back(std::make_unique<EmulatedController>(std::move(config), false, address));
  if (started_ && options_.bindEachAddress && !OpenOwnSockets(*controllers_.back(), error)) {
    controllers_.pop_back();
    // The lookup table holds plain pointers, and one to the controller just destroyed would be
    // dereferenced by the next FindByAddress.
    byAddress_.clear();
    return nullptr;
  }
  return controllers_.back().get();
}

// Creates a controller on a new pseudo-terminal, whose path it is told. It works before and after
// Start.
EmulatedController* Simulator::AddSerial(ControllerConfig config, std::string* error) {
  if (config.serialNumber.empty()) config.serialNumber = NextSerialNumber(true);
  if (config.serialNumber.size() != 6 || FindBySerial(config.serialNumber)) {
    if (error) *error = "serial number taken or not six characters: " + config.serialNumber;
    return nullptr;
  }
  auto pty = std::make_unique<Pty>();
  if (!platform::OpenPty(pty->pair)) {
    if (error) *error = StrPrintf("pseudo-terminal: %s", std::strerror(errno));
    return nullptr;
  }
  pty->slaveHold = open(pty->pair.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  controllers_.push_back(std::make_unique<EmulatedController>(std::move(config), true, ""));
  EmulatedController* c = controllers_.back().get();
  c->setSlavePath(pty->pair.slavePath);
  // A baud rate of 0 leaves the line unpaced. At 9600 baud the pacer moves one byte about every
  // 1042 microseconds, so input reaches OnPtyBytes byte by byte.
  if (options_.serialBaud > 0)
    pty->pacer =
        std::make_unique<LinePacer>(options_.serialBaud, pty->pair.master,
                                    [this, c](const std::string& bytes) { OnPtyBytes(c, bytes); });
  if (started_)
    platform::Loop().Watch(pty->pair.master, platform::kReadable,
                           [this, c](int, unsigned) { OnPtyReadable(c); });
  // The handlers find the terminal through this map; they run only from the loop, so registering
  // it after the watch is early enough.
  ptys_[c] = std::move(pty);
  return c;
}

// Removes the terminal but keeps the controller in controllers_, so its serial number stays taken
// and timers that captured it keep a valid pointer. Answers sent later find no terminal and are
// dropped. A second call does nothing.
void Simulator::Unplug(EmulatedController* controller) {
  auto it = ptys_.find(controller);
  if (it == ptys_.end()) return;
  // The watch goes before the descriptor is closed, so the loop does not keep a number the kernel
  // may hand out again.
  if (started_ && platform::HasLoop()) platform::Loop().Unwatch(it->second->pair.master);
  if (it->second->slaveHold >= 0) close(it->second->slaveHold);
  platform::ClosePty(it->second->pair);
  // Serial routes carry connection id 0, so this key covers all split output of the terminal. Its
  // timer may still fire, finds no entry and returns.
  pieces_.erase(std::make_pair(controller, uint64_t{0}));
  ptys_.erase(it);
  Trace("serial controller " + controller->serialNumber() + " unplugged");
}

EmulatedController* Simulator::FindBySerial(const std::string& serialNumber) {
  for (auto& c : controllers_)
    if (c->serialNumber() == serialNumber) return c.get();
  return nullptr;
}

EmulatedController* Simulator::FindByAddress(const std::string& address) {
  for (auto& c : controllers_)
    if (!c->isSerial() && c->address() == address) return c.get();
  return nullptr;
}

// A stale entry is harmless: the controller's current address is compared on each hit, and a
// mismatch leads to a full search that replaces or removes the entry.
EmulatedController* Simulator::FindByAddress(in_addr address) {
  // Remembered where last found; checked, as a controller moves with "EX".
  const uint32_t value = ntohl(address.s_addr);
  auto known = byAddress_.find(value);
  if (known != byAddress_.end() && known->second->addressValue() == value) return known->second;
  for (auto& c : controllers_)
    if (!c->isSerial() && c->addressValue() == value) {
      byAddress_[value] = c.get();
      return c.get();
    }
  if (known != byAddress_.end()) byAddress_.erase(known);
  return nullptr;
}

// Broadcast commands name their controller: "DV<serial>,0", "ED<serial>,1",
// "EX<serial>" and the like.
EmulatedController* Simulator::FindForBroadcast(const std::string& line) {
  if (line.size() < 3) return nullptr;
  const std::string prefix = line.substr(0, 2);
  if (prefix != "DV" && prefix != "ED" && prefix != "EP" && prefix != "EM" && prefix != "EG" &&
      prefix != "EX")
    return nullptr;
  // Takes what lies between the prefix and the first comma, or the end: in "DV100001,0" the comma
  // is at 8, so the six characters from 2 give "100001".
  std::string serial =
      line.substr(2, line.find(',') == std::string::npos ? std::string::npos : line.find(',') - 2);
  EmulatedController* c = FindBySerial(serial);
  return c && !c->isSerial() ? c : nullptr;
}

void Simulator::OnDiscoveryReadable() {
  ForEachDatagram(discoveryFd_, [&](std::string_view text, const sockaddr_in& from, in_addr to) {
    // The prefix is compared without the terminating zero; other datagrams on this port are
    // ignored without being counted as refusals.
    if (text.compare(0, sizeof kSearch - 1, kSearch) != 0) return;
    // The request is sent with its zero byte.
    if (!options_.lenient && text != std::string_view(kSearch, sizeof kSearch)) {
      ++discoveryRefusals_;
      Trace(std::string("discovery request refused (") + kRuleDiscoveryZero + ")");
      return;
    }
    // For a broadcast this stays null, and each Ethernet controller gets the request.
    EmulatedController* only = IsBroadcastAddr(to) ? nullptr : FindByAddress(to);
    for (auto& c : controllers_) {
      if (c->isSerial() || (only && only != c.get())) continue;
      // Noted before the check below, so that requests to a silent or restarting controller
      // register too.
      c->NoteDiscoveryRequest();
      if (c->faults.silent || c->restarting()) continue;
      Reply reply;
      reply.channel = Channel::kUdp;
      reply.controller = c.get();
      reply.udpFd = discoveryFd_;
      reply.source.s_addr = htonl(c->addressValue());
      reply.peer = from;
      reply.text = c->DiscoveryReply();
      if (c->faults.replyDelayMs == 0) {
        Deliver(reply);
      } else {
        // The answer is captured by value, so it shows the controller's state at the time of the
        // request.
        StartTimer(c->faults.replyDelayMs, [this, reply] { Deliver(reply); });
      }
    }
  });
}

void Simulator::OnDataUdpReadable(int fd) {
  ForEachDatagram(fd, [&](std::string_view text, const sockaddr_in& from, in_addr to) {
    const bool broadcast = IsBroadcastAddr(to);
    ForEachLine(text, [&](std::string_view command, bool crlf) {
      line_.assign(command);
      // Looked up anew for each line, because an earlier line of the same datagram may have moved
      // the controller to another address.
      EmulatedController* c = broadcast ? FindForBroadcast(line_) : FindByAddress(to);
      if (!c) {
        Trace("UDP message for no emulated controller dropped: " + line_);
        return;
      }
      Reply route;
      route.channel = Channel::kUdp;
      route.udpFd = fd;
      route.peer = from;
      Dispatch(c, Channel::kUdp, line_, route, crlf);
    });
  });
}

void Simulator::OnAccept(int listenFd) {
  // Accepts until none is waiting or accept4 fails, so one wake can take several connections.
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    sockaddr_in local{};
    len = sizeof local;
    // A wildcard listener serves many addresses; the local end of the accepted socket tells which
    // controller was called.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    EmulatedController* c = IsLoopbackAddr(peer.sin_addr) ? FindByAddress(local.sin_addr) : nullptr;
    if (!c || c->faults.silent || c->restarting()) {
      // Nothing listens there: refuse the way a closed port would.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->id = nextConnectionId_++;
    conn->controller = c;
    connections_[fd] = std::move(conn);
    platform::Loop().Watch(fd, platform::kReadable,
                           [this](int fd, unsigned) { OnConnectionReadable(fd); });
    Trace("TCP connection to " + c->address());
  }
}

void Simulator::OnConnectionReadable(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& conn = *it->second;
  char buf[1024];
  // One read a wake: what does not fit in buf keeps the descriptor readable and is handled on the
  // next turn.
  ssize_t n = read(fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    CloseConnection(fd, false);
    return;
  }
  if (n < 0) return;
  conn.buffer.append(buf, static_cast<size_t>(n));
  // Copied out because Dispatch may close the connection and destroy conn while lines are still
  // being handled.
  const uint64_t id = conn.id;
  EmulatedController* c = conn.controller;
  for (const auto& [line, crlf] : TakeLines(conn.buffer)) {
    Reply route;
    route.channel = Channel::kTcp;
    route.connectionId = id;
    Dispatch(c, Channel::kTcp, line, route, crlf);
    if (!connections_.count(fd)) return;  // the line closed it
  }
}

void Simulator::OnPtyReadable(EmulatedController* controller) {
  auto it = ptys_.find(controller);
  if (it == ptys_.end()) return;
  Pty& pty = *it->second;
  char buf[512];
  std::string bytes;
  for (;;) {
    ssize_t n = read(pty.pair.master, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // With a pacer, the bytes come back to OnPtyBytes later, once the line could have carried them.
  if (pty.pacer)
    pty.pacer->Receive(bytes);
  else
    OnPtyBytes(controller, bytes);
}

// Handles bytes that have arrived over the line. A command may come in many slices, and it is
// dispatched only when its LF is in the buffer.
void Simulator::OnPtyBytes(EmulatedController* controller, const std::string& bytes) {
  auto it = ptys_.find(controller);
  if (it == ptys_.end()) return;
  Pty& pty = *it->second;
  pty.buffer += bytes;
  for (const auto& [line, crlf] : TakeLines(pty.buffer)) {
    Reply route;
    route.channel = Channel::kSerial;
    Dispatch(controller, Channel::kSerial, line, route, crlf);
  }
}

// The common path for all channels: the controller handles the line, its answer is sent or
// scheduled, and only then is the follow-up action carried out. This order lets an undelayed
// answer leave before its connection is closed.
void Simulator::Dispatch(EmulatedController* c, Channel channel, const std::string& line,
                         const Reply& route, bool lineEnded) {
  if (options_.trace) Trace("to " + c->serialNumber() + ": " + line);
  // A refusal shows only as a change in the count, so it is read before and after Handle.
  const uint64_t refused = c->refusalCount();
  EmulatedController::Outcome out = c->Handle(channel, line, platform::Loop().TickMs(), lineEnded);
  if (c->refusalCount() != refused)
    Trace("refused by " + c->serialNumber() + " (" + c->lastRefusal() + "): " + line);
  using Then = EmulatedController::Outcome::Then;
  if (out.answer) {
    Reply reply = route;
    reply.controller = c;
    reply.source.s_addr = htonl(c->addressValue());  // before any move the command causes
    reply.text = std::move(out.reply);
    if (c->faults.replyDelayMs == 0) {
      Deliver(reply);
    } else {
      StartTimer(c->faults.replyDelayMs, [this, reply] { Deliver(reply); });
    }
  }
  switch (out.then) {
    case Then::kNothing:
      break;
    case Then::kApplyIp:
      ApplyIp(c);
      break;
    case Then::kRestart:
      // Connections drop at once; the controller then counts as restarting until the timer calls
      // FinishRestart.
      CloseConnectionsOf(c);
      StartTimer(c->config().restartDelayMs, [c] { c->FinishRestart(); });
      break;
    case Then::kCloseTcp:
    case Then::kResetTcp:
      for (auto& [fd, conn] : connections_) {
        if (conn->id != route.connectionId) continue;
        // The loop must end after this, as closing erases the entry it stands on.
        CloseConnection(fd, out.then == Then::kResetTcp);
        break;
      }
      break;
  }
}

void Simulator::Deliver(const Reply& reply) {
  if (options_.trace) Trace("from " + reply.controller->serialNumber() + ": " + reply.text);
  const size_t piece = reply.controller->faults.splitReplies;
  // Datagrams are never split. With splitReplies at 4, a ten-byte answer goes out as 4, 4 and 2
  // bytes, about a millisecond apart.
  if (piece > 0 && reply.channel != Channel::kUdp) {
    // In order behind what is still on its way, a piece a millisecond.
    const auto key = std::make_pair(reply.controller, reply.connectionId);
    Pieces& pending = pieces_[key];
    pending.route = reply;
    pending.bytes += reply.text;
    // If a timer is already running, the appended bytes wait their turn; sending here as well
    // would break the spacing.
    if (pending.timer == 0) SendPiece(key);
    return;
  }
  Send(reply);
}

// Sends the next piece and schedules the one after it until nothing is left. The key is passed by
// value, since erasing the entry would destroy the map's own copy.
void Simulator::SendPiece(std::pair<const EmulatedController*, uint64_t> key) {
  auto it = pieces_.find(key);
  if (it == pieces_.end()) return;
  Pieces& pending = it->second;
  const size_t n = std::min(pending.bytes.size(), pending.route.controller->faults.splitReplies);
  Reply piece = pending.route;
  // If splitting was switched off meanwhile, n is 0 and the whole remainder goes at once, so the
  // chain still ends.
  piece.text = pending.bytes.substr(0, n ? n : pending.bytes.size());
  pending.bytes.erase(0, piece.text.size());
  Send(piece);
  if (pending.bytes.empty()) {
    pieces_.erase(it);
    return;
  }
  pending.timer = StartTimer(1, [this, key] {
    auto again = pieces_.find(key);
    if (again == pieces_.end()) return;
    // The timer has expired, and SendPiece sets a new one only if bytes remain.
    again->second.timer = 0;
    SendPiece(key);
  });
}

// Hands the text to its channel. A connection or terminal that has disappeared since the answer
// was made means it is dropped without an error.
void Simulator::Send(const Reply& reply) {
  switch (reply.channel) {
    case Channel::kUdp: {
      if (!IsLoopbackAddr(reply.peer.sin_addr)) return;
      // Sent at the end of the turn, all in one call: through the shared
      // socket of the port, from the controller's address.
      Outgoing& out = outbox_.emplace_back();
      // Answers to a controller's own socket go through the shared data socket as well, which
      // gives SendQueued longer runs for one descriptor.
      out.fd = reply.udpFd == discoveryFd_ ? discoveryFd_ : dataUdpFd_;
      out.source = reply.source;
      out.peer = reply.peer;
      out.text = reply.text;
      // A full outbox is sent right away. Its timer may still be running and then finds an empty
      // queue, or flushes what came in since.
      if (outbox_.size() >= kOutboxLimit)
        SendQueued();
      else if (!sendTimer_)
        sendTimer_ = platform::Loop().StartTimer(0, [this](uint32_t, uint32_t) {
          sendTimer_ = 0;
          SendQueued();
        });
      break;
    }
    case Channel::kTcp:
      for (auto& [fd, conn] : connections_) {
        if (conn->id != reply.connectionId) continue;
        // Without this the kernel may hold small pieces back and join them, and the host would not
        // see the split.
        if (reply.controller->faults.splitReplies > 0) {
          const int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would
        // end the process.
        if (send(fd, reply.text.data(), reply.text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
          Trace(StrPrintf("TCP send failed: %s", std::strerror(errno)));
        break;
      }
      break;
    case Channel::kSerial: {
      auto it = ptys_.find(reply.controller);
      if (it == ptys_.end()) return;
      if (it->second->pacer) {
        it->second->pacer->Send(reply.text);
        break;
      }
      if (write(it->second->pair.master, reply.text.data(), reply.text.size()) < 0)
        Trace(StrPrintf("pty write failed: %s", std::strerror(errno)));
      break;
    }
  }
}

void Simulator::SendQueued() {
  std::vector<Outgoing> queued;
  // Taken out first, so that anything queued while sending goes to a fresh outbox and does not
  // move the entries the headers point to.
  queued.swap(outbox_);
  for (size_t begin = 0; begin < queued.size();) {
    // A run of datagrams for the same socket.
    size_t end = begin;
    while (end < queued.size() && queued[end].fd == queued[begin].fd) ++end;
    const size_t n = end - begin;
    // All arrays get their size before any pointer into them is taken, as a later resize could
    // move them.
    sendHeaders_.resize(n);
    sendControls_.resize(n);
    sendIovs_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Outgoing& out = queued[begin + i];
      sendIovs_[i] = {out.text.data(), out.text.size()};
      msghdr& msg = sendHeaders_[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = &out.peer;
      msg.msg_namelen = sizeof out.peer;
      msg.msg_iov = &sendIovs_[i];
      msg.msg_iovlen = 1;
      msg.msg_control = sendControls_[i].bytes;
      msg.msg_controllen = sizeof sendControls_[i].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      // On sending, this field selects the source address, so the host sees the answer come from
      // the controller although the socket is shared.
      info.ipi_spec_dst = out.source;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    // A datagram the kernel refuses is dropped, as a single send's would
    // be; those after it still go.
    for (size_t at = 0; at < n;) {
      // sendmmsg stops at the first datagram that fails and reports how many went before it. With
      // the third of five refused, the calls return 2, then an error that skips one, then 2.
      const int sent = sendmmsg(queued[begin].fd, &sendHeaders_[at], static_cast<unsigned>(n - at),
                                MSG_DONTWAIT);
      if (sent > 0) {
        at += static_cast<size_t>(sent);
        continue;
      }
      Trace(StrPrintf("UDP send failed: %s", std::strerror(errno)));
      ++at;
    }
    begin = end;
  }
  // Its buffers serve the next turn.
  queued.clear();
  // Handing the emptied vector back keeps its capacity, unless new datagrams were queued in the
  // meantime.
  if (outbox_.empty()) outbox_.swap(queued);
}

// Moves a controller to its pending address, or under DHCP to its configured one, or else to the
// first pool address that is free or already its own. A target held by another controller is
// refused, which keeps addresses unique.
void Simulator::ApplyIp(EmulatedController* c) {
  if (c->isSerial()) return;
  std::string target = c->pendingSettings().address;
  if (c->pendingSettings().dhcp) {
    target = c->config().dhcpAddress;
    if (target.empty()) {
      for (const std::string& candidate : options_.dhcpPool) {
        EmulatedController* holder = FindByAddress(candidate);
        if (!holder || holder == c) {
          target = candidate;
          break;
        }
      }
    }
  }
  EmulatedController* holder = FindByAddress(target);
  if (!IsLoopback(target) || (holder && holder != c)) {
    Trace("IP change of " + c->serialNumber() + " to " + target + " refused");
    return;
  }
  // Open connections belong to the old address and end with it; when the address stays the same
  // they are kept.
  if (target != c->address()) CloseConnectionsOf(c);
  Trace("controller " + c->serialNumber() + " moves to " + target);
  // Must be worked out before ApplyIpSettings, after which the two addresses would compare equal.
  const bool moved = target != c->address();
  c->ApplyIpSettings(target);
  // Its new address needs sockets of its own too; the old ones stay idle.
  std::string error;
  if (moved && started_ && options_.bindEachAddress && !OpenOwnSockets(*c, &error))
    Trace("no sockets of its own at " + target + ": " + error);
}

// Closes with a reset or in the normal way and frees the Connection; references to it are invalid
// afterwards. An unknown descriptor is ignored.
void Simulator::CloseConnection(int fd, bool reset) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  if (reset) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // Done before close, as the number may be given to a new socket at once.
  if (platform::HasLoop()) platform::Loop().Unwatch(fd);
  close(fd);
  connections_.erase(it);
}

void Simulator::CloseConnectionsOf(const EmulatedController* c) {
  // The descriptors are collected first, because CloseConnection erases from the map being walked.
  std::vector<int> fds;
  for (auto& [fd, conn] : connections_)
    if (conn->controller == c) fds.push_back(fd);
  for (int fd : fds) CloseConnection(fd, false);
}

}  // namespace sim
