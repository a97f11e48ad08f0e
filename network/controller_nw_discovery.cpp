// SPDX-License-Identifier: Apache-2.0
// Discovery: Ethernet broadcasts and their replies, the serial scan of the
// COM ports and its poll.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "network/controller_nw.h"
#include "platform/broadcast.h"
#include "platform/ipv4_text.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "support/format.h"

namespace {

constexpr char kDiscoveryRequest[] = "Vantorell Search";  // sent with its zero byte
constexpr int kDiscoveryRequestLength = 17;
// Sixteen characters and the terminating zero make 17; a changed text with an old length stops the
// build here instead of sending a cut or overlong datagram.
static_assert(sizeof(kDiscoveryRequest) == kDiscoveryRequestLength);

constexpr char kSerialNumberTag[] = "Serial number ";
// sizeof counts the terminating zero, so one comes off and leaves 14. The type is signed because
// PollProbe subtracts from positions that may be smaller than the lengths.
constexpr long kSerialNumberTagLength = sizeof(kSerialNumberTag) - 1;
constexpr long kSerialNumberLength = 6;

// The identification as the port gave it, less the echo of our "VR" and the
// line ends around it.
std::string CleanSerialModel(std::string model) {
  // The echo is looked for only at the very front and goes first, so that the line end behind it
  // then stands in front: "VR\r\nABC\r\n" becomes "\r\nABC\r\n" and then "ABC". Line ends inside
  // the text stay.
  if (model.rfind("VR", 0) == 0) model.erase(0, 2);
  const auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!model.empty() && lineEnd(model.front())) model.erase(0, 1);
  while (!model.empty() && lineEnd(model.back())) model.pop_back();
  return model;
}

std::string Subnet(uint32_t hostOrderAddress, uint32_t hostOrderMask) {
  int prefix = 0;
  for (uint32_t m = hostOrderMask; m & 0x80000000u; m <<= 1) ++prefix;
  return StrPrintf("%s/%d",
                   DottedAddress(platform::HostToNetwork(hostOrderAddress & hostOrderMask)).c_str(),
                   prefix);
}

}  // namespace

namespace {
size_t listCapForNewNetworks = CControllerNW::kDefaultListCap;
}  // namespace

// A cap of 0 is raised to 1: with 0 an empty list would already count as full and no Ethernet
// controller could be listed.
void CControllerNW::SetListCap(size_t cap) { listCapForNewNetworks = cap < 1 ? 1 : cap; }

size_t CControllerNW::ListCap() { return listCapForNewNetworks; }

namespace {
int receiveBufferCapForNewNetworks = 0;
}  // namespace

void CControllerNW::SetReceiveBufferCap(int bytes) {
  receiveBufferCapForNewNetworks = bytes < 0 ? 0 : bytes;
}

int CControllerNW::ReceiveBufferCap() { return receiveBufferCapForNewNetworks; }

// Forgets everything found so far and starts both scans. It returns once the requests are out; the
// controllers are added later, by socket replies and by ticks of the serial poll.
bool CControllerNW::RefreshControllerList() {
  try {
    Log(INFO, "Refreshing Controller List");
    RemoveAllControllers();
    // Each send takes one off its counter, so 2 allows the send below and one repeat. The counters
    // must be set before the sends.
    ethernetRefreshesLeft = 2;
    serialRefreshesLeft = 2;
    // Both results are kept before they are combined: joined directly with &&, a failed serial
    // scan would suppress the Ethernet broadcast.
    const bool serial = SendRefreshMessage(CMS_COMMSTYPE_SERIAL);
    const bool ethernet = SendRefreshMessage(CMS_COMMSTYPE_ETHERNET);
    return serial && ethernet;
  } catch (...) {
    Log(ERROR, "CControllerNW::RefreshControllerList - Error Detected");
    return false;
  }
}

bool CControllerNW::RemoveAllControllers() {
  try {
    KillTimer(serialCommsTimerId);
    for (auto& probe : serialProbeList) probe->DisconnectFromController();
    for (auto& record : controllerList) record->DisconnectFromController();
    controllerList.clear();
    serialProbeList.clear();
    serialIndex.clear();
    indexedCount = 0;
    addressWarningsDirty = true;
    repliesLeftOut = 0;
    repliesDropped = 0;
    repliesMalformed = 0;
    return true;
  } catch (...) {
    Log(ERROR, "CControllerNW::RemoveAllControllers - Error Detected");
    return false;
  }
}

