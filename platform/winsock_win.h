// SPDX-License-Identifier: Apache-2.0
// What the Windows backend's files share: Winsock started once, its error
// numbers as the errno values the interfaces report, and our int handles
// as SOCKETs (Windows hands out small handle values).
#pragma once

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::win {

// WSAStartup, once per process; false when Winsock cannot start.
bool EnsureWinsock();

// errno value of a Winsock or Windows error (EWOULDBLOCK for
// WSAEWOULDBLOCK, ...); unknown ones stay as they are.
int ErrnoFromWsa(int error);
int ErrnoFromWindows(DWORD error);
// The last Winsock error as errno, set in errno too.
int LastSocketErrno();

inline SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// The IPv4 addresses of the network adapters, in adapter order
// (GetAdaptersAddresses).
struct AdapterAddress {
  uint32_t address = 0;  // network byte order
  uint32_t mask = 0;     // network byte order
  unsigned interfaceIndex = 0;
  bool up = false;
  bool loopback = false;
};
std::vector<AdapterAddress> AdapterAddresses();

// UTF-8 to UTF-16 and back, for the wide Windows calls.
std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace platform::win
