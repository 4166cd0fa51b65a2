#include "nodevicedialog.h"

#include <QEvent>

#include "ui_nodevicedialog.h"

NoDeviceDialog::NoDeviceDialog(QWidget *parent) : QWidget(parent), ui(new Ui::nodevicedialog)
{
    ui->setupUi(this);
}

NoDeviceDialog::~NoDeviceDialog()
{
    delete ui;
}

void NoDeviceDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
