// SPDX-License-Identifier: Apache-2.0
// The desktop application.
#include <QApplication>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "support/printable.h"
#include "ui/brixmond_qt_app.h"
#include "ui/options.h"

int main(int argc, char** argv) {
  // Our options are read before Qt starts, so a bad line is refused even
  // without a display; Qt's own settings come from its environment.
  std::vector<std::string> args(argv + 1, argv + argc);
  ui::Options options = ui::ParseOptions(args);
  if (options.help) {
    std::fputs(ui::Usage("brixmond").c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s\n", ui::Version("brixmond").c_str());
    return 0;
  }
  if (!options.error.empty()) {
    std::fprintf(stderr, "brixmond: %s\nTry 'brixmond --help'.\n",
                 PrintableText(options.error).c_str());
    return ui::kExitUsage;
  }
  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("Brixmond"));
  try {
    CBrixmondQtApp app;
    return app.Run(std::move(options));
  } catch (const std::bad_alloc&) {
    // Said, not aborted without a word.
    std::fputs("brixmond: out of memory: an allocation failed and the program stopped\n", stderr);
    return 1;
  }
}
