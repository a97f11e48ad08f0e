// SPDX-License-Identifier: Apache-2.0
#include "cli/session.h"

#include <unordered_map>

#include "platform/event_loop.h"
#include "platform/local_addresses.h"

namespace cli {

Session::Session() : network_(std::make_unique<CFullyFunctionalNW>()) {
  network_->RefreshControllerList();
}

// True once pred holds, false when ms run out first; an empty pred makes this a plain wait that
// returns false.
bool Session::RunUntil(const std::function<bool()>& pred, uint32_t ms) {
  platform::EventLoop& loop = platform::Loop();
  uint32_t start = loop.TickMs();
  for (;;) {
    if (pred && pred()) return true;
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 32.
    uint32_t elapsed = loop.TickMs() - start;
    if (elapsed >= ms) return pred && pred();
    loop.RunOnce(static_cast<int>(std::min<uint32_t>(ms - elapsed, 50)));
  }
}

// Has no time limit, so busy must turn false by itself; check also runs after the last pass.
void Session::RunWhile(const std::function<bool()>& busy, const std::function<void()>& check) {
  platform::EventLoop& loop = platform::Loop();
  while (busy()) {
    loop.RunOnce(50);
    if (check) check();
  }
}

bool Pace::Due() {
  const uint32_t now = platform::Loop().TickMs();
  if (started_ && now - last_ < everyMs_) return false;
  started_ = true;
  // Counts from this call, not from when it was due, so a late call causes no burst.
  last_ = now;
  return true;
}

// The reference is to rounds_, which the next call overwrites.
const DiscoveryRounds& Session::WaitForDiscovery(uint32_t roundMs,
                                                 const std::function<bool()>& done) {
  rounds_ = RunDiscoveryRounds(
      *network_,
      [this](const std::function<bool()>& pred, uint32_t ms) { return RunUntil(pred, ms); },
      roundMs, done);
  return rounds_;
}

int32_t Session::IndexOf(const std::string& serial) {
  for (int32_t i = 0; i < network_->getControllerCount(); ++i)
    if (network_->getSerialNumber(i) == serial) return i;
  return -1;
}

std::vector<int32_t> Session::IndexesOf(const std::vector<std::string>& serials) {
  std::unordered_map<std::string, int32_t> first;
  // Walks backwards so that the lowest index wins for a duplicate serial, as in IndexOf.
  for (int32_t i = network_->getControllerCount() - 1; i >= 0; --i)
    first[network_->getSerialNumber(i)] = i;
  std::vector<int32_t> indexes;
  for (const auto& serial : serials) {
    auto it = first.find(serial);
    // An unknown serial gets -1, keeping the result aligned with serials.
    indexes.push_back(it == first.end() ? -1 : it->second);
  }
  return indexes;
}

std::string DiscoveryAddressesText() {
  std::string text;
  for (const auto& a : platform::LocalIPv4Addresses()) text += (text.empty() ? "" : ", ") + a;
  return text.empty() ? "no local address" : text;
}

}  // namespace cli
