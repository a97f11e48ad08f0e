// The front end in-process against the simulator, on the virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "cli/runner.h"
#include "platform/local_addresses.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"
#include "tests/testkit/testkit.h"

namespace {

sim::ControllerConfig Config(const std::string& serial) {
  sim::ControllerConfig c;
  c.serialNumber = serial;
  return c;
}

struct Result {
  int code;
  std::string out, err;
};

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    eth1_ = sim_.AddEthernet("127.0.0.11", Config("100001"));
    eth2_ = sim_.AddEthernet("127.0.0.12", Config("100002"));
    serial_ = sim_.AddSerial(Config("200001"));
    ASSERT_TRUE(eth1_ && eth2_ && serial_);
  }
  void TearDown() override {
    platform::SetLocalIPv4Addresses({});
    platform::ResetComMap();
  }

  Result Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--local-address",  "127.0.0.1",
                                    "--serial-port",    "COM3=" + serial_->slavePath(),
                                    "--discovery-wait", "1000"};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out, err;
    int code = cli::RunCli(all, out, err);
    return {code, out.str(), err.str()};
  }

  std::string WriteFile(const std::string& text) {
    char path[] = "/tmp/brixmond-cli-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    files_.push_back(path);
    return path;
  }
  ~CliE2E() override {
    for (const auto& f : files_) unlink(f.c_str());
  }

  testkit::LoopFixture fx_;
  sim::Simulator sim_;
  sim::EmulatedController *eth1_ = nullptr, *eth2_ = nullptr, *serial_ = nullptr;
  std::vector<std::string> files_;
};

// 16 program words at word address 0, then the end record.
const char* kImage =
    ":10000000010203000405060007080900AABBCC0092\n"
    ":10001000111213001415160017181900DDEEFF0059\n"
    ":00000001FF\n";

