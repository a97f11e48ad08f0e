// SPDX-License-Identifier: Apache-2.0
// Every dialog at the scale this run was given (QT_SCALE_FACTOR,
// QT_FONT_DPI; the build runs it at several, and under a window manager
// on three screens with two sets of fonts): each text fits its control, no
// two controls overlap, everything stays inside the window, and the
// controls of a group box sit below its title, inside its frame.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>
#include <QtMath>
#include <memory>

#include "support/app.h"
#include "tests/ui/ui_testkit.h"
#include "ui/about_dlg.h"
#include "ui/brixmond_dlg.h"
#include "ui/change_ip_dlg.h"
#include "ui/controller_table.h"
#include "ui/dialog_support.h"
#include "ui/log_dlg.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/ui_log_dlg.h"

namespace {

std::string Name(const QWidget* w) { return w->objectName().toStdString(); }

// Room a control's text needs, in its own font.
int WidthWanted(QWidget* w) {
  const QFontMetrics metrics = w->fontMetrics();
  // A mnemonic's & is not drawn.
  auto shown = [](QString text) { return text.replace(QRegularExpression("&(.)"), "\\1"); };
  if (auto* button = qobject_cast<QPushButton*>(w))
    return metrics.horizontalAdvance(shown(button->text())) + 8;
  if (auto* radio = qobject_cast<QRadioButton*>(w)) {
    return metrics.horizontalAdvance(shown(radio->text())) +
           w->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
           w->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
  }
  if (auto* label = qobject_cast<QLabel*>(w)) {
    if (label->wordWrap() || !label->pixmap().isNull()) return 0;
    return metrics.horizontalAdvance(label->text());
  }
  return 0;
}

QRect Contents(QGroupBox* group) {
  QStyleOptionGroupBox option;
  option.initFrom(group);
  option.text = group->title();
  option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  const QRect label =
      group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
  const QRect frame =
      group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group);
  // Below the title, inside the frame's lines.
  return QRect(QPoint(frame.left() + 2, label.bottom() + 1), frame.bottomRight() - QPoint(2, 2))
      .translated(group->pos());
}

// The controls a user sees: the dialog's and its group boxes' own children
// (a list's scroll bars and header belong to the list).
void Collect(QWidget* parent, std::vector<QWidget*>& controls, std::vector<QGroupBox*>& groups) {
  for (QWidget* w : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->isWindow() || !w->isVisible()) continue;
    if (qobject_cast<QMenuBar*>(w)) continue;
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
      groups.push_back(group);
      Collect(group, controls, groups);
    } else {
      controls.push_back(w);
    }
  }
}

QRect InDialog(QWidget* w, QDialog* dialog) {
  const QRect outer = ui::OuterGeometry(w);
  return QRect(w->parentWidget()->mapTo(dialog, outer.topLeft()), outer.size());
}

void CheckLayout(QDialog* dialog) {
  SCOPED_TRACE(dialog->windowTitle().toStdString());
  const QRect window = dialog->rect();
  std::vector<QWidget*> controls;
  std::vector<QGroupBox*> groups;
  Collect(dialog, controls, groups);
  for (QWidget* w : controls) {
    EXPECT_TRUE(window.contains(InDialog(w, dialog))) << Name(w) << " leaves the window";
    EXPECT_LE(WidthWanted(w), w->width()) << Name(w) << " cuts its text";
  }
  for (QGroupBox* group : groups) {
    EXPECT_TRUE(window.contains(InDialog(group, dialog))) << Name(group) << " leaves the window";
    EXPECT_LE(group->fontMetrics().horizontalAdvance(group->title()) + 12, group->width())
        << Name(group);
  }
  for (size_t i = 0; i < controls.size(); ++i) {
    for (size_t j = i + 1; j < controls.size(); ++j) {
      EXPECT_FALSE(InDialog(controls[i], dialog).intersects(InDialog(controls[j], dialog)))
          << Name(controls[i]) << " overlaps " << Name(controls[j]);
    }
  }
  for (QGroupBox* group : groups) {
    const QRect inside = Contents(group).translated(-group->pos());
    for (QWidget* w : controls) {
      if (w->parentWidget() != group) continue;
      EXPECT_TRUE(inside.contains(ui::OuterGeometry(w)))
          << Name(w) << " is not inside the frame of " << Name(group) << " below its title";
    }
  }
}

