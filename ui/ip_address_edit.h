// An edit box for an IPv4 address: digits and dots only, four fields of at
// most 255, read back as dotted-decimal text.
#pragma once

#include <QString>

class QLineEdit;

namespace ui {

void MakeIPAddressEdit(QLineEdit* edit);
// "" when every field is blank; otherwise four fields, blanks read as 0.
QString DottedText(const QString& typed);

}  // namespace ui