TEST_F(CliE2E, DiscoverListsEveryControllerInBothForms) {
  Result human = Run({"discover"});
  EXPECT_EQ(human.code, 0);
  EXPECT_NE(human.out.find("100001"), std::string::npos);
  EXPECT_NE(human.out.find("127.0.0.12"), std::string::npos);
  EXPECT_NE(human.out.find("COM3"), std::string::npos);

  Result json = Run({"--json", "discover"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_NE(json.out.find("\"serial\": \"100002\", \"model\": \"VNT-C400\", \"type\": "
                          "\"ethernet\", \"address\": \"127.0.0.12\", \"protocol\": \"UDP\", "
                          "\"port\": \"\", \"detail\": \"FW-1.2.3\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"serial\": \"200001\""), std::string::npos);
  EXPECT_NE(json.out.find("\"type\": \"serial\", \"address\": \"\""), std::string::npos);
}

TEST_F(CliE2E, SendOverEachChannel) {
  const std::vector<std::vector<std::string>> cases = {
      {"--json", "send", "100001", "VER", "--protocol", "udp"},
      {"--json", "send", "100002", "VER", "--protocol", "tcp"},
      {"--json", "send", "200001", "VER"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"state\": \"Command Message State Received\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"reply\": \"VER FW-1.2.3\\r\\n>\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"error\": false"), std::string::npos);
  }
}

TEST_F(CliE2E, SendOutcomesAndExitCodes) {
  Result bad = Run({"--json", "send", "100001", "NOSUCH"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("\"error\": true"), std::string::npos) << bad.out;

  Result noWait = Run({"--json", "send", "100001", "VER", "--timeout", "0"});
  EXPECT_EQ(noWait.code, 0);
  EXPECT_NE(noWait.out.find("\"state\": \"Command Message State Sent\", \"error\": false"),
            std::string::npos)
      << noWait.out;
  EXPECT_NE(noWait.out.find("\"reply\": \"\""), std::string::npos);

  eth2_->faults.dropFirst = 2;  // both sendings go unanswered
  Result silent = Run({"send", "100002", "VER", "--retries", "1", "--timeout", "500"});
  EXPECT_EQ(silent.code, 1);
  EXPECT_EQ(eth2_->CountMessages("VER"), 2);

  Result missing = Run({"--json", "send", "999999", "VER"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.out,
            "{\"error\": \"no controller with serial 999999 answered within 1000 ms on "
            "127.0.0.1\"}\n");

  Result usage = Run({"send", "100001"});
  EXPECT_EQ(usage.code, 2);
}

TEST_F(CliE2E, UpgradeTwoControllersAtOnce) {
  std::string file = WriteFile(kImage);
  Result r = Run({"--json", "upgrade", file, "100001", "200001"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("{\"serial\": \"100001\", \"result\": \"success\", \"bytes\": " +
                       std::to_string(std::string(kImage).size())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"serial\": \"200001\", \"result\": \"success\""), std::string::npos);
  EXPECT_NE(r.out.find("\"checksum\": " + std::to_string(eth1_->checksum()) + "}"),
            std::string::npos);
  EXPECT_NE(eth1_->checksum(), 0u);
  EXPECT_EQ(eth1_->checksum(), serial_->checksum());
}

TEST_F(CliE2E, FailedUpgradeAndMissingControllerDoNothing) {
  std::string file = WriteFile(kImage);
  eth1_->faults.wrongChecksum = true;
  Result failed = Run({"upgrade", file, "100001"});
  EXPECT_EQ(failed.code, 1) << failed.out;
  EXPECT_NE(failed.out.find("failed"), std::string::npos);

  Result missing = Run({"upgrade", file, "100002", "424242"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(eth2_->CountMessages("DE"), 0);
  EXPECT_FALSE(eth2_->inBootLoader());
}

TEST_F(CliE2E, UnopenableSerialPortIsNamedWithItsReason) {
  std::ostringstream out, err;
  int code = cli::RunCli({"--local-address", "127.0.0.1", "--serial-port", "COM4=/nonexistent/tty",
                          "--discovery-wait", "200", "discover"},
                         out, err);
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.str().find("cannot open /nonexistent/tty: No such file or directory"),
            std::string::npos)
      << err.str();
}

TEST_F(CliE2E, SetIpFixedAndDhcp) {
  Result fixed = Run({"--json", "set-ip", "100001", "--ip", "127.0.0.31", "--mask", "255.0.0.0",
                      "--gateway", "127.0.0.1"});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  EXPECT_EQ(fixed.out, "{\"serial\": \"100001\", \"result\": \"success\"}\n");
  EXPECT_EQ(eth1_->address(), "127.0.0.31");

  Result dhcp = Run({"set-ip", "100002", "--dhcp"});
  EXPECT_EQ(dhcp.code, 0) << dhcp.out << dhcp.err;
  EXPECT_TRUE(eth2_->settings().dhcp);

  Result serial = Run({"set-ip", "200001", "--dhcp"});
  EXPECT_EQ(serial.code, 1);
}

TEST_F(CliE2E, CheckFirmware) {
  Result good = Run({"--json", "check-firmware", WriteFile(kImage)});
  EXPECT_EQ(good.code, 0) << good.out;
  EXPECT_NE(good.out.find("\"lines\": 3, \"image_lines\": 2, \"skipped_lines\": 1"),
            std::string::npos)
      << good.out;
  EXPECT_NE(good.out.find("\"range_high\": 2031614"), std::string::npos) << good.out;

  const char* fatal[] = {
      ":10000000010203000405060007080900AABBCC0093\n",  // bad sum
      "10000000010203000405060007080900AABBCC0092\n",   // no colon
      ":0400020001020300F4\n",                          // address not div 4
      ":00000001FF\n",                                  // nothing to load
  };
  for (const char* text : fatal) {
    Result r = Run({"check-firmware", WriteFile(text)});
    EXPECT_EQ(r.code, 1) << text << r.out;
  }
  Result missing = Run({"--json", "check-firmware", "/nonexistent/fw.hex"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out.rfind("{\"error\": ", 0), 0u) << missing.out;
}

// A failed or refused upgrade or IP change says why: after the result on
// stderr, and as "reason" in JSON beside the keys scripts already read.
TEST_F(CliE2E, FailuresSayWhy) {
  const std::string good = WriteFile(kImage);
  const std::string cut = WriteFile(":10000000010203000405060007080900AABBCC0092\n");
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> fault;
    std::vector<std::string> args;
    const char* serial;
    const char* human;  // the result on stdout
    const char* reason;
  };
  const Case cases[] = {
      {"erase error",
       [](sim::Faults& f) { f.eraseError = true; },
       {"upgrade", good, "100001"},
       "100001",
       "failed",
       "the boot loader answered 'DEERR Erase Failed'"},
      {"wrong checksum",
       [](sim::Faults& f) { f.wrongChecksum = true; },
       {"upgrade", good, "100001"},
       "100001",
       "failed",
       "checksum mismatch: calculated "},
      {"file cut short",
       {},
       {"upgrade", cut, "100001"},
       "100001",
       "refused",
       "firmware file: the last record is not the end-of-file record (type 01): it may be "
       "truncated"},
      {"serial controller",
       {},
       {"set-ip", "200001", "--dhcp"},
       "200001",
       "IP change refused",
       "the controller is not on Ethernet"},
      {"error answers",
       [](sim::Faults& f) { f.errorReplies = true; },
       {"set-ip", "100001", "--ip", "127.0.0.31", "--mask", "255.0.0.0"},
       "100001",
       "IP change failed",
       "the controller answered 'EP100001,127,0,0,31ERR'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool json : {false, true}) {
      eth1_->faults = {};
      if (k.fault) k.fault(eth1_->faults);
      std::vector<std::string> args = k.args;
      if (json) args.insert(args.begin(), "--json");
      Result r = Run(args);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      if (json) {
        EXPECT_NE(
            r.out.find("\"serial\": \"" + std::string(k.serial) + "\", \"result\": \"failed\""),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\"reason\": \"" + std::string(k.reason)), std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.out.find(k.human), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(k.reason), std::string::npos) << "the reason goes to stderr";
        EXPECT_NE(r.err.find(std::string(k.serial) + ": " + k.reason), std::string::npos) << r.err;
      }
    }
  }
}

}  // namespace
