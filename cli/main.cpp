#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/runner.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return cli::RunCli(args, std::cout, std::cerr);
  } catch (const std::bad_alloc&) {
    std::fputs("brixmond-cli: out of memory: an allocation failed and the run stopped\n", stderr);
    return 1;
  }
}
