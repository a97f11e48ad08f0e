// SPDX-License-Identifier: Apache-2.0
#include "ui/dialog_support.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyleOptionGroupBox>
#include <QTimer>
#include <QtMath>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/message_box.h"
#include "support/printable.h"

// Resources of a static library are registered by hand.
static void InitResources() { Q_INIT_RESOURCE(brixmond); }

namespace ui {

const char* const kWholeNumberPrompt = "Please enter a whole number.";
// The upper limit is INT32_MAX, the most ParseWholeNumber accepts. That function lets negative
// numbers through, so code showing this prompt has to turn them away itself.
const char* const kNotNegativePrompt = "Please enter a whole number from 0 to 2147483647.";

// The resources are registered first because the ":/" paths cannot be found before that. With
// several sizes in one icon, Qt picks the one nearest to what a title bar or task switcher asks
// for.
QIcon AppIcon() {
  InitResources();
  QIcon icon;
  for (int size : {16, 32, 48, 128})
    icon.addFile(QStringLiteral(":/brixmond/icon-%1.png").arg(size));
  return icon;
}

namespace {

// Group boxes as the templates were drawn: the frame's top line runs
// through the middle of the title, and the title sits inside the frame.
bool IsDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// Frames and rings: a clear step from the window's colour either way.
QColor FrameColor(const QPalette& palette) {
  // On a dark window the lightened colour is used only if it gains more than 60 in lightness. Grey
  // 60 becomes 132 and passes, grey 30 becomes 66 and does not, and black would stay black; those
  // get mid-grey. A light window is darkened instead, 240 to 160.
  const QColor window = palette.color(QPalette::Window);
  return IsDark(palette) ? window.lighter(220).lightness() > window.lightness() + 60
                               ? window.lighter(220)
                               : QColor(128, 128, 128)
                         : window.darker(150);
}

// Takes over the layout and painting of group boxes and leaves other controls to the base style,
// adding outlines to some of them on a dark palette. Layout and painting both go through
// subControlRect, so the title's gap and the frame cannot drift apart.
class GroupBoxStyle : public QProxyStyle {
 public:
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !box) {
      return QProxyStyle::subControlRect(control, option, sub, widget);
    }
    const QFontMetrics metrics = widget ? widget->fontMetrics() : option->fontMetrics;
    const QRect r = option->rect;
    // The title's height sets the vertical layout: at 14 pixels the frame starts 7 below the top
    // and the contents 14 below.
    const int title = metrics.height();
    switch (sub) {
      case SC_GroupBoxFrame:
        return r.adjusted(0, title / 2, 0, 0);
      case SC_GroupBoxLabel:
        return QRect(r.x() + kTitleIndent, r.y(),
                     metrics.horizontalAdvance(box->text) + 2 * kTitlePadding, title);
      case SC_GroupBoxContents:
        return r.adjusted(2, title, -2, -2);
      default:
        // Other parts, a group box's check box among them, get an empty rectangle, so this style
        // suits titles without one.
        return QRect();
    }
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !box) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    const QRect frame = subControlRect(control, option, SC_GroupBoxFrame, widget);
    const QRect label = subControlRect(control, option, SC_GroupBoxLabel, widget);
    painter->save();
    // Etched: a dark line with a light one inside and below it, each one
    // device pixel wide, so that no scale rounds one over the other.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Edges are converted to device pixels, rounding outwards. QRect::right() is the last pixel
    // inside, hence the + 1. At a scale of 1.5 a frame from 0 to 99 gives l = 0 and r = 149.
    const int l = qFloor(frame.left() * dpr), t = qFloor(frame.top() * dpr);
    const int r = qCeil((frame.right() + 1) * dpr) - 1, b = qCeil((frame.bottom() + 1) * dpr) - 1;
    // Undoes the device scale, so one unit is one device pixel. The clip region and the lines
    // below are given in those units and must come after it.
    painter->scale(1 / dpr, 1 / dpr);
    // The title's rectangle is cut out of the clip, so the top line stops on both sides of the
    // text without a background having to be painted behind it.
    painter->setClipRegion(
        QRegion(QRect(qFloor(option->rect.x() * dpr), qFloor(option->rect.y() * dpr),
                      qCeil(option->rect.width() * dpr), qCeil(option->rect.height() * dpr)))
            .subtracted(QRegion(QRect(qFloor(label.x() * dpr), qFloor(label.y() * dpr),
                                      qCeil(label.width() * dpr), qCeil(label.height() * dpr)))));
    const QPalette& pal = option->palette;
    const QColor dark = FrameColor(pal);
    const QColor light =
        IsDark(pal) ? pal.color(QPalette::Window).darker(130) : pal.color(QPalette::Light);
    painter->setRenderHint(QPainter::Antialiasing, false);
    // The dark outline covers columns l to r - 1 and rows t to b - 1, which leaves column r and
    // row b free for the light one.
    painter->fillRect(QRect(l, t, r - l, 1), dark);
    painter->fillRect(QRect(l, t, 1, b - t), dark);
    painter->fillRect(QRect(r - 1, t, 1, b - t), dark);
    painter->fillRect(QRect(l, b - 1, r - l, 1), dark);
    // The light outline is the dark one moved a pixel right and down: inside it at the top and
    // left, outside it at the right and bottom.
    painter->fillRect(QRect(l + 1, t + 1, r - l - 2, 1), light);
    painter->fillRect(QRect(l + 1, t + 1, 1, b - t - 2), light);
    painter->fillRect(QRect(r, t, 1, b - t + 1), light);
    painter->fillRect(QRect(l, b, r - l + 1, 1), light);
    // Restored before the text is drawn, since the clip excludes the title and the scale would
    // shrink it.
    painter->restore();
    drawItemText(painter, label, Qt::AlignCenter | Qt::TextShowMnemonic, pal,
                 option->state & State_Enabled, box->text, QPalette::WindowText);
  }

  // Unchecked radio buttons keep a visible ring on a dark palette.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // The base style paints first, so the outlines below lie on top of its work.
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (!IsDark(option->palette)) return;
    if (element == PE_IndicatorRadioButton) {
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing, true);
      painter->setPen(QPen(FrameColor(option->palette), 1));
      painter->setBrush(Qt::NoBrush);
      // The inset keeps the one-pixel pen, which is centred on its path, within the control's
      // rectangle.
      painter->drawEllipse(QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5));
      painter->restore();
    } else if (element == PE_IndicatorCheckBox || element == PE_Frame) {
      // Unchecked boxes and list frames likewise.
      painter->save();
      painter->setPen(QPen(FrameColor(option->palette), 1));
      painter->setBrush(Qt::NoBrush);
      // Half a pixel inwards puts the centre of the pen in the middle of the border pixels; on the
      // bare edge the line would straddle two.
      painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
      painter->restore();
    } else if (element == PE_PanelLineEdit) {
      // Edit boxes keep a visible frame on a dark palette.
      painter->save();
      painter->setPen(QPen(FrameColor(option->palette), 1));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
      painter->restore();
    }
  }

  static constexpr int kTitleIndent = 6;
  static constexpr int kTitlePadding = 2;
};

