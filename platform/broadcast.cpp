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

}  // namespace platform