class LayoutTest : public testing::Test {
 protected:
  LayoutTest() { CBrixmondApp::SetLogger(std::make_unique<CLogger>(10)); }
  ~LayoutTest() override { CBrixmondApp::SetLogger(nullptr); }
  // Tests and screenshots name the scale they ran at.
  static QString Scale() {
    const QString factor = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    const QString dpi = qEnvironmentVariable("QT_FONT_DPI");
    return dpi.isEmpty() ? "x" + factor : "dpi" + dpi;
  }
};

TEST_F(LayoutTest, MainDialog) {
  CBrixmondDlg dialog;  // not initialised: no network is needed for its layout
  dialog.show();
  CheckLayout(&dialog);
}

// At a fractional scale a scroll area's viewport is rounded out to whole
// pixels: its frame must still show on every side.
TEST_F(LayoutTest, ScrollAreaFramesShowWhole) {
  CBrixmondDlg dialog;
  dialog.show();
  const QImage image = dialog.grab().toImage();
  const qreal dpr = image.devicePixelRatio();
  const int window = qGray(dialog.palette().color(QPalette::Window).rgb());
  // Some device pixel of the logical line [from, from + 1) is dark.
  auto dark = [&](int from, bool column, int at) {
    for (int p = qFloor(from * dpr); p < qCeil((from + 1) * dpr); ++p) {
      const QPoint point = column ? QPoint(p, qFloor(at * dpr)) : QPoint(qFloor(at * dpr), p);
      if (qGray(image.pixel(point)) < window - 30) return true;
    }
    return false;
  };
  for (QAbstractScrollArea* area : dialog.findChildren<QAbstractScrollArea*>()) {
    if (!area->isVisible() || area->parentWidget()->inherits("QAbstractScrollArea")) continue;
    SCOPED_TRACE(Name(area));
    const QRect outer = InDialog(area, &dialog);
    const QPoint mid = outer.center();
    EXPECT_TRUE(dark(outer.left(), true, mid.y())) << "left";
    EXPECT_TRUE(dark(outer.right(), true, mid.y())) << "right";
    EXPECT_TRUE(dark(outer.top(), false, mid.x())) << "top";
    EXPECT_TRUE(dark(outer.bottom(), false, mid.x())) << "bottom";
  }
}

