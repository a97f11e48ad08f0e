// SPDX-License-Identifier: Apache-2.0
#include "transport/async_socket.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <vector>

#include "support/app.h"
#include "support/format.h"

namespace {

// A failure of OnReceive's own steps: its text is logged before the
// operation's "Error in" line.
struct ReceiveFailure {
  std::string text;
};

void Log(LogLevel level, const std::string& text) { CBrixmondApp::Log(level, text); }

}  // namespace

CAAsyncSocket::CAAsyncSocket() = default;

// The list holds plain pointers, so clearing it drops the entries and leaves the receivers
// themselves alive.
CAAsyncSocket::~CAAsyncSocket() {
  receivers.clear();
  address.clear();
}

// The value is stored before it is checked, so an unknown one stays in the field after its error
// line. With 7, for example, OnReceive then refuses data with "no Protocol Selected".
void CAAsyncSocket::setProtocol(int32_t value) {
  try {
    protocol = value;
    switch (value) {
      case AAS_PROTOCOL_NOTINIT:
        Log(INFO, "Protocol of Socket Set to NOT INITIALISED");
        break;
      case AAS_PROTOCOL_UDP:
        Log(INFO, "Protocol of Socket Set to UDP");
        // Covers the order in which the state turned active before the protocol was chosen:
        // OnReceive refused data until now, so it is asked for again.
        if (state == AAS_STATE_ACTIVE) RequestReceive();
        break;
      case AAS_PROTOCOL_TCP:
        Log(INFO, "Protocol of Socket Set to TCP");
        if (state == AAS_STATE_ACTIVE) RequestReceive();
        break;
      default:
        CBrixmondApp::Logf(ERROR, "Error Set Protocol attempted with value - %i", value);
        break;
    }
  } catch (...) {
    Log(ERROR, "Error in - CAAsyncSocket::setProtocol");
    throw;
  }
}

// Touches only the state. A TCP socket set to active here still has its data refused until
// OnConnect has marked it connected.
void CAAsyncSocket::setState(int32_t value) {
  try {
    state = value;
    switch (value) {
      case AAS_STATE_NOTINIT:
        Log(INFO, "State of Socket Set to NOT INITIALISED");
        break;
      case AAS_STATE_ACTIVE:
        Log(INFO, "State of Socket Set to ACTIVE");
        // Data refused while the socket was not active is announced again.
        RequestReceive();
        break;
      case AAS_STATE_CLOSE_REQUESTED:
        Log(INFO, "Protocol of Socket Set to CLOSE_REQUESTED");
        break;
      case AAS_STATE_CLOSED:
        Log(INFO, "Protocol of Socket Set to CLOSED");
        break;
      default:
        CBrixmondApp::Logf(ERROR, "Error Set State attempted with value - %i", value);
        break;
    }
  } catch (...) {
    Log(ERROR, "Error in - CAAsyncSocket::setState");
    throw;
  }
}

void CAAsyncSocket::registerReceiver(ISocketEvents* receiver) { receivers.push_back(receiver); }

// Removes every entry equal to the pointer, so one call undoes repeated registrations.
void CAAsyncSocket::unregisterReceiver(ISocketEvents* receiver) { receivers.remove(receiver); }

// Calls the receivers in the order they registered. All of them share the same message, sender
// address and port by reference, so a change made by one is seen by the next. If one throws, the
// rest are not called, and the exception goes on to the caller after the log line.
void CAAsyncSocket::NotifyReceive(std::string& message, std::string& senderAddress,
                                  uint32_t& senderPort) {
  try {
    // Walk a snapshot so that a receiver dropping itself (or another) from
    // the list cannot break the walk; entries dropped meanwhile are skipped.
    // A socket has one receiver or two; those fit without an allocation.
    ISocketEvents* few[4];
    std::vector<ISocketEvents*> many;
    ISocketEvents** snapshot = few;
    const size_t size = receivers.size();
    if (size > std::size(few)) {
      many.assign(receivers.begin(), receivers.end());
      snapshot = many.data();
    } else {
      std::copy(receivers.begin(), receivers.end(), few);
    }
    for (size_t i = 0; i < size; ++i) {
      ISocketEvents* receiver = snapshot[i];
      // Counts which occurrence of this receiver the walk has reached and skips it if the live
      // list now holds fewer. With a snapshot of A, B, A, the last step wants two A entries; if B
      // unregistered A, the list holds none and the call is skipped.
      const auto wanted = std::count(snapshot, snapshot + i + 1, receiver);
      if (std::count(receivers.begin(), receivers.end(), receiver) < wanted) continue;
      // Each receiver gets its own copy, so none can change the field.
      std::string socketAddress = address;
      receiver->OnSocketReceive(message, senderAddress, senderPort, socketAddress);
    }
  } catch (...) {
    Log(ERROR, "Error in - CAAsyncSocket::NotifyReceive");
    throw;
  }
}

