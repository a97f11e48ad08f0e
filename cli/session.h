// SPDX-License-Identifier: Apache-2.0
// One run against the controller network: bring-up, discovery and waiting
// on the event loop until something holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/discovery_rounds.h"
#include "network/fully_functional_nw.h"

namespace cli {

class Session {
 public:
  // Brings the network up and starts a refresh. Throws NetworkError when
  // the socket layer cannot start.
  Session();

  CFullyFunctionalNW& network() { return *network_; }
  const CFullyFunctionalNW& network() const { return *network_; }

  // Runs the loop until pred() holds or ms of the loop's clock have passed.
  // pred may be empty: then it runs the whole time. Returns pred().
  bool RunUntil(const std::function<bool()>& pred, uint32_t ms);
  // Runs the loop until pred() holds, however long that takes; check is
  // called after every turn of the loop (progress output).
  void RunWhile(const std::function<bool()>& busy, const std::function<void()>& check);

  // Waits for discovery, asking again while the system drops replies
  // (network/discovery_rounds.h); done ends it early. The result is kept.
  const DiscoveryRounds& WaitForDiscovery(uint32_t roundMs, const std::function<bool()>& done = {});
  const DiscoveryRounds& lastDiscovery() const { return rounds_; }

  // Index of the first listed controller with that serial, or -1.
  int32_t IndexOf(const std::string& serial);
  // The same for many serials, in one walk of the list.
  std::vector<int32_t> IndexesOf(const std::vector<std::string>& serials);

 private:
  std::unique_ptr<CFullyFunctionalNW> network_;
  DiscoveryRounds rounds_;
};

// True the first time and then once every everyMs of the loop's clock: how
// often a fleet's whole list is read while the loop serves its replies. A
// turn serves a few dozen replies; reading a thousand records after each
// turn cost more than serving them.
inline constexpr uint32_t kFleetPollMs = 10;
class Pace {
 public:
  explicit Pace(uint32_t everyMs) : everyMs_(everyMs) {}
  bool Due();

 private:
  uint32_t everyMs_;
  bool started_ = false;
  uint32_t last_ = 0;
};

// Local addresses discovery uses, as text for messages ("127.0.0.1, ...").
std::string DiscoveryAddressesText();

}  // namespace cli
