// SPDX-License-Identifier: Apache-2.0
// What the desktop remembers between runs (window places and sizes, the
// last firmware folder, the last IP settings of each controller), in the
// user's configuration folder ($XDG_CONFIG_HOME/brixmond/brixmond.conf).
#pragma once

#include <QSettings>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

namespace ui {

std::unique_ptr<QSettings> OpenSettings();

// The IP settings last sent to one controller.
struct IPSettings {
  bool dhcp = true;
  QString address = QStringLiteral("192.168.1.1");
  QString mask = QStringLiteral("255.255.255.0");
  QString gateway = QStringLiteral("0.0.0.0");
};
// The template's values for a controller never changed from here.
IPSettings LoadIPSettings(const std::string& serial);
void SaveIPSettings(const std::string& serial, const IPSettings& settings);

// Asks for a firmware file, starting in the folder of the last one chosen,
// and remembers the folder of this one. Empty when cancelled.
QString ChooseFirmwareFile(QWidget* parent);

}  // namespace ui
