// SPDX-License-Identifier: Apache-2.0
// An edit box for an IPv4 address: digits and dots only, four fields of at
// most three digits, read back as dotted-decimal text. What is typed stays
// as typed: a number above 255 is told, never cut.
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
// What is wrong with a field already typed (above 255, or a leading zero),
// or "" while the text can still become an address.
QString TypingProblem(const QString& typed);

}  // namespace ui
