#include "ui/ip_address_edit.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStringList>

namespace ui {

void MakeIPAddressEdit(QLineEdit* edit) {
  static const QRegularExpression pattern(
      QStringLiteral("^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)?\\.){0,3}"
                     "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)?$"));
  edit->setValidator(new QRegularExpressionValidator(pattern, edit));
  edit->setMaxLength(15);
}

QString DottedText(const QString& typed) {
  QStringList fields = typed.trimmed().split(QLatin1Char('.'));
  bool any = false;
  for (const QString& f : fields) any = any || !f.isEmpty();
  if (!any) return QString();
  while (fields.size() < 4) fields.append(QString());
  QStringList out;
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    const int v = fields[i].toInt(&ok);
    out.append(QString::number(ok && v >= 0 && v <= 255 ? v : 0));
  }
  return out.join(QLatin1Char('.'));
}

}  // namespace ui
