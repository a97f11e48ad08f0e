/*
 * Records which addresses replies come from and words the conflict they show. Each reply goes
 * through Heard; the text functions read the result later and change nothing. The earliest
 * evidence of each kind is kept, so later replies cannot overwrite it.
 */
#include "controller/reply_sources.h"

#include <arpa/inet.h>

#include "support/format.h"

namespace {

std::string Dotted(uint32_t networkOrder) {
  in_addr a{};
  // inet_ntop reads the bytes in memory order, so no byte swap is wanted.
  a.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

void ReplySources::Heard(uint32_t source, uint32_t claimed, bool bad) {
  // Replies from A, B, C leave first A, second B and last C.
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
                   Dotted(firstSource).c_str(), Dotted(secondSource).c_str());
}

std::string ReplySources::MismatchText() const {
  return StrPrintf("answered from %s but claims the address %s: another device may answer for it",
                   Dotted(mismatchSource).c_str(), Dotted(mismatchClaim).c_str());
}

std::string ReplySources::ConflictText(const std::string& serial) const {
  const std::string who = "controller " + serial + " ";
  if (TwoSources()) return who + TwoSourcesText();
  // One reply can be both a mismatch and bad; the mismatch is then told.
  if (mismatchSeen) return who + MismatchText();
  if (badSeen)
    return who + StrPrintf("answered from %s with the address %s, which no controller can have",
                           Dotted(badSource).c_str(), Dotted(badClaim).c_str());
  return "";
}
