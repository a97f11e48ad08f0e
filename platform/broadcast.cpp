// SPDX-License-Identifier: Apache-2.0
#include "platform/broadcast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

bool ParseAddress(const std::string& text, in_addr& out) {
  return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

}  // namespace

unsigned InterfaceIndexOf(const std::string& localAddress) {
  in_addr wanted{};
  if (!ParseAddress(localAddress, wanted)) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned exact = 0, subnet = 0;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const uint32_t mine = addr->sin_addr.s_addr;
    // An exact match ends the search; a subnet match does not, since the owner may come later in
    // the list.
    if (mine == wanted.s_addr) {
      exact = if_nametoindex(it->ifa_name);
      break;
    }
    if (!subnet && it->ifa_netmask) {
      const uint32_t mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
      if (mask != 0 && (mine & mask) == (wanted.s_addr & mask))
        subnet = if_nametoindex(it->ifa_name);
    }
  }
  freeifaddrs(list);
  return exact ? exact : subnet;
}

int SendBroadcastFrom(int fd, const void* data, int len, unsigned port,
                      const std::string& localAddress) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  in_addr source{};
  if (!ParseAddress(localAddress, source)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);

  iovec iov{};
  iov.iov_base = const_cast<void*>(data);
  iov.iov_len = static_cast<size_t>(len);

  // The interface is named explicitly: the route to the limited broadcast
  // address is not tied to the socket's own address.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = IPPROTO_IP;
  cmsg->cmsg_type = IP_PKTINFO;
  cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // Index 0, when no interface matches, leaves the choice to the kernel's routing.
  info.ipi_ifindex = static_cast<int>(InterfaceIndexOf(localAddress));
  info.ipi_spec_dst = source;
  std::memcpy(CMSG_DATA(cmsg), &info, sizeof(info));

  const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

void SetReplyReceiveOptions(int fd, int bytes, int capBytes) {
  if (capBytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &capBytes, sizeof capBytes);
  } else if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

bool ReceiveDatagram(int fd, char* buffer, size_t size, ReceivedDatagram& out) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  iovec iov{buffer, size};
  sockaddr_in from{};
  msghdr header{};
  header.msg_name = &from;
  header.msg_namelen = sizeof(from);
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(fd, &header, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  out = {};
  out.length = static_cast<size_t>(n);
  out.from = header.msg_namelen >= sizeof(from) ? from.sin_addr.s_addr : 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&out.drops, CMSG_DATA(c), sizeof(out.drops));
      out.dropsKnown = true;
    }
  }
  return true;
}

uint32_t SocketDrops(int fd) {
#ifdef SO_MEMINFO
  uint32_t info[16] = {};
  socklen_t len = sizeof(info);
  constexpr int kDropsField = 8;  // SK_MEMINFO_DROPS
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
      len > kDropsField * sizeof(uint32_t))
    return info[kDropsField];
#else
  (void)fd;
#endif
  return 0;
}

}  // namespace platform
