// SPDX-License-Identifier: Apache-2.0
// The controller list export read back: CSV with its quoting, JSON, and
// the format chosen by the file name.
#include "ui/controller_list_export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <csignal>

#include "support/printable.h"
#include "tests/ui/csv_reader.h"

namespace {

using ui::ControllerListRow;
using Fields = std::vector<std::string>;

// Both read-back tests lean on this order. The CSV header record is compared with it whole, and
// the JSON test takes the names as object keys. "warnings" must stay last, because the JSON loop
// stops one short of the end and reads that key separately as an array.
const Fields kHeader = {"serial", "model",  "type",   "address", "protocol",
                        "port",   "device", "detail", "warnings"};

// Controller texts are 8-bit; the files hold them as UTF-8.
std::string Utf8(const std::string& latin1) {
  // Latin-1 gives each byte the code point of the same number, so "\xE9" becomes U+00E9 and leaves
  // here as the two bytes C3 A9. The length is passed along so that a zero byte would not cut the
  // text short.
  return QString::fromLatin1(latin1.data(), static_cast<qsizetype>(latin1.size()))
      .toUtf8()
      .toStdString();
}

// Values follow the header's order: serial, model, type, address, protocol, port, device, detail,
// warnings. The plain Ethernet row must stay first, as the failed-write test fills its big list
// with copies of front().
std::vector<ControllerListRow> TrickyRows() {
  ControllerListRow plain{"0x1234", "VNT-C400", "ethernet", "127.0.0.11", "UDP", "",
                          "",       "FW-1.2.3", {}};
  ControllerListRow serial{"0x0042", "BOOT_ZEL V003", "serial", "", "",
                           "COM3",   "/dev/pts/7",    "",       {}};
  // Quotes and a comma in one field, spaces at both ends of another, and a comma inside the second
  // warning, so that the joined warnings need quoting too.
  ControllerListRow awkward{"0x9",
                            "say \"hi\", twice",
                            "ethernet",
                            "0.0.0.0",
                            "TCP",
                            "",
                            "",
                            " padded ",
                            {"duplicate address", "outside, subnet"}};
  ControllerListRow lines{"0xA", "two\r\nlines", "ethernet", "127.0.0.12", "UDP", "",
                          "",    "caf\xE9",      {"one"}};
  // Four fields begin with -, =, @ and +, which a spreadsheet may take for a formula. The detail
  // holds a real escape character as well as the typed characters \x1B, and the two must stay
  // distinguishable. Its last three bytes are UTF-8 for U+200F: the CSV test expects them as one
  // mark, the JSON test as three Latin-1 characters.
  ControllerListRow hostile{
      "-1",       "=HYPERLINK(\"http://x\",\"y\")",    "ethernet", "127.0.0.13", "UDP", "",
      "@SUM(A1)", "\x1b]0;title\x07\\x1B\xe2\x80\x8f", {"+cmd"}};
  return {plain, serial, awkward, lines, hostile};
}

// The texts a CSV cell stands for, as the controller sent them.
Fields RawFields(const ControllerListRow& r) {
  std::string warnings;
  // The separator goes in front of each warning but the first, so the awkward row gives "duplicate
  // address; outside, subnet".
  for (const std::string& w : r.warnings) warnings += (warnings.empty() ? "" : "; ") + w;
  return {r.serial, r.model, r.type, r.address, r.protocol, r.port, r.device, r.detail, warnings};
}

// Joins like RawFields but converts to UTF-8. The JSON test compares its first eight entries; the
// joined warnings at the end are not used there.
Fields CsvFields(const ControllerListRow& r) {
  std::string warnings;
  for (const std::string& w : r.warnings) warnings += (warnings.empty() ? "" : "; ") + w;
  return {Utf8(r.serial), Utf8(r.model),  Utf8(r.type),   Utf8(r.address), Utf8(r.protocol),
          Utf8(r.port),   Utf8(r.device), Utf8(r.detail), Utf8(warnings)};
}

// Goes through ReadCsv and CsvCellText back to the controller's bytes, then looks at the written
// text itself, since a round trip alone would not show which characters the file really holds.
TEST(ControllerListExport, CsvReadsBackFieldForField) {
  const auto rows = TrickyRows();
  const QByteArray csv = ui::FormatControllerList(rows, ui::ListFormat::kCsv);
  const auto records = uitest::ReadCsv(csv.toStdString());
  // One record more than the rows, for the header. It has to be an ASSERT because the loop below
  // indexes records[i + 1].
  ASSERT_EQ(records.size(), rows.size() + 1);
  EXPECT_EQ(records[0], kHeader);
  for (size_t i = 0; i < rows.size(); ++i) {
    Fields read;
    for (const std::string& cell : records[i + 1]) read.push_back(CsvCellText(cell));
    EXPECT_EQ(read, RawFields(rows[i])) << "row " << i;
  }
  // Controls are escaped, formulas kept from running.
  EXPECT_TRUE(csv.contains("\r\n'-1,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",ethernet,"));
  // A backslash that was in the text is doubled, so the typed \x1B is written as \\x1B while the
  // real escape character is written as \x1B.
  EXPECT_TRUE(csv.contains(",'@SUM(A1),\\x1B]0;title\\x07\\\\x1B\\u200F,'+cmd\r\n"));
  // The line break inside the model turns into visible escapes, so the record stays on one line
  // and that cell needs no quotes.
  EXPECT_TRUE(csv.contains(",two\\x0D\\x0Alines,") && csv.contains(",caf\\xE9,"));
  // Where char is signed, bytes above 0x7F are negative, and without the cast they would fail the
  // comparison with 0x20.
  for (char c : csv)
    EXPECT_TRUE(c == '\r' || c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  // Only fields that need it are quoted.
  EXPECT_TRUE(csv.contains("\r\n0x1234,VNT-C400,ethernet,127.0.0.11,UDP,,,FW-1.2.3,\r\n"));
  EXPECT_TRUE(csv.contains(",\"say \"\"hi\"\", twice\","));
}

TEST(ControllerListExport, JsonReadsBackKeyForKey) {
  const auto rows = TrickyRows();
  QJsonParseError error;
  const QJsonDocument doc =
      QJsonDocument::fromJson(ui::FormatControllerList(rows, ui::ListFormat::kJson), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  ASSERT_TRUE(doc.isArray());
  const QJsonArray list = doc.array();
  ASSERT_EQ(list.size(), static_cast<qsizetype>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const QJsonObject o = list[static_cast<qsizetype>(i)].toObject();
    // A missing key reads as an empty string, just like an empty field, so the comparisons below
    // could overlook it. The count of nine catches that.
    EXPECT_EQ(o.size(), static_cast<qsizetype>(kHeader.size()));
    const Fields expected = CsvFields(rows[i]);
    // Stops before the last name, as toString() on the warnings array would give an empty string.
    for (size_t k = 0; k + 1 < kHeader.size(); ++k) {
      EXPECT_EQ(o[QString::fromStdString(kHeader[k])].toString().toStdString(), expected[k])
          << kHeader[k];
    }
    // Compared without Utf8, which works while the warnings in TrickyRows are plain ASCII.
    Fields warnings;
    for (const QJsonValue& w : o["warnings"].toArray())
      warnings.push_back(w.toString().toStdString());
    EXPECT_EQ(warnings, rows[i].warnings);
  }
}

TEST(ControllerListExport, FormatFollowsTheExtension) {
  // Case does not matter, the last suffix decides (list.json.csv is CSV), and a name without a dot
  // is CSV even when it reads "json".
  const std::pair<const char*, ui::ListFormat> cases[] = {
      {"/tmp/list.json", ui::ListFormat::kJson},    {"/tmp/LIST.JSON", ui::ListFormat::kJson},
      {"/tmp/list.csv", ui::ListFormat::kCsv},      {"/tmp/list", ui::ListFormat::kCsv},
      {"/tmp/list.json.csv", ui::ListFormat::kCsv}, {"/tmp/json", ui::ListFormat::kCsv},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(ui::FormatFor(path), format) << path;
}

// The save dialog's choice: a name with a known suffix keeps it and its
// format; otherwise the chosen filter decides, and a bare name gets the
// format's suffix.
TEST(ControllerListExport, ChosenFilterSetsFormatAndSuffix) {
  const QString csv = QLatin1String(ui::kCsvFilter), json = QLatin1String(ui::kJsonFilter);
  const QString all = QStringLiteral("All Files (*)");
  // The edge cases: a trailing dot is not doubled, LIST.JSON keeps its capitals, an unknown suffix
  // such as .txt stays while the filter picks the format, and the dot in the folder site.d is no
  // suffix. A filter that is neither CSV nor JSON gives CSV.
  struct Case {
    const char* typed;
    QString filter;
    const char* path;
    ui::ListFormat format;
  } cases[] = {
      {"/tmp/list", csv, "/tmp/list.csv", ui::ListFormat::kCsv},
      {"/tmp/list", json, "/tmp/list.json", ui::ListFormat::kJson},
      {"/tmp/list", all, "/tmp/list.csv", ui::ListFormat::kCsv},
      {"/tmp/list", QString(), "/tmp/list.csv", ui::ListFormat::kCsv},
      {"/tmp/list.", json, "/tmp/list.json", ui::ListFormat::kJson},
      {"/tmp/list.json", csv, "/tmp/list.json", ui::ListFormat::kJson},
      {"/tmp/LIST.JSON", all, "/tmp/LIST.JSON", ui::ListFormat::kJson},
      {"/tmp/list.csv", json, "/tmp/list.csv", ui::ListFormat::kCsv},
      {"/tmp/list.txt", json, "/tmp/list.txt", ui::ListFormat::kJson},
      {"/tmp/list.txt", all, "/tmp/list.txt", ui::ListFormat::kCsv},
      {"/tmp/site.d/list", json, "/tmp/site.d/list.json", ui::ListFormat::kJson},
  };
  for (const Case& c : cases) {
    const ui::ExportTarget target = ui::ExportTargetFor(QString::fromLatin1(c.typed), c.filter);
    EXPECT_EQ(target.path, QString::fromLatin1(c.path)) << c.typed << " " << c.filter.toStdString();
    EXPECT_EQ(target.format, c.format) << c.typed << " " << c.filter.toStdString();
  }
}

TEST(ControllerListExport, SavesWholeOrTellsWhy) {
  QTemporaryDir dir;
  const auto rows = TrickyRows();
  for (const char* name : {"list.csv", "list.json"}) {
    const QString path = dir.filePath(name);
    std::string error;
    ASSERT_TRUE(ui::SaveControllerList(path, rows, ui::FormatFor(path), error)) << error;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), ui::FormatControllerList(rows, ui::FormatFor(path))) << name;
  }
  std::string error;
  // The folder "missing" is never created, so there is no place to put the file.
  EXPECT_FALSE(
      ui::SaveControllerList(dir.filePath("missing/list.csv"), rows, ui::ListFormat::kCsv, error));
  EXPECT_NE(error.find("; nothing was written"), std::string::npos) << error;
}

// A write that fails half-way (here the file size limit, as a full disk
// would) leaves the earlier list whole, and no piece of the new one.
TEST(ControllerListExport, FailedWriteKeepsTheEarlierFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath("site.csv");
  const QByteArray earlier = "serial,model\r\n100001,VNT-C400\r\n";
  {
    // The inner scope closes the file, which flushes it to disk before the save meets it.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(earlier);
  }
  // A plain row takes 53 bytes with its CR LF, so 2000 of them make about 106,000 bytes, far over
  // the 4096 allowed below.
  std::vector<ui::ControllerListRow> rows(2000, TrickyRows().front());
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Just the soft limit is lowered. With the hard limit untouched, the process may raise it again
  // afterwards.
  small.rlim_cur = 4096;
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the save can report.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool saved = ui::SaveControllerList(path, rows, ui::ListFormat::kCsv, error);
  // Limit and handler go back before anything is checked, so that a failing check cannot leave the
  // later tests with a 4096 byte limit.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_NE(error.find("; the earlier file is kept as it was"), std::string::npos) << error;
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), earlier);
  // Hidden files are listed too, so a temporary file left behind under a dotted name would show
  // up.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("site.csv")});
}

}  // namespace
