/*
 * Limits a line edit to the characters and shape of a dotted IPv4 address, and separately judges
 * and normalises the text read back from it.
 */
#include "ui/ip_address_edit.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStringList>

namespace ui {

void MakeIPAddressEdit(QLineEdit* edit) {
  // Every field is optional here so that half-typed text such as "10..5" stays editable;
  // IsCompleteAddress is the stricter test.
  static const QRegularExpression pattern(
      QStringLiteral("^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)?\\.){0,3}"
                     "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)?$"));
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

QString DottedText(const QString& typed) {
  const QString text = typed.trimmed();
  if (!IsCompleteAddress(text)) return text;
  QStringList out;
  for (const QString& f : text.split(QLatin1Char('.'))) out.append(QString::number(f.toInt()));
  return out.join(QLatin1Char('.'));
}

}  // namespace ui