bool CControllerNW::SendRefreshMessage(int32_t commsType) {
  try {
    switch (commsType) {
      case CMS_COMMSTYPE_NONE:
        Log(ERROR, "CControllerNW::SendRefreshMessage - No Comms Type Requested");
        return false;
      case CMS_COMMSTYPE_ETHERNET:
        return SendEthernetRefresh();
      case CMS_COMMSTYPE_SERIAL:
        return SendSerialRefresh();
      default:
        Log(ERROR, "CControllerNW::SendRefreshMessage - Invalid Comms Type");
        return false;
    }
  } catch (...) {
    Log(ERROR, "CControllerNW::SendRefreshMessage - Error Detected");
    return false;
  }
}

bool CControllerNW::SendEthernetRefresh() {
  --ethernetRefreshesLeft;
  Log(INFO, "Refreshing CMS_COMMSTYPE_ETHERNET");
  return BroadcastSearch(true);
}

bool CControllerNW::SendDiscoveryRound() {
  try {
    Log(INFO, "Refreshing CMS_COMMSTYPE_ETHERNET - Asking Again");
    return BroadcastSearch(false);
  } catch (...) {
    Log(ERROR, "CControllerNW::SendRefreshMessage - Error Detected");
    return false;
  }
}

void CControllerNW::CheckControlDrops() {
  for (int i = 0; i < kMaxControlSockets; ++i)
    if (controlSockets[i]) NoteControlDrops(i, platform::SocketDrops(controlSockets[i]->Handle()));
}

bool CControllerNW::BroadcastSearch(bool armRepeat) {
  for (int i = 0; i < controlSocketCount; ++i) {
    // Restarted for every socket: the repeat is timed from the last one.
    if (armRepeat) settimer(kRefreshSocketInterval, refreshSocketTimerId);
    CAAsyncSocket* socket = controlSockets[i].get();
    const int sent = socket ? platform::SendBroadcastFrom(socket->Handle(), kDiscoveryRequest,
                                                          kDiscoveryRequestLength, kDiscoveryPort,
                                                          socket->getAddress())
                            : -1;
    if (sent == platform::kSocketError || sent != kDiscoveryRequestLength) {
      const int err = socket ? errno : EBADF;
      Logf(ERROR, "CControllerNW::SendRefreshMessage - %i", err);
      return false;
    }
  }
  return true;
}

bool CControllerNW::SendSerialRefresh() {
  --serialRefreshesLeft;
  Log(INFO, "Refreshing CMS_COMMSTYPE_SERIAL");
  serialOpenFailures.clear();
  // Serial switched off: there is no port to try.
  if (platform::SerialPortsDisabled()) return true;
  // Adapters come and go while we run: list them again for every scan.
  platform::RescanComMap();
  for (int n = kFirstComPort; n <= kLastComPort; ++n) {
    const std::string port = StrPrintf("COM%i", n);
    if (FindFromCommsPort(port) || ProbeHoldsPort(port)) continue;
    const std::string device = platform::ComDevicePath(port);
    const int handle = platform::OpenComDevice(port);
    if (handle == platform::kInvalidHandle) {
      const int err = errno;
      Logf(WARNING, "CControllerNW::SendRefreshMessage - CreateFile Error - %i on %s", err,
           port.c_str());
      if (!device.empty()) serialOpenFailures.push_back({port, device, err});
      continue;
    }
    probedDevices[port] = device;
    platform::ComSettings settings{};
    if (!platform::GetComState(handle, settings)) {
      const int err = errno;
      Logf(ERROR, "GetCommState Error - %i on %s", err, port.c_str());
      // Not a serial line: the probe must not write into whatever it is.
      platform::CloseComPort(handle);
      probedDevices.erase(port);
      if (!device.empty()) serialOpenFailures.push_back({port, device, err});
      continue;
    }
    if (!platform::SetComState(handle, settings)) {
      const int err = errno;
      Logf(ERROR, "SetCommState Error - %i on %s", err, port.c_str());
    }
    if (!platform::SetComTimeouts(handle, settings)) {
      const int err = errno;
      Logf(ERROR, "SetCommTimeouts Error - %i on %s", err, port.c_str());
    }
    Log(INFO, "Refreshing - " + port);
    if (!platform::WriteComPort(handle, "ES\r\n", 4)) {
      const int err = errno;
      Logf(ERROR, "CControllerNW::SendRefreshMessage - WriteFile Error - %i on %s", err,
           port.c_str());
    }
    CController probe;
    probe.setSerialHandle(handle);
    probe.setCommsPort(port);
    probe.setSerialPolls(kSerialPolls);
    probe.setControllerState(1);
    probe.setControllerType(CMS_COMMSTYPE_SERIAL);
    probe.setReceived("");
    auto stored = std::make_unique<CController>();
    *stored = probe;
    serialProbeList.push_back(std::move(stored));
  }
  if (!serialProbeList.empty()) settimer(kSerialPollInterval, serialCommsTimerId);
  return true;
}

