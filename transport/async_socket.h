// SPDX-License-Identifier: Apache-2.0
// The system's one socket type: protocol, life-cycle state and registered
// receivers on top of the platform's event-driven socket.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "platform/async_socket.h"

// Implemented by whoever wants a socket's incoming data. The platform's event reaches
// CAAsyncSocket::OnReceive, which checks state and protocol, reads the data and passes it through
// NotifyReceive to each registered receiver.
class ISocketEvents {
 public:
  virtual ~ISocketEvents() = default;
  // The first three arguments are shared with the receivers called after this one; socketAddress
  // is a private copy.
  virtual void OnSocketReceive(std::string& message, std::string& senderAddress,
                               uint32_t& senderPort,
                               std::string& socketAddress) = 0;
};

enum : int32_t {
  AAS_PROTOCOL_NOTINIT = 0,
  AAS_PROTOCOL_UDP = 1,
  AAS_PROTOCOL_TCP = 2,
};

enum : int32_t {
  AAS_STATE_NOTINIT = 0,
  AAS_STATE_ACTIVE = 1,
  AAS_STATE_CLOSE_REQUESTED = 2,
  AAS_STATE_CLOSED = 3,
};

class CAAsyncSocket : public platform::CAsyncSocket {
 public:
  CAAsyncSocket();
  ~CAAsyncSocket() override;

  void setProtocol(int32_t value);
  void setState(int32_t value);
  int32_t getProtocol() const { return protocol; }
  int32_t getState() const { return state; }
  bool isConnected() const { return connected; }
  uint32_t getPort() const { return port; }
  std::string getAddress() const { return address; }
  void setAddress(const std::string& value) { address = value; }
  void setPort(uint32_t value) { port = value; }

  // The pointer is not owned: a receiver must unregister before it is destroyed. Registering twice
  // means two calls per message.
  void registerReceiver(ISocketEvents* receiver);
  void unregisterReceiver(ISocketEvents* receiver);
  void NotifyReceive(std::string& message, std::string& senderAddress,
                     uint32_t& senderPort);

  void OnReceive(int error) override;
  void OnConnect(int error) override;
  void OnClose(int error) override;

  // One read takes at most 4095 bytes, as the last is kept for the terminating zero.
  static constexpr int kBufferSize = 4096;

 private:
  std::list<ISocketEvents*> receivers;
  int32_t protocol = AAS_PROTOCOL_NOTINIT;
  int32_t state = AAS_STATE_NOTINIT;
  // Set by OnConnect and cleared by OnClose; it is checked only for TCP data.
  bool connected = false;
  std::string address;
  uint32_t port = 0;
};
