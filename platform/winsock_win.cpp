// SPDX-License-Identifier: Apache-2.0
#include "platform/winsock_win.h"

#include <iphlpapi.h>

#include <cerrno>
#include <mutex>

namespace platform::win {

// Starts Winsock, translates Winsock and Windows error numbers to errno values, lists the
// adapters' IPv4 addresses and converts text between UTF-8 and UTF-16. EnsureWinsock runs
// WSAStartup under call_once: threads that arrive meanwhile wait for it, and later calls return
// the stored result, so a failed start is not tried again. Socket calls need that start first; the
// error tables and text conversions do not.
bool EnsureWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

// Several Winsock errors may share one errno value, so the way back is not unique: WSAEHOSTDOWN
// and WSAEHOSTUNREACH both give EHOSTUNREACH. A number not listed is returned unchanged, so
// callers can meet values that are no errno constant.
int ErrnoFromWsa(int error) {
  switch (error) {
    case 0:
      return 0;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEDESTADDRREQ:
      return EDESTADDRREQ;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTOTYPE:
      return EPROTOTYPE;
    case WSAENOPROTOOPT:
      return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    // Sending after the sending side was shut down is EPIPE on POSIX systems, so callers can test
    // for that one value.
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return EHOSTUNREACH;
    case WSAELOOP:
      return ELOOP;
    case WSAENAMETOOLONG:
      return ENAMETOOLONG;
    case WSAEACCES:
      return EACCES;
    case WSAEINVAL:
      return EINVAL;
    case WSAEFAULT:
      return EFAULT;
    case WSAEMFILE:
      return EMFILE;
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
      return EBADF;
    case WSANOTINITIALISED:
      return ENETDOWN;
    default:
      return error;
  }
}

// For errors of general Windows calls. Unlike ErrnoFromWsa, a code not listed becomes EIO, so its
// number is lost to the caller.
int ErrnoFromWindows(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_IO_PENDING:
      return EWOULDBLOCK;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
      return ENODEV;
    default:
      return EIO;
  }
}

// Call it directly after the socket call that failed: another Winsock call in between can replace
// the thread's last error.
int LastSocketErrno() {
  const int err = ErrnoFromWsa(WSAGetLastError());
  errno = err;
  return err;
}

std::vector<AdapterAddress> AdapterAddresses() {
  std::vector<AdapterAddress> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // rc starts as "buffer too small" to enter the loop. When the buffer is too small, the call
  // writes the size it needs into size and the next round allocates that much. Adapters can appear
  // between two calls, hence more than two attempts.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  // The list's nodes and the addresses they point to all lie inside buffer, so each entry copies
  // the values it needs.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      AdapterAddress entry;
      entry.address = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
      const unsigned prefix = u->OnLinkPrefixLength <= 32 ? u->OnLinkPrefixLength : 32;
      // Prefix 24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00, or 255.255.255.0. Prefix 0 is handled apart
      // because shifting a 32-bit value by 32 is undefined.
      const uint32_t hostMask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
      entry.mask = htonl(hostMask);
      entry.interfaceIndex = a->IfIndex;
      entry.up = a->OperStatus == IfOperStatusUp;
      entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      out.push_back(entry);
    }
  }
  return out;
}

// The first call only counts the UTF-16 units, the second fills them in. The length is passed
// explicitly, so no end zero is converted. Empty text returns early because Windows treats a
// length of 0 as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  // The same two steps as in Wide. The last two arguments must be null for CP_UTF8, or the call
  // fails.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace platform::win