void CControllerNW::OnSocketReceive(std::string& message, std::string& senderAddress,
                                    uint32_t& /*senderPort*/, std::string& socketAddress) {
  uint32_t source = 0;
  if (!platform::ParseDottedIPv4(senderAddress, source)) source = 0;
  HandleControlReply(message, socketAddress, source);
  // One notification may stand for thousands of replies: take them all now,
  // before the kernel has to drop any.
  DrainControlSocket(socketAddress);
}

bool CControllerNW::NoControllerHas(uint32_t address, const std::string& socketAddress) {
  const uint32_t host = platform::NetworkToHost(address);
  if (host == 0 || host == 0xFFFFFFFFu) return true;
  const uint32_t mask = platform::NetworkToHost(InterfaceNetmask(socketAddress));
  if (mask == 0 || (~mask) <= 1) return false;  // /31 and /32 have no such addresses
  return (host & ~mask) == 0 || (host & ~mask) == ~mask;
}

void CControllerNW::HandleControlReply(std::string& message, const std::string& socketAddress,
                                       uint32_t source) {
  try {
    Log(DEBUG, "Comms Host Control Port Message - " + message);
    CController reply;
    bool malformed = false;
    // A reply that did not split into its fields names no controller, and
    // one whose fields break the limits could carry a command: logged by
    // initialise, not listed.
    if (!reply.initialise(message, &malformed)) {
      repliesMalformed += malformed;
      return;
    }
    reply.setControllerType(CMS_COMMSTYPE_ETHERNET);
    reply.setProtocol("UDP");
    reply.setHostAddress(socketAddress);

    const uint32_t claimed = reply.getIPAddress();
    const bool badClaim = NoControllerHas(claimed, socketAddress);
    CController* listed = FindFromSerial(reply.getSerialNumber());
    if (!listed && controllerList.size() >= listCap) {
      // A flood of made-up serial numbers must not grow the list without
      // bound: the memory stays that of the cap.
      if (repliesLeftOut++ == 0)
        Logf(WARNING, "Controller List Full - %zu Controllers Listed, Further Replies Left Out",
             controllerList.size());
      return;
    }
    if (!listed) {
      auto stored = std::make_unique<CController>();
      *stored = reply;
      stored->NoteDiscoveryReply(source, claimed, badClaim);
      controllerList.push_back(std::move(stored));
      addressWarningsDirty = true;
      Logf(INFO, "%7s - Added Controller Details - %s - %s - %s", reply.getSerialNumber().c_str(),
           DottedAddress(reply.getIPAddress()).c_str(), reply.getModel().c_str(),
           reply.getDiscoveryDetail().c_str());
    } else if (listed->getControllerType() != CMS_COMMSTYPE_ETHERNET) {
      Log(ERROR,
          "CControllerNW::OnSocketReceive - Attempt to Change Serial Controller to Ethernet");
    } else {
      const bool taken = listed->NoteDiscoveryReply(source, claimed, badClaim);
      addressWarningsDirty = true;
      // The record's address is held by a sequence: it does not move.
      if (!taken) return;
      // An address no controller can have names no place to send to: the
      // record keeps the one it had, and the upgrade or IP change that
      // hears such a reply stops.
      if (badClaim && !NoControllerHas(listed->getIPAddress(), socketAddress)) {
        Logf(WARNING, "%7s - Reply From %s Claims %s - Address Kept",
             listed->getSerialNumber().c_str(), DottedAddress(source).c_str(),
             DottedAddress(claimed).c_str());
        return;
      }
      listed->setIPAddress(reply.getIPAddress());
      listed->setModel(reply.getModel());
      listed->setDiscoveryDetail(reply.getDiscoveryDetail());
      listed->NoteDiscoveryAnswer();
      Logf(INFO, "%7s - Changed Controller Details - %s - %s - %s",
           listed->getSerialNumber().c_str(), DottedAddress(listed->getIPAddress()).c_str(),
           listed->getModel().c_str(), listed->getDiscoveryDetail().c_str());
    }
  } catch (...) {
    Log(ERROR, "Error in - OnSocketReceive");
  }
}

