// SPDX-License-Identifier: Apache-2.0
// The wave engine: runs a rollout plan on the controller network, on the
// event loop, without a thread. At most maxParallel controllers are in
// their upgrade sequence at once, the canary wave completes before any
// other starts, and once the failures cross the policy's limit no further
// controller gets a boot request while those already running finish. Each
// upgraded Ethernet controller is looked up again by a discovery broadcast
// and its reported version compared with the manifest's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "controller/firmware_manifest.h"
#include "controller/intel_hex.h"
#include "fleet/rollout_plan.h"
#include "support/timer.h"

class CFullyFunctionalNW;

enum class RolloutResult {
  kPending,
  kRunning,
  kVerifying,
  kSuccess,
  kFailed,
  kSkipped,
  kNotStarted
};
// "pending" (also running and verifying), "success", "failed", "skipped",
// "not-started": the words of results and state files.
const char* RolloutResultName(RolloutResult result);

struct RolloutOutcome {
  std::string serial;
  RolloutAction action = RolloutAction::kUpgrade;
  RolloutResult result = RolloutResult::kPending;
  std::string reason;
  std::string versionBefore, versionAfter;
  std::string started, finished;  // ISO 8601 UTC, empty when not
  uint64_t bytes = 0;
  uint32_t checksum = 0;
  bool refused = false;                     // the controller did not take the request
  std::string controllerState = "running";  // where it was left (see ConditionCode)
  ControllerCondition condition = ControllerCondition::kRunning;  // the same
  int64_t linesSkipped = 0, bytesSkipped = 0;
  uint64_t dataBytesSent = 0, fileDataBytes = 0;  // data bytes loaded, of those in the file
  std::string addressChange;  // the controller answered from a new address meanwhile
  bool Finished() const {
    return result != RolloutResult::kPending && result != RolloutResult::kRunning &&
           result != RolloutResult::kVerifying;
  }
};

class CRollout : public CTimer {
 public:
  static constexpr uint32_t kPollMs = 100;
  // Looking a controller up again: one broadcast per try.
  static constexpr uint32_t kVerifyTryMs = 2000;
  static constexpr int kVerifyTries = 3;

  // manifest may be empty: then nothing is compared after the upgrade.
  CRollout(CFullyFunctionalNW& network, RolloutPlan plan, RolloutPolicy policy,
           std::string firmwareFile, std::optional<FirmwareManifest> manifest);
  ~CRollout() override;
  CRollout(const CRollout&) = delete;
  CRollout& operator=(const CRollout&) = delete;

  // Called whenever a controller starts or ends, with its position in
  // outcomes() (the plan's order).
  // Refuse, before the erase, a file with data outside a boot loader's range.
  void setStrictRange(bool strict) { strictRange_ = strict; }
  // The file's image, read once, for every controller; null: each reads it.
  void setFirmwareImage(std::shared_ptr<const FirmwareImage> image) { image_ = std::move(image); }
  void setOnChange(std::function<void(size_t)> onChange) { onChange_ = std::move(onChange); }

  // Starts the first controllers. Skipped and refused ones end at once.
  void Start();
  // One look at the running controllers; runs on its own timer too, the
  // front end may call it after every turn of the loop.
  void Poll();
  bool done() const;
  bool halted() const { return halt_.why != RolloutHalt::Why::kNone; }
  // Why it halted; the controllers it did not start have no reason of
  // their own (their outcome's reason is empty): this is theirs.
  const RolloutHalt& halt() const { return halt_; }
  // Ends the rollout at each controller's next safe point: no further
  // boot request, the unstarted end as not started, each running upgrade
  // is asked to stop (one past its checksum completes).
  void Stop();
  bool stopped() const { return stopped_; }
  // No further boot request (a record could not be written); the running
  // finish as they would.
  void Hold();
  const RolloutPlan& plan() const { return plan_; }
  const std::vector<RolloutOutcome>& outcomes() const { return outcomes_; }
  // Network index of a planned controller, -1 when none.
  int32_t networkIndex(size_t i) const { return indexes_[i]; }
  size_t Count(RolloutResult result) const;

  void ProcessTimer(uint32_t id, uint32_t time) override;

 private:
  void StartNext();
  bool StartOne(size_t i);
  void CheckRunning(size_t i);
  void CheckVerifying(size_t i);
  void Finish(size_t i, RolloutResult result, const std::string& reason);
  void Halt(const RolloutHalt& halt);
  void EndUnstarted();
  void Notify(size_t i);

  CFullyFunctionalNW& nw_;
  RolloutPlan plan_;
  RolloutPolicy policy_;
  std::string file_;
  std::optional<FirmwareManifest> manifest_;
  std::vector<RolloutOutcome> outcomes_;
  std::vector<int32_t> indexes_;
  std::vector<size_t> order_;  // upgrades in start order
  size_t nextToStart_ = 0;
  size_t canaryLeft_ = 0;
  struct Verify {
    uint32_t answersAtRequest = 0;
    uint32_t deadlineMs = 0;
    int triesLeft = 0;
  };
  std::vector<Verify> verify_;
  bool started_ = false;
  bool strictRange_ = false;
  std::shared_ptr<const FirmwareImage> image_;
  RolloutHalt halt_;
  bool stopped_ = false;
  bool polling_ = false;
  uint32_t pollTimerId_ = 0;
  std::function<void(size_t)> onChange_;
};
