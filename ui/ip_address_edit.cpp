// SPDX-License-Identifier: Apache-2.0
#include "ui/ip_address_edit.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStringList>

namespace ui {

void MakeIPAddressEdit(QLineEdit* edit) {
  // Any digits, so 256 shows with its message instead of losing its 6.
  static const QRegularExpression pattern(QStringLiteral("^(\\d{0,3}\\.){0,3}\\d{0,3}$"));
  edit->setValidator(new QRegularExpressionValidator(pattern, edit));
  edit->setMaxLength(15);
}

bool IsCompleteAddress(const QString& typed) {
  const QStringList fields = typed.trimmed().split(QLatin1Char('.'));
  if (fields.size() != 4) return false;
  for (const QString& f : fields) {
    bool ok = false;
    const int v = f.toInt(&ok);
    if (f.isEmpty() || f.size() > 3 || !ok || v < 0 || v > 255) return false;
    // toInt also takes a sign, so "+5" passes the range test and is refused only here.
    for (QChar c : f)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

QString DottedText(const QString& typed) { return typed.trimmed(); }

QString TypingProblem(const QString& typed) {
  const QStringList fields = typed.trimmed().split(QLatin1Char('.'));
  for (int i = 0; i < fields.size(); ++i) {
    const QString& f = fields[i];
    if (f.isEmpty()) continue;
    if (f.toInt() > 255) return QStringLiteral("%1 is more than 255").arg(f);
    // A field is done once a dot follows it; 0 alone is a number.
    if (f.size() > 1 && f.startsWith(QLatin1Char('0')))
      return QStringLiteral("%1 has a leading zero").arg(f);
  }
  return {};
}

}  // namespace ui
