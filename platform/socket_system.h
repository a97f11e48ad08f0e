// SPDX-License-Identifier: Apache-2.0
// What CAsyncSocket's states and notifications (async_socket_state.cpp, the
// same on every system) ask of the system's sockets (async_socket.cpp,
// async_socket_win.cpp), and the error reporting both share.
#pragma once

namespace platform::socket_system {

// Sets the last error (GetLastError) and errno; returns kSocketError.
int Fail(int err);
bool FailFalse(int err);

// The socket's pending error (SO_ERROR) as an errno value; asking clears it.
int PendingError(int fd);
// How a connect under way ended, now that the socket shows `ready`: 0 or
// an errno value.
int ConnectOutcome(int fd, unsigned ready);
// Peeks at one byte without waiting: 1, 0 at the end of the stream, or -1
// with err set.
int PeekByte(int fd, int& err);

}  // namespace platform::socket_system
