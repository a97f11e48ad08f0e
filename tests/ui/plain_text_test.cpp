// SPDX-License-Identifier: Apache-2.0
// Outside text on the desktop is plain text, whatever it holds: cells,
// labels and tooltips show hostile fields escaped and never as rich text
// (Qt takes a tooltip that looks like HTML as HTML and would load an
// <img>).
#include <gtest/gtest.h>

#include <QLabel>
#include <QTextDocument>
#include <string>

#include "ui/controller_table.h"
#include "ui/dialog_support.h"

namespace {

const std::string kHostile[] = {
    "\x1b]0;title\x07",
    "\x1b[2J",
    "<h1>BIG</h1>",
    "<img src=\"/dev/zero\">",
    "\xe2\x80\x8f"
    "100001",
    "one\xe2\x80\xa8two",
    "\xef\xbb\xbf"
    "BOM",
    "=HYPERLINK(\"http://x\",\"y\")",
    "\\x1B",
};

// What a user reads: nothing that acts (controls, direction marks, hidden
// characters) and no text that reads as an escape it is not.
void ExpectNothingHidden(const QString& shown) {
  for (QChar c : shown) {
    const ushort u = c.unicode();
    EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u < 0xA0)) << shown.toStdString();
    EXPECT_NE(c.category(), QChar::Other_Format) << shown.toStdString();
    EXPECT_FALSE(u == 0x2028 || u == 0x2029) << shown.toStdString();
  }
}

// The tooltip as Qt renders it: the very text, no image, no heading.
void ExpectRendersPlain(const QString& tip, const QString& text) {
  QTextDocument doc;
  doc.setHtml(tip);
  EXPECT_EQ(doc.toPlainText(), text);
  EXPECT_EQ(doc.toHtml().indexOf(QLatin1String("<img")), -1);
  EXPECT_EQ(doc.toHtml().indexOf(QLatin1String("<h1")), -1);
}

TEST(PlainText, HostileFieldsShowEscapedAndTooltipsRenderPlain) {
  const std::pair<std::string, QString> escaped[] = {
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
      {"\xe2\x80\x8f"
       "100001",
       "\\u200F100001"},
      {"one\xe2\x80\xa8two", "one\\u2028two"},
      {"\xef\xbb\xbf"
       "BOM",
       "\\uFEFFBOM"},
      {"\\x1B", "\\\\x1B"},
      {"<h1>BIG</h1>", "<h1>BIG</h1>"},
  };
  for (const auto& [raw, shown] : escaped) EXPECT_EQ(ui::ShownText(raw), shown);
  for (const std::string& raw : kHostile) {
    SCOPED_TRACE(raw);
    const QString shown = ui::ShownText(raw);
    ExpectNothingHidden(shown);
    ExpectRendersPlain(ui::PlainToolTip(shown), shown);
  }
  EXPECT_TRUE(ui::PlainToolTip(QString()).isEmpty()) << "no tooltip at all";
}

TEST(PlainText, ListTooltipsAndLabelsArePlain) {
  ui::ControllerTableModel model;
  ui::ControllerRow row;
  row.serial = ui::ShownText(
      "\xe2\x80\x8f"
      "100001");
  row.model = ui::ShownText("<h1>BIG</h1>");
  row.tip = ui::ShownText("<img src=\"/dev/zero\">\n\x1b[2J", true);
  row.result = QStringLiteral("Upgrade failed");
  row.reason = ui::ShownText("<img src=\"/dev/zero\"> \xef\xbb\xbf");
  model.SetRows({row});
  EXPECT_EQ(model.index(0, ui::kModelColumn).data().toString(), "<h1>BIG</h1>");
  EXPECT_EQ(model.index(0, ui::kSerialColumn).data().toString(), "\\u200F100001");
  const QString tip = model.index(0, ui::kModelColumn).data(Qt::ToolTipRole).toString();
  ExpectRendersPlain(tip, "<img src=\"/dev/zero\">\n\\x1B[2J");
  const QString reason = model.index(0, ui::kResultColumn).data(Qt::ToolTipRole).toString();
  // The result whole, then why.
  ExpectRendersPlain(reason, "Upgrade failed\n<img src=\"/dev/zero\"> \\uFEFF");

  QLabel label;
  label.resize(40, 20);
  ui::SetElidedText(&label, ui::ShownText("<h1>BIG</h1> <img src=\"/dev/zero\"> and more"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  ExpectRendersPlain(label.toolTip(), "<h1>BIG</h1> <img src=\"/dev/zero\"> and more");
}

}  // namespace
