// SPDX-License-Identifier: Apache-2.0
// What the dialogs share: their look (icon, 8 pt font, dialog units scaled
// to the screen), the whole-number boxes, and the hooks through which every
// modal step runs, so tests can drive the dialogs without nested loops.
#pragma once

#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QRect>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <string>

class QDialog;
class QWidget;
class QPushButton;
class QLabel;

namespace ui {

QIcon AppIcon();

// The one font of the program's dialogs and message boxes.
QFont DialogFont();
// Makes it the application's, for message boxes, menus and file dialogs.
void UseDialogFontEverywhere();

// A message box's text: lines begin with a capital, and a range of
// numbers ("0 to 255") is kept on one line.
QString MessageText(const std::string& text);
// The icon a message box carries: a warning for a failure or refusal, none
// for a success or a plain note.
QMessageBox::Icon BoxIconFor(const std::string& text);

// Shows as much of text as the label's width allows, with an ellipsis and
// the whole text as tooltip when cut; ReElide after the label resized.
void SetElidedText(QLabel* label, const QString& text);
void ReElide(QLabel* label);

// Icon, font and group boxes of a dialog that Qt's layouts arrange.
void PrepareLaidOutDialog(QDialog* dialog);

// A widget's place in the template, its frame included.
void SetOuterGeometry(QWidget* widget, const QRect& outer);
QRect OuterGeometry(const QWidget* widget);

// Controller texts are 8-bit strings: every byte stays one character.
QString FromWire(const std::string& text);
std::string ToWire(const QString& text);

// Outside text (a controller's, a file's name) as the desktop shows it, by
// the one escaping rule: controls, hidden characters (U+200F, U+2028, the
// BOM ...) and backslashes as escapes ("\r", "\n", "\t", "\x1B", "\u200F",
// "\\"); well-formed UTF-8 read as such, any other byte as its Latin-1
// letter. With keepLineBreaks, "\n" stays and "\r" is dropped.
QString ShownText(const std::string& text, bool keepLineBreaks = false);

// A tooltip Qt shows as the plain text it is: tooltips are taken as rich
// text when they look like it, and "<img src=...>" would be loaded.
QString PlainToolTip(const QString& text);

// A push button's caption shown literally ('&' is not a mnemonic).
void SetLiteralButtonText(QPushButton* button, const QString& text);

// A whole number as the dialogs accept it: optional blanks around an
// optionally signed decimal that fits in 32 bits.
bool ParseWholeNumber(const QString& text, int32_t& value);
// The prompt shown when a box does not hold one.
extern const char* const kWholeNumberPrompt;
// The prompt shown when a count or a time-out box holds a negative number.
extern const char* const kNotNegativePrompt;

// The push button that has the keyboard focus in the window, if any: Enter
// presses it, as on the platform the dialogs were designed for.
QPushButton* FocusedButton(QWidget* window);

struct FileDialogRequest {
  QWidget* parent = nullptr;
  bool save = false;
  QString title;
  QString filter;  // Qt form: "Name (*.ext);;All Files (*)"
  QString defaultSuffix;
  QString initialName;
  QString directory;
  // Receives the name filter chosen, when not null.
  QString* chosenFilter = nullptr;
};

// Modal steps; tests replace them. Defaults run the real Qt dialogs.
struct Hooks {
  // Runs a dialog modally and returns its result code.
  std::function<int(QDialog&)> execDialog;
  // Returns the chosen path, or an empty text when cancelled.
  std::function<QString(const FileDialogRequest&)> chooseFile;
  // Opens a URL in the user's browser; false when that failed.
  std::function<bool(const QUrl&)> openUrl;
  // Asks a question with Yes and No (No the default); true for Yes.
  std::function<bool(QWidget* parent, const QString& text)> askYesNo;
  // The same about a state that changes while it is asked: text() is read
  // again twice a second; when it turns empty the state asked about is
  // gone and the question closes as No.
  std::function<bool(QWidget* parent, const std::function<QString()>& text)> askLive;
  // Tells text in a box with a button that copies `copy` to the clipboard.
  std::function<void(QWidget* parent, const QString& text, const QString& copy)> offerCopy;
  // Shows a dialog that works beside the window that opened it (not
  // modal) and returns at once.
  std::function<void(QDialog&)> showDialog;
};
Hooks& DialogHooks();
// The default askLive: a Yes/No box whose text follows text().
bool AskLive(QWidget* parent, const std::function<QString()>& text);
void ResetDialogHooks();

// The desktop's message box for platform::ShowMessageBox: plain text, one
// OK button, modal to the active window.
void InstallMessageBoxSink();

}  // namespace ui
