// SPDX-License-Identifier: Apache-2.0
#include "controller/controller_step.h"

#include "controller/controller.h"

// Names the step of an upgrade or an IP change for display. ControllerStepWord is a pure mapping:
// the main state decides alone, except during an IP command, where the sub state picks the word.
// ControllerStepTracker calls it and corrects one word from what it has seen earlier in the run,
// so it needs a Reset before each new run.
std::string_view ControllerStepWord(int32_t mainState, int32_t subState) {
  switch (mainState) {
    case MSM_MAINSTATE_BOOT_REQ:
    case MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY:
    case MSM_MAINSTATE_BOOT_IP_REFRESH:
    case MSM_MAINSTATE_BOOT_SOCKET_WAIT:
      return "boot loader";
    case MSM_MAINSTATE_ERASE_APP_REQ:
      return "erasing";
    case MSM_MAINSTATE_LOAD_APP_REQ:
    case MSM_MAINSTATE_LOAD_APP_DATA:
      return "writing";
    case MSM_MAINSTATE_CHECKSUM_REQ:
      return "verifying checksum";
    case MSM_MAINSTATE_APP_VALID_REQ:
      return "marking valid";
    case MSM_MAINSTATE_RUN_APP_REQ:
    case MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY:
    case MSM_MAINSTATE_RUN_APP_IP_REFRESH:
      return "starting";
    case MSM_MAINSTATE_SEND_IP_CMD:
      // Only the IP command goes on to the second switch. In other main states a leftover sub
      // state has no influence on the word.
      break;
    default:
      return {};
  }
  switch (subState) {
    case MSM_SUBSTATE_SENT_FIXED_IP:
      return "switching to a fixed address";
    case MSM_SUBSTATE_SENT_DHCP:
      return "switching to DHCP";
    case MSM_SUBSTATE_SENT_IP_ADDRESS:
      return "sending the address";
    case MSM_SUBSTATE_SENT_IP_MASK:
      return "sending the mask";
    case MSM_SUBSTATE_SENT_GATEWAY:
      return "sending the gateway";
    case MSM_SUBSTATE_SENT_EXECUTE:
      return "applying";
    case MSM_SUBSTATE_PRE_REFRESH_DELAY:
      return "waiting for the controller to restart";
    case MSM_SUBSTATE_AWAITING_IP_REFRESH:
      return "finding the controller again";
    case MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE:
    case MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE_DHCP:
      return "waiting for the data socket to close";
    default:
      return {};
  }
}

std::string_view ControllerStepTracker::Step(int32_t mainState, int32_t subState) {
  std::string_view word = ControllerStepWord(mainState, subState);
  // Data batches come only after the erase, which a look once a second
  // may never have seen.
  if (word == "erasing" || mainState == MSM_MAINSTATE_LOAD_APP_DATA ||
      mainState == MSM_MAINSTATE_CHECKSUM_REQ)
    erased_ = true;
  // The same load request state gives two words: "boot loader" while no sign of the erase has been
  // seen, and "writing" once an erase, a data batch or a checksum request has set erased_.
  if (word == "writing" && !erased_) word = "boot loader";
  return word;
}
