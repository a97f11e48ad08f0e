// SPDX-License-Identifier: Apache-2.0
// The controller network: every controller the host knows, the shared
// Ethernet control sockets and serial probes through which they are found,
// and the indexed operations through which the user interface reaches them.
// The class spans several files, one concern each (controller_nw*.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller/controller.h"
#include "platform/ipv4_text.h"
#include "support/timer.h"
#include "transport/async_socket.h"

// A failure that an operation passes on to its caller; what() is the text
// already written to the log.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An address problem of a listed Ethernet controller that commissioning
// should look at. code is stable for scripts; text is for people.
struct AddressWarning {
  std::string code;  // duplicate-ip, outside-subnet, zero-address, network-address,
                     // broadcast-address, duplicate-serial, source-mismatch,
                     // in-boot-loader
  std::string text;
};

// A port with a device that the last serial scan could not open.
struct SerialOpenFailure {
  std::string port;
  std::string device;
  int error = 0;
};

class CControllerNW : public ISocketEvents, public CTimer {
 public:
  static constexpr int kMaxControlSockets = 99;
  static constexpr uint32_t kControlPort = 30310;
  static constexpr uint32_t kDiscoveryPort = 30311;
  static constexpr uint32_t kRefreshSocketInterval = 10000;  // ms
  static constexpr uint32_t kSerialPollInterval = 50;        // ms
  static constexpr int32_t kSerialPolls = 100;
  static constexpr int kFirstComPort = 1;
  static constexpr int kLastComPort = 32;
  static constexpr int kSerialReadSize = 100;
  // A probe's buffer never needs more than a banner and a prompt; keep at
  // most this much of its newest input.
  static constexpr size_t kMaxProbeBuffer = 4096;
  // Room for thousands of discovery replies arriving at once.
  static constexpr int kControlReceiveBuffer = 8 * 1024 * 1024;
  // Sockets sharing one control socket's port at most, however small the
  // buffer the system gives each.
  static constexpr int kMostReplySharers = 31;
  // Bounds one drain, so that a flood cannot hold the loop for ever.
  static constexpr int kMaxDrainPerNotification = 65536;
  // A drain gives the loop back after this long, so that timers and the
  // caller's deadline are served however many replies are queued.
  static constexpr int kDrainSliceMs = 10;
  // Controllers listed at most, unless SetListCap says otherwise: room for
  // the largest fleets; replies with further serial numbers are left out.
  static constexpr size_t kDefaultListCap = 65536;

  // Cap of the networks made from now on (at least 1).
  static void SetListCap(size_t cap);
  static size_t ListCap();
  // Receive buffer of the control sockets of networks made from now on, as
  // a user without privilege gets it (0: as large as allowed). For tests
  // and measurements of stock limits.
  static void SetReceiveBufferCap(int bytes);
  static int ReceiveBufferCap();
  // Sockets sharing a control socket's port at most, for networks made
  // from now on (0: none, so the rounds alone meet a small buffer).
  static void SetMostReplySharers(int most);
  static int MostReplySharers();

  // Throws NetworkError when the socket layer cannot be started.
  CControllerNW();
  ~CControllerNW() override;
  CControllerNW(const CControllerNW&) = delete;
  CControllerNW& operator=(const CControllerNW&) = delete;

  // --- discovery ---
  bool RefreshControllerList();
  bool RemoveAllControllers();
  bool SendRefreshMessage(int32_t commsType);
  // One more discovery broadcast from every control socket, for a round
  // that asks again; the refresh's own repeat and count stay as they are.
  bool SendDiscoveryRound();
  // Reads the kernel's drop counters of every control socket now.
  void CheckControlDrops();
  void OnSocketReceive(std::string& message, std::string& senderAddress, uint32_t& senderPort,
                       std::string& socketAddress) override;
  void ProcessTimer(uint32_t id, uint32_t time) override;

  // --- list access ---
  int32_t getControllerCount() const;
  // First listed record with that key, or null. Valid until the next
  // RemoveAllControllers; use at once.
  CController* FindFromSerial(const std::string& serialNumber);
  CController* FindFromCommsPort(const std::string& commsPort);

  std::string getSerialNumber(int32_t index);
  std::string getModel(int32_t index);
  std::string getCommsPort(int32_t index);
  uint32_t getIPAddress(int32_t index);
  int32_t getControllerType(int32_t index);
  std::string getProtocol(int32_t index);
  bool setProtocol(int32_t index, const std::string& protocolText);
  bool getControllerCMDStatusValues(int32_t index, std::string& cmdStateText, std::string& command,
                                    std::string& reply, bool& inError);
  virtual bool RequestSendCommand(int32_t index, int32_t& cmdState, const std::string& command,
                                  uint32_t timeout, int32_t retries);
  bool RequestReceivedMessage(int32_t index, int32_t& cmdState, std::string& reply, bool& inError);
  // Why nothing may be sent to the controller at index: more than one
  // device answers for its serial number ("" when none does).
  std::string getSourcesConflict(int32_t index);
  // Device path a serial controller was found on ("" for Ethernet or an
  // index out of range).
  std::string getCommsDevice(int32_t index);
  // Address problems of the controller at index; empty for serial records
  // and an index out of range.
  std::vector<AddressWarning> getAddressWarnings(int32_t index);

