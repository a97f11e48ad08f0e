// SPDX-License-Identifier: Apache-2.0
// A serial controller whose line runs at a baud rate: its input counts once
// the line could have carried it, its output trickles out at the same pace.
#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "tests/sim/sim_fixture.h"

namespace {

// 10 bit times a byte: 1 ms a byte at 10000 baud.
constexpr unsigned kBaud = 10000;

class PacedSerial : public ::testing::Test {
 protected:
  PacedSerial() : simulator_(Paced()) {
    std::string error;
    controller_ = simulator_.AddSerial({}, &error);
    EXPECT_NE(controller_, nullptr) << error;
    EXPECT_TRUE(simulator_.Start(&error)) << error;
  }
  static sim::Simulator::Options Paced() {
    sim::Simulator::Options options;
    options.serialBaud = kBaud;
    return options;
  }
  platform::PollLoop& loop() { return fixture_.loop(); }

  testkit::LoopFixture fixture_;
  sim::Simulator simulator_;
  sim::EmulatedController* controller_ = nullptr;
};

TEST_F(PacedSerial, ExchangeTakesTheLineTimeOfBothDirections) {
  ASSERT_NE(controller_, nullptr);
  simtest::SerialLink link(controller_->slavePath());
  const uint64_t start = loop().NowMs();
  ASSERT_TRUE(link.Send("VER\r\n"));
  // Five bytes in: the command is not there before 5 ms.
  loop().RunFor(4);
  EXPECT_TRUE(controller_->messages().empty());
  const auto answer = link.Await(loop(), 1000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "VER FW-1.2.3\r\n>");
  const uint64_t took = loop().NowMs() - start;
  const uint64_t lineMs = 5 + answer->size();
  EXPECT_GE(took, lineMs);
  EXPECT_LE(took, lineMs + 3);  // ms timers round each direction up
}

TEST_F(PacedSerial, OutputArrivesInPiecesAndInOrder) {
  ASSERT_NE(controller_, nullptr);
  simtest::SerialLink link(controller_->slavePath());
  ASSERT_TRUE(link.Send("VER\r\nSTATUS\r\n"));
  // Part of the first answer is on the line before all of it is.
  loop().RunFor(5 + 4);
  EXPECT_EQ(controller_->messages().size(), 1u);
  EXPECT_EQ(link.Await(loop(), 0), std::nullopt);
  EXPECT_EQ(link.Await(loop(), 1000).value_or(""), "VER FW-1.2.3\r\n>");
  EXPECT_EQ(link.Await(loop(), 1000).value_or(""), "STATUS RUN\r\n>");
}

}  // namespace
