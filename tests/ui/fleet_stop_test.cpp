// SPDX-License-Identifier: Apache-2.0
// The desktop's fleet upgrade stopped while it runs, as the command line's
// first signal stops it: the controller in its load ends after the batch in
// flight, the one waiting never gets a boot request, the audit trail and the
// fleet memory keep what happened. On the virtual clock.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <nlohmann/json.hpp>

#include "controller/controller.h"
#include "network/fully_functional_nw.h"
#include "platform/event_loop.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "tests/testkit/testkit.h"
#include "ui/fleet_upgrade.h"

namespace {

TEST(FleetStop, EndsEachUpgradeAtItsNextSafePoint) {
  testkit::LoopFixture fx;
  sim::Simulator simulator;
  std::string error;
  ASSERT_TRUE(simulator.Start(&error)) << error;
  std::vector<sim::EmulatedController*> c;
  for (int n = 1; n <= 2; ++n) {
    sim::ControllerConfig config;
    config.serialNumber = std::to_string(100000 + n);
    c.push_back(simulator.AddEthernet("127.0.0." + std::to_string(10 + n), config));
    ASSERT_NE(c.back(), nullptr);
    // Each reply takes 40 ms, four of the 10 ms steps below, so the stop can be placed in the
    // middle of the first load.
    c.back()->faults.replyDelayMs = 40;
  }
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  QTemporaryDir dir;
  const std::string file = dir.filePath("app.hex").toStdString();
  std::ofstream(file) << testkit::HexImage(400);
  const std::string audit = dir.filePath("audit.jsonl").toStdString();
  const std::string memory = dir.filePath("fleet.json").toStdString();
  {
    // The inner scope destroys the fleet and then the network before the controllers, the audit
    // trail and the memory file are examined.
    CFullyFunctionalNW network;
    network.RefreshControllerList();
    fx.loop().RunFor(1000);
    ui::FleetUpgrade fleet(network, {"100001", "100002"}, audit, memory);
    ui::FleetSettings settings;
    settings.file = file;
    // With one upgrade at a time the second controller is still waiting when the stop comes.
    settings.policy.maxParallel = 1;
    ASSERT_TRUE(fleet.MakePlan(settings, error)) << error;
    fleet.Start({});
    while (c[0]->dataBatches() <= 2) fx.loop().RunFor(10);
    // At least three data batches have arrived by now, so the application is already erased and
    // the load is under way. Stopping here must leave the controller in its boot loader, with
    // fewer than ten batches received.
    fleet.Stop();
    // Gives up after 6000 steps of 10 ms, one minute on the virtual clock, instead of hanging if
    // the fleet never ends.
    for (int i = 0; i < 6000 && !fleet.done(); ++i) fx.loop().RunFor(10);
    ASSERT_TRUE(fleet.done());
    const auto& outcomes = fleet.rollout()->outcomes();
    EXPECT_EQ(outcomes[0].result, RolloutResult::kFailed);
    EXPECT_EQ(outcomes[0].reason, "the upgrade was interrupted");
    EXPECT_EQ(outcomes[0].controllerState, "boot-loader-app-erased");
    EXPECT_EQ(outcomes[1].result, RolloutResult::kNotStarted);
    EXPECT_NE(fleet.Summary().find("Stopped: each upgrade ended at its next safe point"),
              std::string::npos)
        << fleet.Summary();
  }
  EXPECT_TRUE(c[0]->inBootLoader());
  EXPECT_LT(c[0]->dataBatches(), 10u);
  // No boot request reached the waiting controller, which fits its "not started" result.
  EXPECT_EQ(c[1]->CountMessages("DV100002,0"), 0);
  std::ifstream trail(audit);
  std::string line;
  int lines = 0;
  while (std::getline(trail, line)) ++lines;
  // Two controllers were planned but one line is expected, as the second was never touched.
  EXPECT_EQ(lines, 1);
  std::ifstream in(memory);
  const nlohmann::json m = nlohmann::json::parse(in);
  EXPECT_EQ(m["controllers"]["100001"]["outcome"], "failed");
  EXPECT_EQ(m["controllers"]["100001"]["controller_state"], "boot-loader-app-erased");
  EXPECT_EQ(m["controllers"]["100001"]["model"], "VNT-C400");
  platform::SetLocalIPv4Addresses({});
}

}  // namespace
