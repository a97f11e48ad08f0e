// SPDX-License-Identifier: Apache-2.0
// The limited broadcast out of one adapter with WSASendMsg and IP_PKTINFO.
// Winsock keeps no count of the datagrams a socket dropped.
#include <mswsock.h>

#include <cerrno>
#include <cstring>

#include "platform/broadcast.h"
#include "platform/ipv4_text.h"
#include "platform/winsock_win.h"

namespace platform {

using win::AsSocket;

unsigned InterfaceIndexOf(const std::string& localAddress) {
  uint32_t wanted = 0;
  if (!ParseDottedIPv4(localAddress, wanted)) return 0;
  unsigned exact = 0, subnet = 0;
  for (const win::AdapterAddress& a : win::AdapterAddresses()) {
    if (!a.up) continue;
    if (a.address == wanted) {
      exact = a.interfaceIndex;
      break;
    }
    if (!subnet && a.mask != 0 && (a.address & a.mask) == (wanted & a.mask))
      subnet = a.interfaceIndex;
  }
  return exact ? exact : subnet;
}

int SendBroadcastFrom(int fd, const void* data, int len, unsigned port,
                      const std::string& localAddress) {
  uint32_t source = 0;
  if (len < 0 || port > 65535 || !ParseDottedIPv4(localAddress, source)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);

  WSABUF buffer{static_cast<ULONG>(len), static_cast<CHAR*>(const_cast<void*>(data))};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&to);
  msg.namelen = sizeof to;
  msg.lpBuffers = &buffer;
  msg.dwBufferCount = 1;
  msg.Control.buf = control;
  msg.Control.len = sizeof control;
  WSACMSGHDR* cmsg = WSA_CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = IPPROTO_IP;
  cmsg->cmsg_type = IP_PKTINFO;
  cmsg->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
  IN_PKTINFO info{};
  info.ipi_addr.s_addr = source;
  info.ipi_ifindex = InterfaceIndexOf(localAddress);
  std::memcpy(WSA_CMSG_DATA(cmsg), &info, sizeof info);

  DWORD sent = 0;
  if (WSASendMsg(AsSocket(fd), &msg, 0, &sent, nullptr, nullptr) != 0) {
    win::LastSocketErrno();
    return -1;
  }
  return static_cast<int>(sent);
}

void SetReplyReceiveOptions(int fd, int bytes, int capBytes) {
  const int want = capBytes > 0 ? capBytes : bytes;
  setsockopt(AsSocket(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&want),
             sizeof want);
}

bool ReceiveDatagram(int fd, char* buffer, size_t size, ReceivedDatagram& out) {
  sockaddr_in from{};
  int fromLength = sizeof from;
  const int capped = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  int n =
      recvfrom(AsSocket(fd), buffer, capped, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n == SOCKET_ERROR) {
    // Longer than the buffer: cut, as a POSIX read does.
    if (WSAGetLastError() != WSAEMSGSIZE) {
      win::LastSocketErrno();
      return false;
    }
    n = capped;
  }
  out = {};
  out.length = static_cast<size_t>(n);
  out.from = fromLength >= static_cast<int>(sizeof from) ? from.sin_addr.s_addr : 0;
  return true;
}

uint32_t SocketDrops(int) { return 0; }

}  // namespace platform
