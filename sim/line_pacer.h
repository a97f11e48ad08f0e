// SPDX-License-Identifier: Apache-2.0
// A serial line at a given baud rate (8N1: ten bit times a byte) between
// the simulator and a pseudo-terminal, which by itself carries any amount
// at once. Output trickles out no faster than the line would carry it;
// input counts as received only once the line could have carried it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace sim {

class LinePacer {
 public:
  using Deliver = std::function<void(const std::string& bytes)>;

  // baud > 0. Input reaches deliver, output goes to fd; both on the
  // current loop's clock.
  LinePacer(unsigned baud, int fd, Deliver deliver);
  ~LinePacer();
  LinePacer(const LinePacer&) = delete;
  LinePacer& operator=(const LinePacer&) = delete;

  void Send(const std::string& bytes);
  void Receive(const std::string& bytes);

  // Microseconds the line takes for count bytes.
  double LineMicros(size_t count) const { return byteMicros_ * static_cast<double>(count); }

 private:
  struct Slice {
    double doneMicros;  // when its last byte has crossed the line
    std::string bytes;
    bool out;
  };
  double NowMicros() const;
  void Queue(const std::string& bytes, bool out);
  void Arm();
  void OnTimer();

  double byteMicros_;
  size_t sliceBytes_;
  int fd_;
  Deliver deliver_;
  double outFreeMicros_ = 0, inFreeMicros_ = 0;
  std::deque<Slice> slices_;  // in order of doneMicros
  uint32_t timer_ = 0;
  double timerDueMicros_ = 0;
};

}  // namespace sim