void CControllerNW::DrainControlSocket(const std::string& socketAddress) {
  try {
    int slot = -1;
    for (int i = 0; i < kMaxControlSockets && slot < 0; ++i)
      if (controlSockets[i] && controlSockets[i]->getAddress() == socketAddress) slot = i;
    if (slot < 0) return;
    const int fd = controlSockets[slot]->Handle();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kClockEvery = 64;  // replies between two looks at the clock
    for (int taken = 0; taken < kMaxDrainPerNotification; ++taken) {
      if (taken % kClockEvery == kClockEvery - 1 &&
          std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kDrainSliceMs))
        break;  // the rest waits for the loop's next turn
      // Read like the socket's own receive: one byte short of the buffer,
      // the text up to the first zero byte.
      char buffer[CAAsyncSocket::kBufferSize];
      platform::ReceivedDatagram got;
      if (!platform::ReceiveDatagram(fd, buffer, sizeof(buffer) - 1, got))
        break;  // nothing left, or an error the next notification reports
      if (got.dropsKnown) NoteControlDrops(slot, got.drops);
      if (got.length == 0) continue;
      buffer[got.length] = '\0';
      std::string message(buffer);
      HandleControlReply(message, socketAddress, got.from);
      if (!controlSockets[slot] || controlSockets[slot]->Handle() != fd) return;
    }
    // Drops after the last datagram read show only in the socket's counters.
    NoteControlDrops(slot, platform::SocketDrops(fd));
  } catch (...) {
    Log(ERROR, "Error in - OnSocketReceive");
  }
}

// Takes a running total, not an increase: with 10 held and 25 reported, 15 are added. The
// datagrams and the socket's counters report the same total, so a loss seen through both is
// counted once.
void CControllerNW::NoteControlDrops(int slot, uint32_t totalDrops) {
  if (totalDrops <= controlDrops[slot]) return;
  repliesDropped += totalDrops - controlDrops[slot];
  Logf(WARNING, "Discovery replies lost on %s - %u dropped by the system, receive buffer full",
       localAddresses[slot].c_str(), totalDrops - controlDrops[slot]);
  controlDrops[slot] = totalDrops;
}

void CControllerNW::ProcessTimer(uint32_t id, uint32_t time) {
  try {
    if (id == serialCommsTimerId) {
      // Cleared before the handler runs, because the handler may start a new timer whose id
      // settimer stores in this same member.
      serialCommsTimerId = 0;
      ProcessSerialCommsTimer(id, time);
    } else if (id == refreshSocketTimerId) {
      refreshSocketTimerId = 0;
      ProcessRefreshSocketTimer(id, time);
    }
  } catch (...) {
    Log(ERROR, "Error in CControllerNW::ProcessTimer()");
  }
}

void CControllerNW::ProcessRefreshSocketTimer(uint32_t /*id*/, uint32_t /*time*/) {
  try {
    refreshSocketTimerId = 0;
    // After RefreshControllerList one turn is left. The first tick uses it, and that send starts
    // the timer once more; the next tick finds 0 and the repeats end.
    if (ethernetRefreshesLeft > 0 && !SendRefreshMessage(CMS_COMMSTYPE_ETHERNET))
      Log(ERROR, "CControllerNW::ProcessRefreshSocketTimer - Failed Refresh");
  } catch (...) {
    Log(ERROR, "Error in CControllerNW::ProcessRefreshSocketTimer()");
  }
}

