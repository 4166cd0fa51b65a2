#include "devicelistdialog.h"

#include <QAbstractItemModel>
#include <QEvent>

#include "ui_devicelistdialog.h"

DeviceListDialog::DeviceListDialog(QAbstractItemModel *model, QWidget *parent)
    : QWidget(parent), ui(new Ui::DeviceListDialog)
{
    ui->setupUi(this);
    ui->deviceListCombo->setModel(model);
}

DeviceListDialog::~DeviceListDialog()
{
    delete ui;
}

void DeviceListDialog::updateIndex(const QModelIndex &index)
{
    if (index.row() >= 0 && index.column() >= 0 && index.model() &&
        index.model() == ui->deviceListCombo->model())
        ui->deviceListCombo->setCurrentIndex(index.row());
    else
        ui->deviceListCombo->setCurrentIndex(-1);
}

void DeviceListDialog::on_connectButton_clicked()
{
    const int row = ui->deviceListCombo->currentIndex();
    if (row < 0)
        return;
    emit selected(ui->deviceListCombo->model()->index(row, 0));
}

void DeviceListDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
