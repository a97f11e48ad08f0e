/*
 * Builds the about box from its form and fixes it at its initial size.
 */
#include "ui/about_dlg.h"

#include "ui/dialog_support.h"
#include "ui/ui_about_dlg.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CAboutDlg>()) {
  ui_->setupUi(this);
  ui::PrepareDialog(this);
  setFixedSize(size());
}

CAboutDlg::~CAboutDlg() = default;
