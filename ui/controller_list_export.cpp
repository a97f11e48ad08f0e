// SPDX-License-Identifier: Apache-2.0
#include "ui/controller_list_export.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "network/controller_nw.h"
#include "platform/serial_port.h"
#include "support/printable.h"
#include "ui/dialog_support.h"

namespace ui {

// A device the network reports itself comes first. Without one, a serial controller gets a path
// derived from its COM port, and an Ethernet controller keeps an empty device.
ControllerExtras ExtrasOf(CControllerNW& network, int32_t index) {
  ControllerExtras extras;
  extras.device = network.getCommsDevice(index);
  if (extras.device.empty() && network.getControllerType(index) == CMS_COMMSTYPE_SERIAL)
    extras.device = platform::ComDevicePath(network.getCommsPort(index));
  // The texts, as the row's tooltip shows them: the file is read by people.
  for (const AddressWarning& w : network.getAddressWarnings(index))
    extras.warnings.push_back(w.text);
  return extras;
}

// Fields that don't apply to the connection stay empty: an Ethernet row has no port, a serial row
// no address, protocol or detail. A controller of neither type is still listed, with an empty
// type.
std::vector<ControllerListRow> ControllerListRows(CControllerNW& network) {
  std::vector<ControllerListRow> rows;
  for (int32_t i = 0; i < network.getControllerCount(); ++i) {
    ControllerListRow row;
    row.serial = network.getSerialNumber(i);
    row.model = network.getModel(i);
    const int32_t type = network.getControllerType(i);
    if (type == CMS_COMMSTYPE_ETHERNET) {
      row.type = "ethernet";
      row.address = DottedAddress(network.getIPAddress(i));
      row.protocol = network.getProtocol(i);
      // Looked up by serial number, not by index, so two entries with the same serial get the same
      // record's detail. When no record is found the detail stays empty.
      if (CController* record = network.FindFromSerial(row.serial)) {
        row.detail = record->getDiscoveryDetail();
      }
    } else if (type == CMS_COMMSTYPE_SERIAL) {
      row.type = "serial";
      row.port = network.getCommsPort(i);
    }
    ControllerExtras extras = ExtrasOf(network, i);
    row.device = std::move(extras.device);
    row.warnings = std::move(extras.warnings);
    rows.push_back(std::move(row));
  }
  return rows;
}

ListFormat FormatFor(const QString& path) {
  return path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive) ? ListFormat::kJson
                                                                    : ListFormat::kCsv;
}

const char* const kCsvFilter = "CSV Files (*.csv)";
const char* const kJsonFilter = "JSON Files (*.json)";

QString ListFilters() {
  return QStringLiteral("%1;;%2;;All Files (*)")
      .arg(QLatin1String(kCsvFilter), QLatin1String(kJsonFilter));
}

// Examples: "list" with the JSON filter becomes "list.json", "list." with the CSV filter becomes
// "list.csv", and "list.txt" with the JSON filter keeps its name but holds JSON. The suffix is
// compared in lower case while the path keeps the case typed.
ExportTarget ExportTargetFor(const QString& chosenPath, const QString& chosenFilter) {
  ExportTarget target{chosenPath, ListFormat::kCsv};
  const QString name = QFileInfo(chosenPath).fileName();
  const QString suffix = QFileInfo(chosenPath).suffix().toLower();
  if (suffix == QLatin1String("json")) {
    target.format = ListFormat::kJson;
    return target;
  }
  if (suffix == QLatin1String("csv")) return target;
  if (chosenFilter == QLatin1String(kJsonFilter)) target.format = ListFormat::kJson;
  // "name." counts as no suffix: the dot alone names no format.
  if (!name.isEmpty() && (suffix.isEmpty())) {
    if (target.path.endsWith(QLatin1Char('.'))) target.path.chop(1);
    target.path +=
        target.format == ListFormat::kJson ? QLatin1String(".json") : QLatin1String(".csv");
  }
  return target;
}

namespace {

const char* const kColumns[] = {"serial", "model",  "type",   "address", "protocol",
                                "port",   "device", "detail", "warnings"};

// The order must match kColumns entry by entry, as Csv writes the values under that header and
// Json pairs them by position. The joined warnings have to stay last, because Json leaves out the
// last column and adds its own.
std::vector<QString> Fields(const ControllerListRow& row) {
  QStringList warnings;
  for (const std::string& w : row.warnings) warnings << FromWire(w);
  return {FromWire(row.serial),  FromWire(row.model),    FromWire(row.type),
          FromWire(row.address), FromWire(row.protocol), FromWire(row.port),
          FromWire(row.device),  FromWire(row.detail),   warnings.join(QLatin1String("; "))};
}

// Escaped and kept from running as formulas, as the command line writes it.
QByteArray Csv(const std::vector<ControllerListRow>& rows) {
  std::string out;
  for (const char* column : kColumns) out += std::string(out.empty() ? "" : ",") + column;
  out += "\r\n";
  for (const ControllerListRow& row : rows) {
    std::string warnings;
    for (const std::string& w : row.warnings) warnings += (warnings.empty() ? "" : "; ") + w;
    const std::string fields[] = {row.serial, row.model,  row.type,   row.address, row.protocol,
                                  row.port,   row.device, row.detail, warnings};
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : ",") + CsvCell(field);
    out += line + "\r\n";
  }
  return QByteArray::fromStdString(out);
}

QByteArray Json(const std::vector<ControllerListRow>& rows) {
  QJsonArray list;
  for (const ControllerListRow& row : rows) {
    QJsonObject object;
    const std::vector<QString> fields = Fields(row);
    // Stops one short of the nine columns, so index 7 is the last one taken here; the warnings
    // follow as an array instead of the joined text.
    for (size_t c = 0; c + 1 < std::size(kColumns); ++c) {
      object.insert(QLatin1String(kColumns[c]), fields[c]);
    }
    QJsonArray warnings;
    for (const std::string& w : row.warnings) warnings.append(FromWire(w));
    object.insert(QLatin1String("warnings"), warnings);
    list.append(object);
  }
  return QJsonDocument(list).toJson(QJsonDocument::Indented);
}

}  // namespace

QByteArray FormatControllerList(const std::vector<ControllerListRow>& rows, ListFormat format) {
  return format == ListFormat::kJson ? Json(rows) : Csv(rows);
}

bool SaveControllerList(const QString& path, const std::vector<ControllerListRow>& rows,
                        ListFormat format, std::string& error) {
  // Written beside the target and renamed over it, so a failure never
  // leaves half a list in place of an earlier one.
  const bool earlier = QFileInfo::exists(path);
  const auto failed = [&](const QSaveFile& file) {
    error = file.errorString().toStdString() +
            (earlier ? "; the earlier file is kept as it was" : "; nothing was written");
    return false;
  };
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return failed(file);
  const QByteArray text = FormatControllerList(rows, format);
  if (file.write(text) != text.size()) {
    failed(file);
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) return failed(file);
  return true;
}

}  // namespace ui
