// SPDX-License-Identifier: Apache-2.0
// Where the discovery replies naming one serial number came from. The
// protocol has no authentication: any host can answer with any serial
// number and any address, so what the datagrams' sources say is kept next
// to what the replies claim.
#pragma once

#include <cstdint>
#include <string>

class ReplySources {
 public:
  // One reply: the datagram's source and the address it claims, both in
  // network byte order. badClaim: the claim is 0.0.0.0, a network or a
  // broadcast address.
  void Heard(uint32_t source, uint32_t claimed, bool badClaim);
  void Clear() { *this = ReplySources(); }

  int Count() const { return replies; }
  // Two different sources answered.
  bool TwoSources() const { return secondSeen; }
  bool Mismatch() const { return mismatchSeen; }
  bool BadClaim() const { return badSeen; }
  bool Conflicted() const { return TwoSources() || mismatchSeen || badSeen; }
  uint32_t FirstSource() const { return firstSource; }
  uint32_t LastSource() const { return lastSource; }

  // What was seen, naming the addresses, e.g. "controller 100001 answered
  // from 127.0.0.11 and 127.0.0.66: another device uses its serial
  // number"; empty when nothing is wrong.
  std::string ConflictText(const std::string& serial) const;
  // Texts for the two discovery warnings.
  std::string TwoSourcesText() const;
  std::string MismatchText() const;

 private:
  int replies = 0;
  uint32_t firstSource = 0, secondSource = 0, lastSource = 0;
  bool secondSeen = false;
  bool mismatchSeen = false;
  uint32_t mismatchSource = 0, mismatchClaim = 0;
  bool badSeen = false;
  uint32_t badSource = 0, badClaim = 0;
};
