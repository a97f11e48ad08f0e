// Every dialog at the scale this run was given (QT_SCALE_FACTOR,
// QT_FONT_DPI; the build runs it at several): each text fits its control,
// no two controls overlap, everything stays inside the window, and the
// controls of a group box sit below its title, inside its frame.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QtMath>
#include <memory>

#include "support/app.h"
#include "tests/ui/ui_testkit.h"
#include "ui/about_dlg.h"
#include "ui/brixmond_dlg.h"
#include "ui/change_ip_dlg.h"
#include "ui/dialog_support.h"
#include "ui/log_dlg.h"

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
