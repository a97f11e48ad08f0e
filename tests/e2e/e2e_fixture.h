// SPDX-License-Identifier: Apache-2.0
// The host's own records and network against the controller simulator, all
// on one virtual-clock loop: real UDP/TCP sockets on 127.0.0.x and real
// pseudo-terminals mapped to COM names.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "tests/testkit/testkit.h"

namespace e2e {

constexpr const char* kHostAddress = "127.0.0.1";

inline uint32_t Ip(const std::string& dotted) { return inet_addr(dotted.c_str()); }

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(simulator_.Start(&error)) << error;
  }
  void TearDown() override {
    // Serial records leave their port to whoever lists them.
    for (auto& record : records_)
      if (record->getControllerType() == CMS_COMMSTYPE_SERIAL) record->DisconnectFromController();
    records_.clear();
    platform::ResetComMap();
  }

  platform::PollLoop& loop() { return fx_.loop(); }

  sim::EmulatedController& Ethernet(const std::string& address, sim::ControllerConfig config = {}) {
    std::string error;
    sim::EmulatedController* c = simulator_.AddEthernet(address, std::move(config), &error);
    if (!c) throw std::runtime_error(error);  // gtest reports it as the test's failure
    return *c;
  }
  sim::EmulatedController& Serial(sim::ControllerConfig config = {}) {
    std::string error;
    sim::EmulatedController* c = simulator_.AddSerial(std::move(config), &error);
    if (!c) throw std::runtime_error(error);  // gtest reports it as the test's failure
    return *c;
  }

  // A record built from the controller's own discovery answer, the way the
  // network lists an Ethernet controller.
  CController& EthernetRecord(const sim::EmulatedController& c, const char* protocol = "UDP") {
    auto record = std::make_unique<CController>();
    record->initialise(c.DiscoveryReply());
    record->setControllerType(CMS_COMMSTYPE_ETHERNET);
    record->setHostAddress(kHostAddress);
    record->setProtocol(protocol);
    records_.push_back(std::move(record));
    return *records_.back();
  }
  // A listed serial controller on COM3, mapped to the controller's pty.
  CController& SerialRecord(const sim::EmulatedController& c) {
    platform::SetComMap({{3, c.slavePath()}});
    auto record = std::make_unique<CController>();
    const int handle = platform::OpenComPort("COM3");
    EXPECT_NE(handle, platform::kInvalidHandle);
    record->setSerialHandle(handle);
    record->setCommsPort("COM3");
    record->setSerialNumber(c.serialNumber());
    record->setControllerType(CMS_COMMSTYPE_SERIAL);
    record->setControllerState(4);
    records_.push_back(std::move(record));
    return *records_.back();
  }
  CController& Record(sim::Channel channel, const sim::EmulatedController& c) {
    switch (channel) {
      case sim::Channel::kUdp:
        return EthernetRecord(c, "UDP");
      case sim::Channel::kTcp:
        return EthernetRecord(c, "TCP");
      case sim::Channel::kSerial:
        break;
    }
    return SerialRecord(c);
  }

  // Requests a command and runs the loop until the record has left the
  // send state; false when the request was refused.
  bool Command(CController& record, const std::string& command, uint32_t timeout = 2000,
               int32_t retries = 2) {
    int32_t state = -1;
    if (!record.RequestSendCommand(state, command, timeout, retries)) return false;
    const uint32_t limit = timeout * static_cast<uint32_t>(retries + 2) + 1000;
    EXPECT_TRUE(loop().RunUntil(
        [&] { return record.getMainState() != MSM_MAINSTATE_SEND_CMD_DATA; }, limit))
        << command;
    return true;
  }

  testkit::LoopFixture fx_;
  sim::Simulator simulator_;
  std::vector<std::unique_ptr<CController>> records_;
};

}  // namespace e2e
