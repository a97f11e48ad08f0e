#include "cli/runner.h"

namespace cli {

int RunDemo(const Options&, const Output& io) {
  return io.Fail(kExitFailed, "the demo needs the simulator, which is not built yet");
}

}  // namespace cli
