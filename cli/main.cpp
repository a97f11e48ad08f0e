// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/runner.h"
#include "platform/open_files.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
  // Each controller in its upgrade holds descriptors of its own; the usual
  // soft limit of 1024 would stop a large fleet half way.
  platform::RaiseOpenFileLimit();
  platform::UseUtf8Console();
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return cli::RunCli(args, std::cout, std::cerr);
  } catch (const std::bad_alloc&) {
    std::fputs("brixmond-cli: out of memory: an allocation failed and the run stopped\n", stderr);
    return 1;
  }
}
