// SPDX-License-Identifier: Apache-2.0
// The network the application makes, against the simulator: one control
// socket on 127.0.0.1 and only the COM ports mapped to simulated
// controllers' pseudo-terminals.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

#include <map>
#include <memory>
#include <string>

#include "network/fully_functional_nw.h"
#include "platform/local_addresses.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {

class NetworkTest : public HostTest {
 protected:
  void SetUp() override {
    if (!platform::OnlyLoopbackUp()) GTEST_SKIP() << "broadcasts only in a loopback-only namespace";
    HostTest::SetUp();
    platform::SetLocalIPv4Addresses({kHostAddress});
    platform::SetComMap({});
  }
  void TearDown() override {
    nw_.reset();
    platform::SetLocalIPv4Addresses({});
    HostTest::TearDown();
  }

  // A serial controller on the given COM number.
  sim::EmulatedController& SerialOn(int com, sim::ControllerConfig config = {}) {
    sim::EmulatedController& c = Serial(std::move(config));
    comMap_[com] = c.slavePath();
    platform::SetComMap(comMap_);
    return c;
  }

  // Makes the network and lets its first refresh list `count` controllers.
  CFullyFunctionalNW& Network(int32_t count) {
    nw_ = std::make_unique<CFullyFunctionalNW>();
    EXPECT_TRUE(nw_->RefreshControllerList());
    EXPECT_TRUE(loop().RunUntil([&] { return nw_->getControllerCount() == count; }, 6000))
        << nw_->getControllerCount() << " listed";
    return *nw_;
  }

  // Index of the listed controller with that serial number, -1 for none.
  int32_t IndexOf(const std::string& serialNumber) {
    for (int32_t i = 0; i < nw_->getControllerCount(); ++i)
      if (nw_->getSerialNumber(i) == serialNumber) return i;
    return -1;
  }
  CController& RecordOf(const sim::EmulatedController& c) {
    CController* record = nw_->FindFromSerial(c.serialNumber());
    if (!record) throw std::runtime_error("not listed: " + c.serialNumber());
    return *record;
  }

  // Sends a command by index and waits for its outcome; the final message
  // state, reply and error flag.
  struct Outcome {
    int32_t state = -1;
    std::string reply;
    bool inError = false;
  };
  Outcome IndexedCommand(int32_t index, const std::string& command) {
    Outcome out;
    int32_t sent = -1;
    if (!nw_->RequestSendCommand(index, sent, command, 2000, 2)) return out;
    EXPECT_TRUE(loop().RunUntil(
        [&] {
          nw_->RequestReceivedMessage(index, out.state, out.reply, out.inError);
          return out.state == CMD_MSGSTATE_RECEIVED || out.state == CMD_MSGSTATE_TIMED_OUT;
        },
        10000));
    return out;
  }

  std::map<int, std::string> comMap_;
  std::unique_ptr<CFullyFunctionalNW> nw_;
};

}  // namespace e2e