// Reads once per event and hands the result to NotifyReceive. Failures inside the try, including
// those thrown by receivers, are logged and not rethrown, unlike in the setters.
void CAAsyncSocket::OnReceive(int error) {
  platform::CAsyncSocket::OnReceive(error);
  try {
    // These checks come before ReceiveFrom, so refused data is left unread and can be announced
    // again once state or protocol is set.
    if (error != 0) throw ReceiveFailure{StrPrintf("Socket OnReceive Error - %i", error)};
    if (state != AAS_STATE_ACTIVE)
      throw ReceiveFailure{StrPrintf("OnReceive - Data Returned in State - %i", state)};
    if (!connected && protocol == AAS_PROTOCOL_TCP)
      throw ReceiveFailure{"OnReceive - Data Returned While Not Connected"};
    if (protocol != AAS_PROTOCOL_UDP && protocol != AAS_PROTOCOL_TCP)
      throw ReceiveFailure{"CAAsyncSocket::OnReceive - no Protocol Selected"};

    // One byte short of the buffer, so the terminating zero always fits.
    char buffer[kBufferSize];
    std::string fromAddress;
    unsigned fromPort = 0;
    const int n = ReceiveFrom(buffer, kBufferSize - 1, fromAddress, fromPort, 0);
    if (n == platform::kSocketError) {
      const int err = GetLastError();
      // Having nothing to read is normal for an event-driven socket, so it ends quietly without an
      // error line.
      if (platform::IsWouldBlock(err)) return;
      throw ReceiveFailure{StrPrintf("Socket Error Occurred - %i", err)};
    }
    if (n == 0) throw ReceiveFailure{"CAAsyncSocket::OnReceive - Called For No Message"};
    // Guards the write below: with a 4096-byte buffer n may be at most 4095, the last valid index.
    if (n < 0 || n > kBufferSize - 1)
      throw ReceiveFailure{StrPrintf("Socket Error Occurred - %i", n)};
    buffer[n] = '\0';
    // The text ends at the first zero byte: the five bytes A, B, 0, C, D become "AB".
    std::string message(buffer);

    if (protocol == AAS_PROTOCOL_UDP) {
      uint32_t senderPort = fromPort;
      NotifyReceive(message, fromAddress, senderPort);
    } else {
      // TCP reports the address and port set on this socket, while UDP reports those that came
      // with the datagram. Copies are passed because receivers get references they may change.
      std::string senderAddress = address;
      uint32_t senderPort = port;
      NotifyReceive(message, senderAddress, senderPort);
    }
  } catch (const ReceiveFailure& failure) {
    Log(ERROR, failure.text);
    Log(ERROR, "Error in - CAAsyncSocket::OnReceive");
  } catch (const std::string& text) {
    Log(ERROR, text);
    Log(ERROR, "Error in - CAAsyncSocket::OnReceive");
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so a thrown null gets only the
    // general line.
    if (text) Log(ERROR, text);
    Log(ERROR, "Error in - CAAsyncSocket::OnReceive");
  } catch (const std::exception& e) {
    Log(ERROR, e.what());
    Log(ERROR, "Error in - CAAsyncSocket::OnReceive");
  } catch (...) {
    Log(ERROR, "Error in - CAAsyncSocket::OnReceive");
  }
}

void CAAsyncSocket::OnConnect(int error) {
  platform::CAsyncSocket::OnConnect(error);
  try {
    if (protocol != AAS_PROTOCOL_TCP) {
      Log(ERROR, "CAAsyncSocket::OnConnect Fired for Non-TCP Protocol");
    } else if (error != 0) {
      CBrixmondApp::Logf(ERROR, "TCP Socket Failed to Connect - %i", error);
    } else {
      // Both fields are set before data is asked for, because OnReceive refuses TCP data without
      // them. A failed connect changes neither.
      connected = true;
      state = AAS_STATE_ACTIVE;
      RequestReceive();
      Log(INFO, "TCP Socket Connected Successfully");
    }
  } catch (...) {
    Log(ERROR, "Error in - CAAsyncSocket::OnConnect");
  }
}

void CAAsyncSocket::OnClose(int error) {
  platform::CAsyncSocket::OnClose(error);
  try {
    // An error is only logged; the socket is marked closed either way, and later data is refused.
    if (error != 0) CBrixmondApp::Logf(ERROR, "Socket OnClose Error - %i", error);
    state = AAS_STATE_CLOSED;
    connected = false;
    Log(INFO, "Socket Closed");
  } catch (...) {
    Log(ERROR, "Error in - CAAsyncSocket::OnClose");
  }
}
