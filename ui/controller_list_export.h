// SPDX-License-Identifier: Apache-2.0
// The controller list written to a file, for the records of a site: CSV or
// JSON, chosen by the file name's extension. Keys and columns are those of
// the command-line front end's discovery output.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

class CControllerNW;

namespace ui {

struct ControllerListRow {
  std::string serial;
  std::string model;
  std::string type;  // "ethernet", "serial"
  std::string address;
  std::string protocol;
  std::string port;
  std::string device;
  std::string detail;
  std::vector<std::string> warnings;
};

// What discovery knows of a controller beyond its record's fields: the
// serial device behind its COM port and its commissioning warnings.
struct ControllerExtras {
  std::string device;
  std::vector<std::string> warnings;
};
ControllerExtras ExtrasOf(CControllerNW& network, int32_t index);

// One row per listed controller, in list order.
std::vector<ControllerListRow> ControllerListRows(CControllerNW& network);

enum class ListFormat { kCsv, kJson };
// JSON for a ".json" name (any case), CSV for anything else.
ListFormat FormatFor(const QString& path);

// The save dialog's filters, CSV first.
extern const char* const kCsvFilter;
extern const char* const kJsonFilter;
QString ListFilters();

// Where and how to write, from the name typed and the filter chosen: a
// ".csv" or ".json" name decides the format; otherwise the filter does
// (CSV for "All Files"), and a name with no suffix gets the format's.
struct ExportTarget {
  QString path;
  ListFormat format = ListFormat::kCsv;
};
ExportTarget ExportTargetFor(const QString& chosenPath, const QString& chosenFilter);

QByteArray FormatControllerList(const std::vector<ControllerListRow>& rows, ListFormat format);

// Writes the rows to path, whole or not at all; false with the reason and
// what became of the file ("; the earlier file is kept as it was").
bool SaveControllerList(const QString& path, const std::vector<ControllerListRow>& rows,
                        ListFormat format, std::string& error);

}  // namespace ui
