// SPDX-License-Identifier: Apache-2.0
// Test entry point: one offscreen QApplication for the whole program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QTemporaryDir>
#include <cstdio>
#include <utility>

int main(int argc, char** argv) {
  // Qt keeps settings (the file dialogs' history, say) under the home
  // folder: the tests get one of their own, removed at the end, which the
  // programs they start inherit. An X server is still reached with the
  // user's own authority file.
  if (qEnvironmentVariableIsEmpty("XAUTHORITY") && !qEnvironmentVariableIsEmpty("HOME"))
    qputenv("XAUTHORITY", qgetenv("HOME") + "/.Xauthority");
  QTemporaryDir home(QDir::tempPath() + "/brixmond-test-home-XXXXXX");
  if (!home.isValid()) {
    fprintf(stderr, "cannot make a temporary home folder: %s\n", qPrintable(home.errorString()));
    return 1;
  }
  const std::pair<const char*, const char*> folders[] = {{"HOME", ""},
                                                         {"XDG_CONFIG_HOME", "/.config"},
                                                         {"XDG_DATA_HOME", "/.local/share"},
                                                         {"XDG_CACHE_HOME", "/.cache"},
                                                         {"XDG_STATE_HOME", "/.local/state"}};
  for (auto [name, below] : folders) qputenv(name, home.path().toLocal8Bit() + below);
  // Offscreen unless a platform is named (screenshots under a real X server).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Screenshots with a dark desktop palette, to see that frames and
  // radio buttons still show.
  if (qEnvironmentVariableIsSet("BRIXMOND_TEST_DARK_PALETTE")) {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 32));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    dark.setColor(QPalette::Button, QColor(55, 55, 58));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Light, QColor(70, 70, 74));
    dark.setColor(QPalette::Midlight, QColor(60, 60, 63));
    dark.setColor(QPalette::Mid, QColor(40, 40, 42));
    dark.setColor(QPalette::Dark, QColor(25, 25, 27));
    dark.setColor(QPalette::Shadow, Qt::black);
    QApplication::setPalette(dark);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
