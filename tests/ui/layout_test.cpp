// Every dialog at the scale this run was given (QT_SCALE_FACTOR,
// QT_FONT_DPI; the build runs it at several): each text fits its control,
// no two controls overlap, everything stays inside the window, and the
// controls of a group box sit below its title, inside its frame.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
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
#include "ui/dialog_support.h"
#include "ui/elastic_layout.h"
#include "ui/log_dlg.h"
#include "ui/ui_brixmond_dlg.h"
#include "ui/ui_log_dlg.h"

namespace {

std::string Name(const QWidget* w) { return w->objectName().toStdString(); }

// Room a control's text needs, in its own font.
int WidthWanted(QWidget* w) {
  const QFontMetrics metrics = w->fontMetrics();
  if (auto* button = qobject_cast<QPushButton*>(w))
    return metrics.horizontalAdvance(button->text()) + 8;
  if (auto* radio = qobject_cast<QRadioButton*>(w)) {
    return metrics.horizontalAdvance(radio->text()) +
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

void CheckLayout(QDialog* dialog) {
  SCOPED_TRACE(dialog->windowTitle().toStdString());
  const QRect window = dialog->rect();
  std::vector<QWidget*> controls;
  std::vector<QGroupBox*> groups;
  for (QWidget* w : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Set aside by the arrangement for short screens.
    if (w->isHidden() && w->geometry().isEmpty()) continue;
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
      groups.push_back(group);
    } else {
      controls.push_back(w);
    }
    EXPECT_TRUE(window.contains(ui::OuterGeometry(w))) << Name(w) << " leaves the window";
    EXPECT_LE(WidthWanted(w), w->width()) << Name(w) << " cuts its text";
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
      EXPECT_LE(w->fontMetrics().horizontalAdvance(group->title()) + 12, w->width()) << Name(w);
    }
  }
  for (size_t i = 0; i < controls.size(); ++i) {
    for (size_t j = i + 1; j < controls.size(); ++j) {
      EXPECT_FALSE(ui::OuterGeometry(controls[i]).intersects(ui::OuterGeometry(controls[j])))
          << Name(controls[i]) << " overlaps " << Name(controls[j]);
    }
  }
  for (QGroupBox* group : groups) {
    const QRect inside = Contents(group);
    for (QWidget* w : controls) {
      const QRect r = ui::OuterGeometry(w);
      if (!group->geometry().intersects(r)) continue;
      EXPECT_TRUE(inside.contains(r))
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
  for (QAbstractScrollArea* area :
       dialog.findChildren<QAbstractScrollArea*>(Qt::FindDirectChildrenOnly)) {
    SCOPED_TRACE(Name(area));
    const QRect outer = ui::OuterGeometry(area);
    const QPoint mid = outer.center();
    EXPECT_TRUE(dark(outer.left(), true, mid.y())) << "left";
    EXPECT_TRUE(dark(outer.right(), true, mid.y())) << "right";
    EXPECT_TRUE(dark(outer.top(), false, mid.x())) << "top";
    EXPECT_TRUE(dark(outer.bottom(), false, mid.x())) << "bottom";
  }
}

// Whatever the screen, the main window starts inside its free area with
// every button and the menu on it, giving up list height for that; made
// larger, the lists take the room. Under Xvfb (the build runs it at
// 1366x768 and at 1600x1200 scaled 2) the screen is saved as a picture.
TEST_F(LayoutTest, MainWindowFitsTheScreenAndTheListsGrow) {
  CBrixmondDlg dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const QRect room = dialog.screen()->availableGeometry();
  SCOPED_TRACE(QString("screen %1x%2 at %3")
                   .arg(room.width())
                   .arg(room.height())
                   .arg(Scale())
                   .toStdString());
  EXPECT_TRUE(room.contains(dialog.frameGeometry()));
  std::vector<QWidget*> shown;
  for (auto* button : dialog.findChildren<QPushButton*>()) shown.push_back(button);
  shown.push_back(dialog.menuBar());
  for (QWidget* w : shown) {
    if (w->isHidden() && w != dialog.controls().webLinkButton) continue;
    const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
    EXPECT_TRUE(room.contains(global)) << Name(w) << " is off the screen";
  }
  CheckLayout(&dialog);
  const QSize natural = dialog.elasticLayout().naturalSize();
  EXPECT_EQ(dialog.width(), natural.width()) << "only the height gives way";
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    uitest::SaveScreenshot(
        &dialog, QString("main-dialog-%1x%2-%3").arg(room.width()).arg(room.height()).arg(Scale()));
  }

  // Larger: the list takes the extra height and the list the width; the
  // buttons keep their size and Close its corner.
  QTableView* list = dialog.controls().controllerList;
  QPushButton* close = dialog.controls().closeButton;
  dialog.resize(natural);
  const QSize listBefore = list->size();
  const QSize closeBefore = close->size();
  const int closeMargin = dialog.width() - close->geometry().right();
  dialog.resize(natural + QSize(120, 90));
  EXPECT_EQ(list->size(), listBefore + QSize(120, 90));
  EXPECT_EQ(close->size(), closeBefore);
  EXPECT_EQ(dialog.width() - close->geometry().right(), closeMargin);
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
  uitest::SaveScreenshot(&about, "about-" + Scale());
}

}  // namespace
