// SPDX-License-Identifier: Apache-2.0
// Statuses of the controllers of one run, read again only when a record
// reports a change: a turn of the loop costs what changed, not the fleet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "cli/progress.h"
#include "controller/controller.h"
#include "network/fully_functional_nw.h"

namespace cli {

class StatusFeed : public IControllerObserver {
 public:
  // One row per index; a row not started is never read and never busy.
  StatusFeed(CFullyFunctionalNW& nw, const std::vector<int32_t>& indexes,
             const std::vector<bool>& started);
  ~StatusFeed() override;
  StatusFeed(const StatusFeed&) = delete;
  StatusFeed& operator=(const StatusFeed&) = delete;

  using Report = std::function<void(size_t row, const StatusSample& status, bool busy)>;
  // Reads each row that changed since the last call (every started row the
  // first time), once, and reports it.
  void Poll(const Report& report);
  bool AnyBusy() const { return busyRows_ > 0; }
  // Reads every busy row at the next call: after a request made from
  // outside, which no record reports.
  void QueueBusy();

  void ControllerChanged(CController& controller) override;

 private:
  void Queue(size_t row);
  // What a report of the row would show: the row is read again only once
  // it moved, not for every batch of a load.
  struct Shown {
    int32_t main = -1, sub = -1, cmd = -1, percent = -1;
    bool upgrading = false, changingIP = false;
    bool operator==(const Shown&) const = default;
  };
  static Shown ShownOf(const CController& record);

  CFullyFunctionalNW& nw_;
  std::vector<int32_t> indexes_;
  std::vector<CController*> records_;
  std::unordered_map<const CController*, size_t> rowOf_;
  std::vector<size_t> changed_, polling_;
  std::vector<char> queued_, busy_;
  std::vector<Shown> shown_;
  size_t busyRows_ = 0;
  StatusSample sample_;
};

}  // namespace cli
