// SPDX-License-Identifier: Apache-2.0
// The data phase end to end against an emulated boot loader on a pty: its
// checksum, written apart from ours, must agree with what we sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/controller.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "tests/controller/hex_lines.h"
#include "tests/testkit/testkit.h"

using hexlines::DataRun;
using hexlines::Extension;
using hexlines::Join;
using hexlines::kEndOfFile;
using hexlines::TempFile;

namespace {

class SimRecord : public CController {
 public:
  using CController::firmwareImage;
  using CController::mainState;
  using CController::upgradeInProgress;
};

class LoadSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    sim::ControllerConfig config;
    config.bootText = "BOOT_ZEL V003";  // words 0 to 0x557FE
    controller = simulator.AddSerial(config, &error);
    ASSERT_NE(controller, nullptr) << error;
    controller->EnterBootLoader();
    controller->Handle(sim::Channel::kSerial, "DE", 0);  // as the erase step before the load
    platform::SetComMap({{4, controller->slavePath()}});
    handle = platform::OpenComPort("COM4");
    ASSERT_NE(handle, platform::kInvalidHandle);
    record.setControllerType(CMS_COMMSTYPE_SERIAL);
    record.setCommsPort("COM4");
    record.setSerialHandle(handle);
    record.setSerialNumber(controller->serialNumber());
    record.setControllerState(4);  // poll the port for replies
  }
  void TearDown() override {
    record.setControllerState(0);
    if (handle != platform::kInvalidHandle) platform::CloseComPort(handle);
    platform::ResetComMap();
  }

  // Starts the data phase as the load step does and runs it to its end.
  void Load(const std::string& fileName) {
    record.setFirmwareFileName(fileName);
    record.upgradeInProgress = true;
    // Set before the request goes out, so that the answer to "VR" is handled as the start of the
    // load.
    record.mainState = MSM_MAINSTATE_LOAD_APP_REQ;
    ASSERT_TRUE(record.SendControllerDataMessage("VR\r\n", 500, 2, false));
    // Boot mode is where a good load ends and idle is where a failed upgrade ends. The 60000 ms
    // limit stops a load that reaches neither.
    fixture.loop().RunUntil(
        [&] {
          return record.mainState == MSM_MAINSTATE_BOOT_MODE ||
                 record.mainState == MSM_MAINSTATE_IDLE;
        },
        60000);
  }

  // Declared first and so destroyed last: the record and the simulator are gone before the loop
  // they run on.
  testkit::LoopFixture fixture;
  sim::Simulator simulator;
  // Points into the simulator, which owns the controller; not to be deleted here.
  sim::EmulatedController* controller = nullptr;
  int handle = platform::kInvalidHandle;
  SimRecord record;
};

// Image across two 64 KiB pages, with data beyond the boot loader's range
// that must neither be sent nor summed.
std::string Firmware() {
  std::vector<std::string> lines;
  // 40 lines of 16 bytes are 0x280 bytes, so this run from 0xFD80 fills the first page exactly up
  // to 0xFFFF and the offset never wraps.
  for (int i = 0; i < 40; ++i)
    lines.push_back(DataRun(static_cast<uint16_t>(0xFD80 + i * 16), 16, static_cast<uint8_t>(i)));
  lines.push_back(Extension(0x00, 0x01));
  for (int i = 0; i < 40; ++i)
    lines.push_back(DataRun(static_cast<uint16_t>(i * 16), 16, static_cast<uint8_t>(0x80 + i)));
  lines.push_back(Extension(0x00, 0x0B));  // word 0x58000 and up: outside
  for (int i = 0; i < 3; ++i) lines.push_back(DataRun(static_cast<uint16_t>(i * 16), 16));
  lines.push_back(kEndOfFile);
  return Join(lines, "\r\n");
}

TEST_F(LoadSimTest, BootLoaderAgreesWithOurChecksum) {
  TempFile file("sim.hex", Firmware());
  FirmwareFileSummary summary;
  record.SetAddressRange(0, controller->rangeHigh());  // as the version answer will
  ASSERT_TRUE(CheckFirmwareFile(file.path(), record.getAddressRangeLow(),
                                record.getAddressRangeHigh(), summary))
      << summary.error;
  Load(file.path());
  ASSERT_EQ(record.mainState, MSM_MAINSTATE_BOOT_MODE);
  EXPECT_TRUE(fixture.LogHas("Successful Check Sum Match"));
  EXPECT_EQ(record.getModel(), "BOOT_ZEL V003");
  EXPECT_EQ(record.getAddressRangeHigh(), controller->rangeHigh());
  EXPECT_EQ(record.getChecksum(), controller->checksum());
  EXPECT_EQ(record.getChecksum(), summary.checksum);
  EXPECT_EQ(controller->image().size(), 80u * 16u);
  EXPECT_EQ(controller->image().at(0xFD90), 0x01);
  EXPECT_EQ(controller->image().at(0x10000), 0x80);
  EXPECT_EQ(record.getBytesTransferred(), file.size());
  EXPECT_EQ(record.firmwareImage, nullptr);
}

TEST_F(LoadSimTest, WrongChecksumIsAskedForThreeTimesThenTheUpgradeFails) {
  TempFile file("sim.hex", Firmware());
  controller->faults.wrongChecksum = true;
  Load(file.path());
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
  EXPECT_EQ(controller->CountMessages("DK0"), 3);
  EXPECT_TRUE(fixture.LogHas("Retries Exhausted in Request Checksum State"));
  EXPECT_TRUE(fixture.LogHas("Firmware Upgrade Failed"));
  EXPECT_FALSE(record.upgradeInProgress);
}

TEST_F(LoadSimTest, SilentDataPhaseSendsTheFirstBatchFourTimes) {
  TempFile file("sim.hex", Firmware());
  controller->faults.silentDataPhase = true;
  Load(file.path());
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
  const auto texts = controller->MessageTexts();
  ASSERT_EQ(texts.size(), 6u);  // "DE", "VR" and the first batch four times
  for (size_t i = 3; i < texts.size(); ++i) EXPECT_EQ(texts[i], texts[2]);
  EXPECT_TRUE(fixture.LogHas("Timeout in Load App Data State"));
  EXPECT_EQ(record.firmwareImage, nullptr);
}

}  // namespace
