/*
 * Offers the rows of a device model in a combo box and hands the picked one out through
 * `selected`. Outside code moves the choice with `updateIndex`, and the rowsInserted handler picks
 * the first row when devices appear while none is chosen.
 */
#include "devicelistdialog.h"

#include <QAbstractItemModel>
#include <QEvent>

#include "ui_devicelistdialog.h"

DeviceListDialog::DeviceListDialog(QAbstractItemModel *model, QWidget *parent)
    : QWidget(parent), ui(new Ui::DeviceListDialog)
{
    ui->setupUi(this);
    ui->deviceListCombo->setModel(model);
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] {
        if (ui->deviceListCombo->currentIndex() < 0 && ui->deviceListCombo->count() > 0)
            ui->deviceListCombo->setCurrentIndex(0);
    });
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
        // No choice made: the first device is offered, so that Connect
        // always has one to connect.
        ui->deviceListCombo->setCurrentIndex(ui->deviceListCombo->count() > 0 ? 0 : -1);
}

// The setupUi that uic generates connects slots by this name pattern, so a rename would cut the
// button off without a compile error.
void DeviceListDialog::on_connectButton_clicked()
{
    const int row = ui->deviceListCombo->currentIndex();
    // Without a choice the index is -1 and nothing is emitted.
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
