// SPDX-License-Identifier: Apache-2.0
#include "sim/line_pacer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/event_loop.h"

namespace sim {

// Bytes go in slices of about a millisecond of line time, so that the far
// end sees a reply arrive in pieces, as from a real line.
LinePacer::LinePacer(unsigned baud, int fd, Deliver deliver)
    : byteMicros_(10e6 / std::max(1u, baud)),
      sliceBytes_(std::max(1u, baud / 10000)),
      fd_(fd),
      deliver_(std::move(deliver)) {}

LinePacer::~LinePacer() {
  if (timer_ != 0 && platform::HasLoop()) platform::Loop().StopTimer(timer_);
}

double LinePacer::NowMicros() const { return platform::Loop().TickMs() * 1000.0; }

void LinePacer::Send(const std::string& bytes) { Queue(bytes, true); }

void LinePacer::Receive(const std::string& bytes) { Queue(bytes, false); }

// Each direction is busy until its last byte is through; the two run at
// the same time, as on a full-duplex line.
void LinePacer::Queue(const std::string& bytes, bool out) {
  double& freeAt = out ? outFreeMicros_ : inFreeMicros_;
  double at = std::max(NowMicros(), freeAt);
  for (size_t start = 0; start < bytes.size(); start += sliceBytes_) {
    const std::string part = bytes.substr(start, sliceBytes_);
    at += LineMicros(part.size());
    Slice slice{at, part, out};
    // Keep the queue in time order across both directions.
    auto pos = std::upper_bound(slices_.begin(), slices_.end(), at,
                                [](double t, const Slice& s) { return t < s.doneMicros; });
    slices_.insert(pos, std::move(slice));
  }
  freeAt = at;
  Arm();
}

void LinePacer::Arm() {
  if (slices_.empty()) return;
  const double due = slices_.front().doneMicros;
  // A slice queued behind an earlier one in the other direction may be due
  // first: the timer follows the front of the queue.
  if (timer_ != 0) {
    if (timerDueMicros_ <= due) return;
    platform::Loop().StopTimer(timer_);
  }
  const double now = NowMicros();
  const uint32_t ms = due <= now ? 0 : static_cast<uint32_t>(std::ceil((due - now) / 1000.0));
  timerDueMicros_ = now + ms * 1000.0;
  timer_ = platform::Loop().StartTimer(ms, [this](uint32_t, uint32_t) { OnTimer(); });
}

void LinePacer::OnTimer() {
  timer_ = 0;
  const double now = NowMicros();
  std::string in;
  while (!slices_.empty() && slices_.front().doneMicros <= now) {
    Slice slice = std::move(slices_.front());
    slices_.pop_front();
    if (slice.out) {
      // A full pty drops what does not fit, as a line without a reader would.
      (void)!write(fd_, slice.bytes.data(), slice.bytes.size());
    } else {
      in += slice.bytes;
    }
  }
  Arm();
  if (!in.empty()) deliver_(in);
}

}  // namespace sim