// Whatever the screen, the main window's frame, title bar included, starts
// inside the screen's free area with every button and the menu on it; the
// list takes the spare height (on 1366x768 at least 12 rows). Made larger,
// the list takes the room. The build runs it under a window manager on
// three screens, with a minimal machine's fonts and with a desktop's
// (BRIXMOND_TEST_FONTS names the family expected); the screen is saved as
// a picture.
TEST_F(LayoutTest, MainWindowFitsTheScreenAndTheListsGrow) {
  const QString fonts = qEnvironmentVariable("BRIXMOND_TEST_FONTS");
  if (!fonts.isEmpty()) {
    const QString family = QFontInfo(QApplication::font()).family();
    ASSERT_TRUE(family.contains(fonts))
        << "the fonts of this run (" << fonts.toStdString() << ") are missing, "
        << family.toStdString() << " is used: run scripts/setup";
  }
  CBrixmondDlg dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const bool managed = qEnvironmentVariableIsSet("BRIXMOND_TEST_WINDOW_MANAGER");
  if (managed) {
    // The window manager frames it, then the window fits its frame.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.frameGeometry() != dialog.geometry(); }, 5000))
        << "no window manager framed the window";
  }
  const QRect room = dialog.screen()->availableGeometry();
  (void)QTest::qWaitFor([&] { return room.contains(dialog.frameGeometry()); }, 2000);
  QTest::qWait(200);
  // A plant's list with a row picked: the web link shows, no transfer runs.
  ui::ControllerTableModel& model = dialog.listModel();
  model.Resize(300);
  for (int i = 0; i < model.rowCount(); ++i) {
    ui::ControllerRow row;
    row.serial = QString::number(300100 + i);
    row.model = QStringLiteral("VNT-C400");
    row.where = QStringLiteral("127.0.%1.%2 - UDP").arg(i / 200).arg(11 + i % 200);
    row.version = QStringLiteral("FW-1.2.3");
    row.warning = i % 7 == 0;
    row.state = QStringLiteral("Idle");
    row.result = QStringLiteral("Upgrade failed: checksum mismatch after the load");
    model.SetRow(i, row);
  }
  QTableView* list = dialog.controls().controllerList;
  list->selectRow(0);
  dialog.ShowWebLink(QStringLiteral("Open web page for VNT-C400 300100 127.0.0.11"));
  QTest::qWait(100);
  SCOPED_TRACE(QString("screen %1x%2 at %3, fonts %4")
                   .arg(room.width())
                   .arg(room.height())
                   .arg(Scale(), QFontInfo(QApplication::font()).family())
                   .toStdString());
  if (managed) {  // offscreen places windows its own way
    EXPECT_TRUE(room.contains(dialog.frameGeometry()))
        << "frame " << dialog.frameGeometry().y() << "+" << dialog.frameGeometry().height()
        << " in " << room.y() << "+" << room.height();
  }
  std::vector<QWidget*> shown;
  for (auto* button : dialog.findChildren<QPushButton*>()) shown.push_back(button);
  shown.push_back(dialog.menuBar());
  for (QWidget* w : shown) {
    if (w->isHidden() && w != dialog.controls().webLinkButton) continue;
    const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
    EXPECT_TRUE(room.contains(global)) << Name(w) << " is off the screen";
  }
  CheckLayout(&dialog);
  const int rows = list->viewport()->height() / list->verticalHeader()->defaultSectionSize();
  // 1366x768 at 100%, and the same room at other scales; 1600x1200 at 200%
  // (800x600).
  if (room.height() >= 730) {
    EXPECT_GE(rows, 12) << "rows of the list";
  }
  EXPECT_GE(rows, 10) << "rows of the list";
  // Every column in the list's width: no sideways scrolling for Last
  // Result, which keeps room for its title; the serial numbers whole.
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << "the list scrolls sideways";
  EXPECT_LE(list->columnViewportPosition(ui::kResultColumn) +
                list->horizontalHeader()->fontMetrics().horizontalAdvance("Last Result"),
            list->viewport()->width())
      << "Last Result is off the list";
  EXPECT_GE(list->columnWidth(ui::kSerialColumn),
            list->fontMetrics().horizontalAdvance("300399") + list->iconSize().width() + 8);
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    uitest::SaveScreen(QString("main-window-%1x%2-%3-%4")
                           .arg(room.width())
                           .arg(room.height())
                           .arg(Scale(), fonts.isEmpty() ? QStringLiteral("minimal") : fonts));
  }

  // Larger: the list takes the extra height and width; the buttons keep
  // their size and Close its corner.
  QPushButton* close = dialog.controls().closeButton;
  dialog.resize(dialog.minimumSizeHint());
  QTest::qWait(50);
  const QSize listBefore = list->size();
  const QSize closeBefore = close->size();
  const int closeMargin = dialog.width() - close->geometry().right();
  dialog.resize(dialog.size() + QSize(120, 90));
  QTest::qWait(50);
  // A fractional scale rounds each piece of the layout.
  EXPECT_NEAR(list->width(), listBefore.width() + 120, 1);
  EXPECT_NEAR(list->height(), listBefore.height() + 90, 1);
  EXPECT_EQ(close->size(), closeBefore);
  EXPECT_NEAR(dialog.width() - close->geometry().right(), closeMargin, 1);
  CheckLayout(&dialog);

  CLogDlg viewer;
  viewer.show();
  const QSize logBefore = viewer.controls().logList->size();
  viewer.resize(viewer.size() + QSize(100, 80));
  EXPECT_EQ(viewer.controls().logList->size(), logBefore + QSize(100, 80));
}

TEST_F(LayoutTest, SideDialogs) {
  CCtrChangeIPDlg changeIP;
  changeIP.show();
  CheckLayout(&changeIP);
  uitest::SaveScreenshot(&changeIP, "change-ip-" + Scale());
  CLogDlg viewer;
  viewer.show();
  CheckLayout(&viewer);
  CAboutDlg about;
  about.show();
  CheckLayout(&about);
  // A title bar shows the whole title beside its buttons.
  EXPECT_GE(about.width(), about.fontMetrics().horizontalAdvance(about.windowTitle()) + 100);
  uitest::SaveScreenshot(&about, "about-" + Scale());
}

}  // namespace
