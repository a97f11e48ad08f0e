// SPDX-License-Identifier: Apache-2.0
#include "ui/settings.h"

#include <QFileInfo>

#include "controller/ip_settings_check.h"
#include "ui/dialog_support.h"
#include "ui/ip_address_edit.h"

namespace ui {

std::unique_ptr<QSettings> OpenSettings() {
  // The user scope's folder follows XDG_CONFIG_HOME.
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     QStringLiteral("brixmond"), QStringLiteral("brixmond"));
}

namespace {
QString IPKey(const std::string& serial, const char* name) {
  // Serial numbers are digits, but a key must not carry a separator.
  QString safe = FromWire(serial);
  // Both slashes become underscores, so serial "12/3" gives "ip/12_3/dhcp" and stays one group
  // deep.
  safe.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
  return QStringLiteral("ip/%1/%2").arg(safe, QLatin1String(name));
}
}  // namespace

IPSettings LoadIPSettings(const std::string& serial) {
  IPSettings settings;
  auto store = OpenSettings();
  settings.dhcp = store->value(IPKey(serial, "dhcp"), settings.dhcp).toBool();
  settings.address = store->value(IPKey(serial, "address"), settings.address).toString();
  settings.mask = store->value(IPKey(serial, "mask"), settings.mask).toString();
  settings.gateway = store->value(IPKey(serial, "gateway"), settings.gateway).toString();
  // What an older version kept without checking is not offered again.
  for (const ipcheck::Problem& p :
       ipcheck::CheckFixedIP(settings.address.toStdString(), settings.mask.toStdString(),
                             settings.gateway.toStdString()))
    if (!p.warning) return IPSettings();
  return settings;
}

void SaveIPSettings(const std::string& serial, const IPSettings& settings) {
  auto store = OpenSettings();
  store->setValue(IPKey(serial, "dhcp"), settings.dhcp);
  store->setValue(IPKey(serial, "address"), settings.address);
  store->setValue(IPKey(serial, "mask"), settings.mask);
  store->setValue(IPKey(serial, "gateway"), settings.gateway);
}

QString ChooseFirmwareFile(QWidget* parent) {
  FileDialogRequest request;
  request.parent = parent;
  request.save = false;
  request.defaultSuffix = QStringLiteral("hex");
  request.filter = QStringLiteral("Firmware Upgrade Files (*.hex);;All Files (*)");
  request.title = QStringLiteral("Firmware Upgrade File Select");
  // Empty until a file has been chosen once.
  request.directory = OpenSettings()->value(QStringLiteral("firmware/folder")).toString();
  const QString chosen = DialogHooks().chooseFile(request);
  // A cancelled dialog leaves the remembered folder as it was.
  if (!chosen.isEmpty())
    OpenSettings()->setValue(QStringLiteral("firmware/folder"), QFileInfo(chosen).absolutePath());
  return chosen;
}

}  // namespace ui
