// SPDX-License-Identifier: Apache-2.0
// The demo runs the simulator, which is built on Linux only.
#include "cli/runner.h"

namespace cli {

int RunDemo(const Options&, const Output& io) {
  return io.Fail(kExitFailed, "demo is not available on Windows: its simulator runs on Linux only");
}

}  // namespace cli