// Gives every probe one read per tick. A probe leaves the list either as a listed controller,
// through PollProbe, or here with its port closed once its polls are used up.
void CControllerNW::ProcessSerialCommsTimer(uint32_t /*id*/, uint32_t /*time*/) {
  try {
    serialCommsTimerId = 0;
    size_t i = 0;
    while (i < serialProbeList.size()) {
      if (PollProbe(i)) continue;  // the probe left: the next one stands at i
      CController& probe = *serialProbeList[i];
      probe.decrementSerialPolls();
      if (probe.getSerialPolls() > 0) {
        ++i;
        continue;
      }
      const std::string port = probe.getCommsPort();
      Logf(WARNING, "Removing Com Port from Refresh - %s", port.c_str());
      const int handle = probe.getSerialHandle();
      if (handle != kInvalidSerialHandle) {
        if (!platform::CloseComPort(handle)) {
          const int err = errno;
          Logf(ERROR, "CloseHandle Error - %i on %s", err, port.c_str());
        }
        probe.setSerialHandle(kInvalidSerialHandle);
      }
      serialProbeList.erase(serialProbeList.begin() + static_cast<long>(i));
      if (serialProbeList.empty() && serialRefreshesLeft > 0) {
        if (!SendRefreshMessage(CMS_COMMSTYPE_SERIAL))
          Log(ERROR, "CControllerNW::ProcessSerialCommsTimer - failed refresh");
        // The new scan has already started the timer. It is stopped so that only the start at the
        // end of this tick counts, after the new probes were read.
        KillTimer(serialCommsTimerId);
        i = 0;  // the new probes get their first read in this tick
      }
    }
    // Nothing left to probe: an idle program must not wake every 50 ms.
    if (!serialProbeList.empty()) settimer(kSerialPollInterval, serialCommsTimerId);
  } catch (...) {
    Log(ERROR, "Error in CControllerNW::ProcessSerialCommsTimer()");
  }
}

bool CControllerNW::PollProbe(size_t index) {
  CController& probe = *serialProbeList[index];
  const std::string port = probe.getCommsPort();
  char buffer[kSerialReadSize];
  const int n = platform::ReadComPort(probe.getSerialHandle(), buffer, kSerialReadSize);
  if (n < 0) {
    const int err = errno;
    Logf(ERROR, "ReadFile Error - %i on %s", err, port.c_str());
    return false;
  }
  if (n == 0) return false;
  probe.appendReceived(std::string(buffer, static_cast<size_t>(n)));
  std::string received = probe.getReceived();
  if (received.size() > kMaxProbeBuffer) {
    received.erase(0, received.size() - kMaxProbeBuffer);
    probe.setReceived(received);
  }
  Logf(INFO, "Com Buffer of Com Port - %s = %s", port.c_str(), received.c_str());

  const size_t prompt = received.find('>');
  if (prompt == std::string::npos) return false;
  const long p = static_cast<long>(prompt);

  switch (probe.getControllerState()) {
    case 1: {
      const size_t tag = received.find(kSerialNumberTag);
      if (tag == std::string::npos) return false;
      const long s = static_cast<long>(tag);
      if (!(s + kSerialNumberTagLength < p - kSerialNumberLength)) return false;
      const std::string serial = received.substr(static_cast<size_t>(s + kSerialNumberTagLength),
                                                 static_cast<size_t>(kSerialNumberLength));
      if (!ValidSerialNumber(serial)) return DropProbe(index, "serial number");
      probe.setSerialNumber(serial);
      if (!platform::WriteComPort(probe.getSerialHandle(), "VR\r\n", 4)) {
        const int err = errno;
        Logf(ERROR, "WriteFile Error - %i on %s", err, port.c_str());
      }
      probe.setControllerState(2);
      probe.setReceived("");
      return false;
    }
    case 2: {
      probe.SetModelAndAddressRange(received, static_cast<int32_t>(p));
      // The range is chosen from the text as it came; list it clean.
      probe.setModel(CleanSerialModel(probe.getModel()));
      if (!ValidDiscoveryField(probe.getModel())) return DropProbe(index, "identification");
      auto stored = std::make_unique<CController>();
      *stored = probe;
      // The range is not part of a record's copy; keep the one just chosen.
      stored->SetAddressRange(probe.getAddressRangeLow(), probe.getAddressRangeHigh());
      CController& listed = *stored;
      controllerList.push_back(std::move(stored));
      addressWarningsDirty = true;
      Logf(INFO, "%7s - Added Controller Details - %s - %s", listed.getSerialNumber().c_str(),
           listed.getModel().c_str(), listed.getCommsPort().c_str());
      // The port's handle now belongs to the listed record.
      serialProbeList.erase(serialProbeList.begin() + static_cast<long>(index));
      listed.setControllerState(4);
      return true;
    }
    default:
      return false;
  }
}

