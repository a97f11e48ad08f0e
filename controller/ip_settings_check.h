// SPDX-License-Identifier: Apache-2.0
// The checks fixed IP settings pass before any front end sends them to a
// controller, so the command line and the desktop refuse the same things.
#pragma once

#include <string>
#include <vector>

namespace ipcheck {

enum class Field { kAddress, kMask, kGateway };

struct Problem {
  Field field;
  std::string text;  // without the field's name
  // The command line refuses it too; the desktop lets the user decide.
  bool warning = false;
};

// Ones from the top, then zeros, at least one network bit; strict dotted text.
bool IsSubnetMask(const std::string& dotted);

// What is wrong with these settings, refusals first. An empty or 0.0.0.0
// gateway means none.
std::vector<Problem> CheckFixedIP(const std::string& address, const std::string& mask,
                                  const std::string& gateway);

}  // namespace ipcheck
