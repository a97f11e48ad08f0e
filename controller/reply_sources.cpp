// SPDX-License-Identifier: Apache-2.0
#include "controller/reply_sources.h"

#include "platform/ipv4_text.h"
#include "support/format.h"

// Keeps a running digest of the replies, not a list: the first source, the first one that differs
// from it, the latest, and the first mismatching and the first bad claim. Heard fills the fields
// reply by reply and the text methods only read them, so the addresses they print mean something
// only once the matching flag is set.
void ReplySources::Heard(uint32_t source, uint32_t claimed, bool bad) {
  // The count marks the first reply, not the address, so a source of 0 is recorded like another.
  if (replies == 0) {
    firstSource = source;
  } else if (source != firstSource && !secondSeen) {
    secondSource = source;
    secondSeen = true;
  }
  lastSource = source;
  ++replies;
  if (claimed != source && !mismatchSeen) {
    mismatchSeen = true;
    mismatchSource = source;
    mismatchClaim = claimed;
  }
  if (bad && !badSeen) {
    badSeen = true;
    badSource = source;
    badClaim = claimed;
  }
}

std::string ReplySources::TwoSourcesText() const {
  return StrPrintf("answered from %s and %s: another device uses its serial number",
                   platform::DottedAddress(firstSource).c_str(),
                   platform::DottedAddress(secondSource).c_str());
}

std::string ReplySources::MismatchText() const {
  return StrPrintf("answered from %s but claims the address %s: another device may answer for it",
                   platform::DottedAddress(mismatchSource).c_str(),
                   platform::DottedAddress(mismatchClaim).c_str());
}

std::string ReplySources::ConflictText(const std::string& serial) const {
  const std::string who = "controller " + serial + " ";
  // One cause is told even when several were seen, in this order.
  if (TwoSources()) return who + TwoSourcesText();
  if (mismatchSeen) return who + MismatchText();
  if (badSeen)
    return who + StrPrintf("answered from %s with the address %s, which no controller can have",
                           platform::DottedAddress(badSource).c_str(),
                           platform::DottedAddress(badClaim).c_str());
  return "";
}