bool CControllerNW::DropProbe(size_t index, const char* what) {
  CController& probe = *serialProbeList[index];
  Logf(ERROR, "Malformed %s on %s - Port Left Out", what, probe.getCommsPort().c_str());
  ++repliesMalformed;
  if (probe.getSerialHandle() != kInvalidSerialHandle) {
    platform::CloseComPort(probe.getSerialHandle());
    probe.setSerialHandle(kInvalidSerialHandle);
  }
  serialProbeList.erase(serialProbeList.begin() + static_cast<long>(index));
  return true;
}

// Asks the platform once for each local address and keeps the result, as a flood of replies would
// otherwise cost a lookup each. The mask is in network order.
uint32_t CControllerNW::InterfaceNetmask(const std::string& localAddress) {
  auto it = netmasks.find(localAddress);
  if (it == netmasks.end())
    it = netmasks.emplace(localAddress, platform::LocalIPv4Netmask(localAddress)).first;
  return it->second;
}

void CControllerNW::ComputeAddressWarnings() {
  addressWarnings.assign(controllerList.size(), {});
  std::unordered_map<uint32_t, std::vector<size_t>> byAddress;
  for (size_t i = 0; i < controllerList.size(); ++i) {
    const CController& r = *controllerList[i];
    if (r.getControllerType() == CMS_COMMSTYPE_ETHERNET && r.getIPAddress() != 0)
      byAddress[r.getIPAddress()].push_back(i);
  }
  for (size_t i = 0; i < controllerList.size(); ++i) {
    const CController& r = *controllerList[i];
    if (r.getControllerType() != CMS_COMMSTYPE_ETHERNET) continue;
    std::vector<AddressWarning>& out = addressWarnings[i];
    // Left there by a failed upgrade, a power cut or a killed host.
    if (IsBootLoaderIdentification(r.getModel()))
      out.push_back({"in-boot-loader", "answers from its boot loader (" + r.getModel() +
                                           "): an upgrade restores it"});
    const uint32_t ip = r.getIPAddress();
    const uint32_t host = platform::NetworkToHost(ip);
    if (ip == 0) {
      out.push_back({"zero-address", "address 0.0.0.0: the controller has no address"});
    } else if (host == 0xFFFFFFFFu) {
      out.push_back({"broadcast-address", "address 255.255.255.255 is the broadcast address"});
    } else {
      const uint32_t mask = platform::NetworkToHost(InterfaceNetmask(r.getHostAddress()));
      uint32_t local = 0;
      const bool known = mask != 0 && platform::ParseDottedIPv4(r.getHostAddress(), local);
      const uint32_t localHost = platform::NetworkToHost(local);
      if (known && mask != 0xFFFFFFFFu && (host & mask) != (localHost & mask)) {
        out.push_back({"outside-subnet", "outside " + Subnet(localHost, mask) +
                                             " of the interface " + r.getHostAddress() +
                                             " that found it: data traffic will not route"});
      } else if (known && (~mask) > 1) {  // /31 and /32 have no such addresses
        if ((host & ~mask) == 0)
          out.push_back({"network-address", "network address of " + Subnet(host, mask)});
        else if ((host & ~mask) == ~mask)
          out.push_back({"broadcast-address", "broadcast address of " + Subnet(host, mask)});
      }
    }
    auto same = byAddress.find(ip);
    if (same != byAddress.end() && same->second.size() > 1) {
      constexpr size_t kNamed = 3;
      std::string others;
      size_t named = 0;
      for (size_t j : same->second) {
        if (named == kNamed) break;  // thousands may share one address
        if (j == i) continue;
        others += (others.empty() ? "" : ", ") + controllerList[j]->getSerialNumber();
        ++named;
      }
      if (same->second.size() - 1 > named)
        others += StrPrintf(" and %zu more", same->second.size() - 1 - named);
      out.push_back(
          {"duplicate-ip", "IP address " + DottedAddress(ip) + " also used by " + others});
    }
    const ReplySources& sources = r.getDiscoverySources();
    if (sources.TwoSources())
      out.push_back({"duplicate-serial", "serial number " + sources.TwoSourcesText()});
    if (sources.Mismatch()) out.push_back({"source-mismatch", "reply " + sources.MismatchText()});
  }
  addressWarningsDirty = false;
}
