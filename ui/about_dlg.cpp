// SPDX-License-Identifier: Apache-2.0
#include "ui/about_dlg.h"

#include <QFontMetrics>
#include <algorithm>

#include "ui/dialog_support.h"
#include "ui/ui_about_dlg.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CAboutDlg>()) {
  ui_->setupUi(this);
  ui::PrepareLaidOutDialog(this);
  // Wide enough that a window manager's title bar shows the whole title
  // beside its buttons: a bold title a fifth larger, and room for three
  // buttons and the icon.
  QFont title = font();
  title.setBold(true);
  title.setPointSizeF(title.pointSizeF() * 1.2);
  const int wanted =
      QFontMetrics(title).horizontalAdvance(windowTitle()) + 6 * QFontMetrics(title).height() + 40;
  adjustSize();
  setFixedSize(std::max(width(), wanted), height());
}

CAboutDlg::~CAboutDlg() = default;
