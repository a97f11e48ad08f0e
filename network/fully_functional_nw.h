// SPDX-License-Identifier: Apache-2.0
// The network the application makes: the controller network plus a poll
// that answers records asking to be found again, and the indexed operations
// of the upgrade, IP change and status panel.
#pragma once

#include <cstdint>
#include <string>

#include "network/controller_nw.h"

class CFullyFunctionalNW : public CControllerNW {
 public:
  static constexpr uint32_t kRefreshPollInterval = 200;  // ms
  // Poll broadcasts are this many ticks apart at least: every controller
  // answers each one, so records flagged in turn during a fleet's upgrade
  // must not each cost one. A request waits at most this long (within the
  // 3000 ms its record gives the refresh).
  static constexpr uint32_t kRefreshPollSpacingTicks = 5;

  // Throws NetworkError when the socket layer cannot be started.
  CFullyFunctionalNW();
  ~CFullyFunctionalNW() override;

  void ProcessTimer(uint32_t id, uint32_t time) override;

  // Sequences. False for an index out of range; a failure inside is logged
  // and rethrown.
  bool RequestBootMode(int32_t index);
  bool RequestEraseApp(int32_t index);
  bool RequestLoadApp(int32_t index);
  bool RequestAppValid(int32_t index);
  bool RequestRunApp(int32_t index);
  bool RequestUpgradeFirmware(int32_t index);
  bool RequestIPDynamicCommand(int32_t index);
  bool RequestIPFixedCommand(int32_t index, const std::string& address, const std::string& mask,
                             const std::string& gateway);

  // Values. Never throw; results untouched for an index out of range.
  bool getControllerStatusValues(int32_t index, std::string& mainText, std::string& subText,
                                 std::string& progressText, int32_t& percent, bool& busy);
  // The record's main and sub state, whose step ControllerStepWord names.
  bool getControllerStates(int32_t index, int32_t& mainState, int32_t& subState);
  std::string getFirmwareFileName(int32_t index);
  bool setFirmwareFileName(int32_t index, const std::string& fileName);
  bool getLastFirmwareUpgradeSuccessful(int32_t index);
  bool getLastIPChangeSuccessful(int32_t index);
  // Why the last upgrade or IP change failed or was refused; empty after
  // a success and for an index out of range.
  std::string getLastFirmwareUpgradeFailureReason(int32_t index);
  std::string getLastIPChangeFailureReason(int32_t index);

  uint32_t getRefreshPollTimerId() const { return refreshPollTimerId; }

 protected:
  // Runs action on the record at index for one of the Request operations.
  template <typename Action>
  bool ForwardRequest(int32_t index, const char* name, Action action);

  uint32_t refreshPollTimerId = 0;
  uint32_t ticksSincePollBroadcast = kRefreshPollSpacingTicks;
};
