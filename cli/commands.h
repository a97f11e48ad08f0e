// The network commands, for the front end and the demo.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/options.h"
#include "cli/runner.h"
#include "cli/session.h"

namespace cli {

int Discover(Session& s, const Output& io, uint32_t waitMs);
int Send(Session& s, const Options& o, const Output& io, int32_t index);
int Upgrade(Session& s, const Options& o, const Output& io, const std::vector<int32_t>& indexes);
int SetIp(Session& s, const Options& o, const Output& io, int32_t index);

}  // namespace cli