// One style is shared by the dialogs' controls. QWidget::setStyle takes no ownership, so the
// application object becomes its parent. When that object goes, the QPointer turns null and the
// next call makes a new style.
QStyle* GroupBoxes() {
  static QPointer<GroupBoxStyle> style;
  if (!style) {
    style = new GroupBoxStyle;
    style->setParent(qApp);
  }
  return style;
}

// Group boxes, radio buttons and edit boxes drawn by the dialogs' style.
void StyleControls(QDialog* dialog) {
  // The search covers nested children but finds just the widgets that exist now, so controls added
  // later keep their old style.
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    if (qobject_cast<QGroupBox*>(w) || qobject_cast<QRadioButton*>(w) ||
        qobject_cast<QCheckBox*>(w) || qobject_cast<QLineEdit*>(w) ||
        qobject_cast<QAbstractScrollArea*>(w))
      w->setStyle(GroupBoxes());
  }
}

// Marks a scroll area whose frame its parent draws. PrepareLaidOutDialog sets it; OutsideFrames
// and the outer geometry functions read it.
constexpr const char* kFramedProperty = "brixmondFramed";

// Draws the frames of the scroll areas inside a widget just outside them.
// Drawn by the scroll area itself, the frame is painted over by its own
// viewport when a fractional scale rounds the viewport out to whole pixels.
class OutsideFrames : public QObject {
 public:
  using QObject::QObject;
  // Runs before the parent's own paint handler, which still gets the event because the base class
  // returns false. The lines lie outside the scroll areas, so the children do not cover them.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* parent = qobject_cast<QWidget*>(watched);
    if (parent && event->type() == QEvent::Paint) {
      QPainter painter(parent);
      const QColor line = FrameColor(parent->palette());
      for (QAbstractScrollArea* area :
           parent->findChildren<QAbstractScrollArea*>(Qt::FindDirectChildrenOnly)) {
        if (!area->property(kFramedProperty).toBool() || area->isHidden()) continue;
        const QRect r = area->geometry();
        // For an area at 10,10 of 100 by 50, the top line is at y 9 and the bottom one at y 60,
        // both from x 9 and 102 wide. They include the corners, so the side lines need only the
        // area's own height.
        painter.fillRect(QRect(r.left() - 1, r.top() - 1, r.width() + 2, 1), line);
        painter.fillRect(QRect(r.left() - 1, r.bottom() + 1, r.width() + 2, 1), line);
        painter.fillRect(QRect(r.left() - 1, r.top(), 1, r.height()), line);
        painter.fillRect(QRect(r.right() + 1, r.top(), 1, r.height()), line);
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

QFont DialogFont() {
  // The templates were laid out for a narrow 8 pt face: prefer one with
  // the same widths, else a condensed cut of the desktop's own.
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                    QStringLiteral("Arial"), QStringLiteral("Helvetica"), font.family()});
  font.setPointSizeF(8);
  // QFontInfo reports the face actually found, not the one asked for. Helvetica and the desktop's
  // own face end up with the condensed stretch.
  const QString family = QFontInfo(font).family();
  if (!family.startsWith(QLatin1String("Liberation")) && family != QLatin1String("Arimo") &&
      family != QLatin1String("Arial")) {
    font.setStretch(QFont::SemiCondensed);
  }
  return font;
}

void UseDialogFontEverywhere() { QApplication::setFont(DialogFont()); }

QString MessageText(const std::string& text) {
  // Control characters are escaped before the changes below, which therefore work on text that is
  // ready to show.
  QString out = ShownText(text, true);
  // Each line starts as a sentence does; reasons come in lower case.
  bool lineStart = true;
  for (qsizetype i = 0; i < out.size(); ++i) {
    if (out[i] == QLatin1Char('\n')) {
      lineStart = true;
    } else if (lineStart && !out[i].isSpace()) {
      // Leading spaces are passed over, so "  no reply" becomes "  No reply". The rest of the line
      // is left alone.
      out[i] = out[i].toUpper();
      lineStart = false;
    }
  }
  // A range of numbers is read as one: "0 to 255" never breaks.
  static const QRegularExpression range(QStringLiteral("(\\d) to (\\d)"));
  // The two digits are captured and put back, with no-break spaces around the "to" in place of the
  // ordinary ones.
  out.replace(range, QStringLiteral("\\1\u00A0to\u00A0\\2"));
  return out;
}

void SetElidedText(QLabel* label, const QString& text) {
  // The full text is kept on the label so that ReElide can shorten it afresh at a new width.
  // Starting from the shown text would never bring back what was cut.
  label->setProperty("brixmondFullText", text);
  const QFontMetrics metrics = label->fontMetrics();
  // Uses the label's present width and font, so both must be set before this call, or ReElide
  // called after they change.
  const QString shown = metrics.elidedText(text, Qt::ElideRight, label->width());
  // Outside text: never taken as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(shown);
  // The tooltip appears only when something was cut, and an earlier one is removed when the text
  // fits.
  label->setToolTip(shown == text ? QString() : PlainToolTip(text));
}

void ReElide(QLabel* label) {
  const QVariant full = label->property("brixmondFullText");
  // A label that never went through SetElidedText has no such property and is left untouched.
  if (full.isValid()) SetElidedText(label, full.toString());
}

bool IsFramed(const QWidget* widget) { return widget->property(kFramedProperty).toBool(); }

// The outer rectangle includes the frame drawn around the widget. For a framed one, 100 by 50 at
// 10,10 becomes 98 by 48 at 11,11, and OuterGeometry turns that back. The mark comes from
// PrepareLaidOutDialog, so that has to run first.
void SetOuterGeometry(QWidget* widget, const QRect& outer) {
  widget->setGeometry(IsFramed(widget) ? outer.adjusted(1, 1, -1, -1) : outer);
}

QRect OuterGeometry(const QWidget* widget) {
  return IsFramed(widget) ? widget->geometry().adjusted(-1, -1, 1, 1) : widget->geometry();
}

// Must run after the dialog's controls are created, since it searches for them, and before code
// that places them by outer geometry. A second run finds the treated areas without a frame and
// skips them.
void PrepareLaidOutDialog(QDialog* dialog) {
  InitResources();
  dialog->setWindowIcon(AppIcon());
  dialog->setFont(DialogFont());
  StyleControls(dialog);
  // Scroll areas lose their own frame for one drawn just outside them by
  // the widget they sit in; the layout leaves room for it.
  for (QAbstractScrollArea* area : dialog->findChildren<QAbstractScrollArea*>()) {
    QWidget* parent = area->parentWidget();
    // A scroll area inside another one sits on its viewport, whose parent is the outer area. Such
    // an area keeps its own frame, as does one directly without a parent to draw for it.
    if (area->frameShape() == QFrame::NoFrame || !parent ||
        qobject_cast<QAbstractScrollArea*>(parent->parentWidget()))
      continue;
    area->setFrameShape(QFrame::NoFrame);
    area->setProperty(kFramedProperty, true);
    // One filter draws for the parent's marked direct children, so a second scroll area in the
    // same parent must not install another. The filter is owned by the parent and goes with it.
    if (!parent->property("brixmondDrawsFrames").toBool()) {
      parent->setProperty("brixmondDrawsFrames", true);
      parent->installEventFilter(new OutsideFrames(parent));
    }
  }
}

// Latin-1 maps each byte to the character of the same value, so no input is invalid and ToWire
// gives the same bytes back. The length is passed along, so a zero byte does not end the text.
QString FromWire(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Characters above U+00FF have no byte in Latin-1 and do not survive this, so such text must be
// refused beforehand if it matters.
std::string ToWire(const QString& text) { return text.toLatin1().toStdString(); }

// Makes outside bytes visible without letting them act as control characters. Backslashes are
// doubled, so a literal "\n" in the input can be told from an escaped line break.
QString ShownText(const std::string& text, bool keepLineBreaks) {
  QString shown;
  shown.reserve(static_cast<qsizetype>(text.size()));
  static const char digits[] = "0123456789ABCDEF";
  const auto escape = [&shown](unsigned char c) {
    shown += QLatin1String("\\x");
    // The high half of the byte comes first: 0x1B gives "1" and then "B", shown as \x1B.
    shown += QLatin1Char(digits[c >> 4]);
    shown += QLatin1Char(digits[c & 0xF]);
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A length above 1 means a whole UTF-8 sequence, taken in one go. Otherwise the byte is
    // handled alone and the index moves on by one, so malformed text cannot stall the loop.
    const size_t n = c >= 0x80 ? Utf8SequenceLength(text, i) : 1;
    if (n > 1) {
      // PrintableText escapes C1 controls and hidden characters alike.
      shown += QString::fromUtf8(PrintableText(text.substr(i, n)));
      i += n;
      continue;
    }
    switch (c) {
      case '\r':
        // With line breaks kept, a carriage return is dropped, so CR LF gives one break and not a
        // stray "\r" before it.
        if (!keepLineBreaks) shown += QLatin1String("\\r");
        break;
      case '\n':
        shown += keepLineBreaks ? QLatin1String("\n") : QLatin1String("\\n");
        break;
      case '\t':
        shown += QLatin1String("\\t");
        break;
      case '\\':
        shown += QLatin1String("\\\\");
        break;
      default:
        // A stray byte reads as Latin-1, but for controls and the soft hyphen.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD)
          escape(c);
        else
          shown += QChar(c);
    }
    ++i;
  }
  return shown;
}

// Qt decides by itself whether a tooltip is rich text. Escaping the text and wrapping it in a tag
// settles that, so markup inside shows as typed; "pre" keeps the line breaks and stops wrapping.
// Empty text stays empty, as a wrapped one would count as a tooltip.
QString PlainToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
         QStringLiteral("</p>");
}

void SetLiteralButtonText(QPushButton* button, const QString& text) {
  QString escaped = text;
  // A single & in a button's text marks the shortcut letter and is not shown. Doubled it is
  // literal, so "A&B" is set as "A&&B".
  escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
  button->setText(escaped);
}

// Accepts an optional sign and decimal digits with spaces around them. On failure it returns false
// and leaves value as it was.
bool ParseWholeNumber(const QString& text, int32_t& value) {
  const QByteArray bytes = text.trimmed().toLatin1();
  if (bytes.isEmpty()) return false;
  const char* begin = bytes.constData();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  // Refuses numbers too big even for long long, text without digits, and anything after the
  // digits, as in "12a" or "1.5".
  if (errno != 0 || end == begin || *end != '\0') return false;
  if (!(bytes[0] == '-' || bytes[0] == '+' || (bytes[0] >= '0' && bytes[0] <= '9'))) return false;
  // Parsing in the wider type makes this check possible: 2147483648 parses but is refused, where a
  // direct conversion would have changed its value.
  if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

QPushButton* FocusedButton(QWidget* window) {
  // The window's own focus child: a key event reaches the window only
  // through it.
  auto* button = qobject_cast<QPushButton*>(window->focusWidget());
  // Null also stands for a disabled or hidden button, so a key press cannot trigger one that the
  // user could not click.
  if (!button || !button->isEnabled() || !button->isVisible()) return nullptr;
  return button;
}

namespace {

int ExecDialog(QDialog& dialog) { return dialog.exec(); }

QString ChooseFile(const FileDialogRequest& request) {
  QFileDialog dialog(request.parent, request.title, request.directory, request.filter);
  dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!request.defaultSuffix.isEmpty()) dialog.setDefaultSuffix(request.defaultSuffix);
  if (!request.initialName.isEmpty()) dialog.selectFile(request.initialName);
  // An empty string means the dialog was cancelled. In that case chosenFilter is not written.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  if (request.chosenFilter) *request.chosenFilter = dialog.selectedNameFilter();
  return dialog.selectedFiles().first();
}

bool OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

// A question whose safe answer, and Escape's, is No.
void SetUpYesNo(QMessageBox& box, const QString& text) {
  box.setWindowTitle(QStringLiteral("Brixmond"));
  box.setIcon(QMessageBox::Warning);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.setWindowIcon(AppIcon());
}

bool AskYesNo(QWidget* parent, const QString& text) {
  QMessageBox box(parent);
  SetUpYesNo(box, text);
  // Escape counts as No through the escape button, so dismissing the box gives false.
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

// Only the first line decides, and failure words are tried before "Success", so a line holding
// both gives a warning. Case matters, and the spaces keep "No " from matching "Note".
QMessageBox::Icon BoxIconFor(const std::string& text) {
  const std::string first = text.substr(0, text.find('\n'));
  for (const char* word : {"Fail", "Error", "Unable", "Refused", "refused", "Wrong", "Incomplete",
                           "No ", " not ", "Not "}) {
    if (first.find(word) != std::string::npos) return QMessageBox::Warning;
  }
  return first.find("Success") != std::string::npos ? QMessageBox::Information
                                                    : QMessageBox::NoIcon;
}

bool AskLive(QWidget* parent, const std::function<QString()>& text) {
  const QString first = text();
  // Empty text means the question no longer applies, so it is answered No without a box.
  if (first.isEmpty()) return false;
  QMessageBox box(parent);
  SetUpYesNo(box, first);
  QTimer again;
  // The lambda refers to the local box and to the caller's function. Both outlive it, because
  // exec() below does not return until the box is closed.
  QObject::connect(&again, &QTimer::timeout, &box, [&box, &text] {
    const QString now = text();
    if (now.isEmpty()) {
      // Closes the box as if No had been chosen, which makes exec() return that answer.
      box.done(QMessageBox::No);
    } else if (now != box.text()) {
      box.setText(now);
    }
  });
  // The text is asked for again twice a second, so what is shown can lag behind by up to half a
  // second.
  again.start(500);
  return box.exec() == QMessageBox::Yes;
}

namespace {
void OfferCopy(QWidget* parent, const QString& text, const QString& copy) {
  QMessageBox box(parent);
  box.setWindowTitle(QStringLiteral("Brixmond"));
  box.setIcon(QMessageBox::Warning);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  QPushButton* copyButton = box.addButton(QStringLiteral("&Copy Address"), QMessageBox::ActionRole);
  box.addButton(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setWindowIcon(AppIcon());
  box.exec();
  // A custom button has no standard code to test, so the clicked one is compared by pointer.
  if (box.clickedButton() == copyButton) QGuiApplication::clipboard()->setText(copy);
}
}  // namespace

namespace {
// Returns at once, unlike ExecDialog, so the dialog has to outlive the call. Raising and
// activating also bring forward one that was already open.
void ShowDialog(QDialog& dialog) {
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
}
}  // namespace

// Returns the one shared set by reference, so assigning to a member changes what later callers
// run. The initializers follow the order of the members in Hooks.
Hooks& DialogHooks() {
  static Hooks hooks{ExecDialog, ChooseFile, OpenUrl, AskYesNo, AskLive, OfferCopy, ShowDialog};
  return hooks;
}

void ResetDialogHooks() {
  // Assigns into the same object, so references already taken from DialogHooks stay valid. The
  // list must match the one above.
  DialogHooks() = Hooks{ExecDialog, ChooseFile, OpenUrl, AskYesNo, AskLive, OfferCopy, ShowDialog};
}

void InstallMessageBoxSink() {
  platform::SetMessageBoxSink([](const std::string& text) {
    // Over the window the user works in: a dialog beside the modal main
    // window (the rollout's) tells its own.
    QWidget* parent = QApplication::activeWindow();
    // There is no active window while another application has the focus; a modal dialog is tried
    // then. If that is missing too, the box opens without a parent.
    if (!parent || !parent->isVisible()) parent = QApplication::activeModalWidget();
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Brixmond"));
    box.setTextFormat(Qt::PlainText);
    box.setText(MessageText(text));
    // The icon is judged from the original text, not from MessageText's version, whose capitals
    // and no-break spaces could change which words match.
    box.setIcon(BoxIconFor(text));
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowIcon(AppIcon());
    // Blocks the sender until the user closes the box. As a widget, it must run on the GUI thread.
    box.exec();
  });
}

}  // namespace ui
