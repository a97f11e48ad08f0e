// An edit box for an IPv4 address: digits and dots only, four fields of at
// most 255, read back as dotted-decimal text.
#pragma once

#include <QString>

class QLineEdit;

namespace ui {

void MakeIPAddressEdit(QLineEdit* edit);
// Four numbers of 0 to 255, each typed, separated by dots.
bool IsCompleteAddress(const QString& typed);
// "" when nothing is typed; a complete address in its plain form; anything
// else as it was typed, never filled up with zeros.
QString DottedText(const QString& typed);

}  // namespace ui