  // Why Ethernet bring-up failed ("ADDRESS: reason"), or why there is no
  // control socket; "" when every local address has one.
  const std::string& getEthernetSetUpFailure() const { return ethernetSetUpFailure; }
  // Since the last refresh: replies with a new serial number left out
  // because the list was full, and replies the system dropped because the
  // control socket's receive buffer was full.
  uint64_t getRepliesLeftOut() const { return repliesLeftOut; }
  uint64_t getRepliesDropped() const { return repliesDropped; }
  // Discovery replies and serial identifications dropped for fields that
  // break the limits (ValidSerialNumber, ValidDiscoveryField).
  uint64_t getRepliesMalformed() const { return repliesMalformed; }
  size_t getListCap() const { return listCap; }
  // Ports the latest serial scan could not open.
  const std::vector<SerialOpenFailure>& getSerialOpenFailures() const { return serialOpenFailures; }

  // Read-only views for diagnostics and tests.
  int32_t getControlSocketCount() const { return controlSocketCount; }
  const CAAsyncSocket* getControlSocket(int slot) const;
  std::string getLocalAddress(int slot) const;
  int32_t getSerialProbeCount() const { return static_cast<int32_t>(serialProbeList.size()); }
  int32_t getEthernetRefreshesLeft() const { return ethernetRefreshesLeft; }
  int32_t getSerialRefreshesLeft() const { return serialRefreshesLeft; }
  uint32_t getRefreshSocketTimerId() const { return refreshSocketTimerId; }
  uint32_t getSerialCommsTimerId() const { return serialCommsTimerId; }

 protected:
  // --- bring-up and teardown ---
  bool SetUpEthernet();
  bool SetUpSerial();
  bool ConfigureUDPSocket(std::unique_ptr<CAAsyncSocket>& slot, uint32_t port,
                          const std::string& localAddress);
  void DestroyAllSockets();

  // --- discovery ---
  void ProcessRefreshSocketTimer(uint32_t id, uint32_t time);
  void ProcessSerialCommsTimer(uint32_t id, uint32_t time);
  bool SendEthernetRefresh();
  // The search from every control socket; armRepeat restarts the repeat.
  bool BroadcastSearch(bool armRepeat);
  bool SendSerialRefresh();
  // One poll of the probe at i. True when the probe left the list, so the
  // walk stays at i.
  bool PollProbe(size_t index);
  // Leaves out the probe at index whose answer broke the field limits.
  bool DropProbe(size_t index, const char* what);
  bool ProbeHoldsPort(const std::string& commsPort) const;
  bool IndexValid(int32_t index) const;
  // source: the datagram's sender, network byte order.
  void HandleControlReply(std::string& message, const std::string& socketAddress, uint32_t source);
  // 0.0.0.0, 255.255.255.255, or the network or broadcast address of the
  // subnet of the interface that received the reply.
  bool NoControllerHas(uint32_t address, const std::string& socketAddress);
  // Reads every datagram already queued on the control socket of that
  // address, each handled as a reply.
  void DrainControlSocket(const std::string& socketAddress);
  // The same for fd, the control socket of slot or one sharing its port;
  // seen: the drops already counted of fd.
  void DrainReplies(int slot, int fd, uint32_t& seen);
  void NoteControlDrops(int slot, uint32_t totalDrops);
  void NoteReplyDrops(int slot, uint32_t& seen, uint32_t totalDrops);
  // Where the system gave the control socket of slot less buffer than a
  // fleet's replies need, sockets that share its port, each with a buffer
  // of its own.
  void ShareReplyPort(int slot);
  void CloseReplySharers();
  void ComputeAddressWarnings();
  uint32_t InterfaceNetmask(const std::string& localAddress);

  // Records live in storage of their own: the data sockets and the timer
  // service hold plain references to them.
  std::vector<std::unique_ptr<CController>> controllerList;
  std::vector<std::unique_ptr<CController>> serialProbeList;
  std::array<std::unique_ptr<CAAsyncSocket>, kMaxControlSockets> controlSockets;
  std::array<std::string, kMaxControlSockets> localAddresses;
  // Read interval, read multiplier, read constant, write multiplier, write
  // constant: reads return at once with what has arrived.
  std::array<uint32_t, 5> serialTimeouts{};
  int32_t ethernetRefreshesLeft = 0;
  int32_t serialRefreshesLeft = 0;
  uint32_t refreshSocketTimerId = 0;
  uint32_t serialCommsTimerId = 0;
  int32_t controlSocketCount = 0;

  // Kernel drop counts seen per control socket.
  std::array<uint32_t, kMaxControlSockets> controlDrops{};
  struct ReplySharer {
    int slot = 0;  // of the control socket whose port it shares
    int fd = -1;
    uint32_t drops = 0;  // seen so far
  };
  // A deque: a drain holds a reference to an entry's count.
  std::deque<ReplySharer> replySharers;
  // Counts the closings of the reply sockets, so that a drain notices.
  uint64_t replySocketsClosed = 0;
  std::string ethernetSetUpFailure;
  std::string socketSetUpFailure;  // reason of the last ConfigureUDPSocket failure
  bool socketSetUpFailureNamesAddress = false;
  std::vector<SerialOpenFailure> serialOpenFailures;
  std::map<std::string, std::string> probedDevices;  // COM name -> device at its last open
  std::map<std::string, uint32_t> netmasks;          // local address -> mask, network order
  // First listed record per serial number, for records [0, indexedCount):
  // one reply to look up among thousands. Records are only ever appended
  // between two RemoveAllControllers.
  std::unordered_map<std::string, CController*> serialIndex;
  size_t indexedCount = 0;
  std::vector<std::vector<AddressWarning>> addressWarnings;
  bool addressWarningsDirty = true;
  size_t listCap = ListCap();
  int receiveBufferCap = ReceiveBufferCap();
  int mostReplySharers = MostReplySharers();
  uint64_t repliesLeftOut = 0;
  uint64_t repliesDropped = 0;
  uint64_t repliesMalformed = 0;
};

using platform::DottedAddress;
