// SPDX-License-Identifier: Apache-2.0
#include "cli/status_feed.h"

namespace cli {

StatusFeed::StatusFeed(CFullyFunctionalNW& nw, const std::vector<int32_t>& indexes,
                       const std::vector<bool>& started)
    : nw_(nw),
      indexes_(indexes),
      records_(indexes.size(), nullptr),
      queued_(indexes.size(), 0),
      busy_(indexes.size(), 0),
      shown_(indexes.size()) {
  for (size_t row = 0; row < indexes_.size(); ++row) {
    if (!started[row]) continue;
    CController* record = nw_.FindFromSerial(nw_.getSerialNumber(indexes_[row]));
    if (record) {
      records_[row] = record;
      rowOf_.emplace(record, row);
      record->setObserver(this);
    }
    // Read once at the start; busy until it says otherwise.
    busy_[row] = 1;
    ++busyRows_;
    Queue(row);
  }
}

StatusFeed::~StatusFeed() {
  for (CController* record : records_)
    if (record) record->setObserver(nullptr);
}

void StatusFeed::ControllerChanged(CController& controller) {
  auto it = rowOf_.find(&controller);
  if (it != rowOf_.end()) Queue(it->second);
}

void StatusFeed::QueueBusy() {
  for (size_t row = 0; row < busy_.size(); ++row)
    if (busy_[row]) {
      shown_[row] = Shown{};
      Queue(row);
    }
}

void StatusFeed::Queue(size_t row) {
  if (queued_[row]) return;
  queued_[row] = 1;
  changed_.push_back(row);
}

StatusFeed::Shown StatusFeed::ShownOf(const CController& record) {
  Shown shown;
  shown.main = record.getMainState();
  shown.sub = record.getSubState();
  shown.cmd = record.getCmdMsgState();
  shown.upgrading = record.getUpgradeInProgress();
  shown.changingIP = record.getIPChangeInProgress();
  // Whole percent of the data sent; coarser than the bar it decides for.
  const uint64_t length = record.getFirmwareFileLength();
  if (shown.main == MSM_MAINSTATE_LOAD_APP_DATA && length != 0)
    shown.percent = static_cast<int32_t>(record.getBytesTransferred() * 100ull / length);
  return shown;
}

void StatusFeed::Poll(const Report& report) {
  // A report may queue rows again: they wait for the next call.
  polling_.swap(changed_);
  for (size_t row : polling_) {
    queued_[row] = 0;
    if (const CController* record = records_[row]) {
      const Shown now = ShownOf(*record);
      if (now == shown_[row]) continue;
      shown_[row] = now;
    }
    bool busy = false;
    StatusSample& s = sample_;
    if (!nw_.getControllerStatusValues(indexes_[row], s.main, s.sub, s.progress, s.percent, busy))
      continue;
    nw_.getControllerStates(indexes_[row], s.mainState, s.subState);
    if (const CController* record = records_[row]) {
      s.bytes = record->getDataBytesSent();
      s.total = record->getFileDataBytes();
    }
    if (!busy && busy_[row]) {
      busy_[row] = 0;
      --busyRows_;
    }
    // A record that cannot tell us of its changes is read on every call.
    if (busy && !records_[row]) Queue(row);
    report(row, s, busy);
  }
  polling_.clear();
}

}  // namespace cli
