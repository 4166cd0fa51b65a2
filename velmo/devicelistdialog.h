// The device chooser page, shown when several devices are attached and none
// is active. Main thread only.
#pragma once

#include <QModelIndex>
#include <QWidget>

class QAbstractItemModel;

namespace Ui {
class DeviceListDialog;
}

class DeviceListDialog : public QWidget
{
    Q_OBJECT
public:
    DeviceListDialog(QAbstractItemModel *model, QWidget *parent = nullptr);
    ~DeviceListDialog() override;

    // Selects the index's row when it belongs to the combo's model; otherwise
    // clears the selection.
    void updateIndex(const QModelIndex &index);

signals:
    void selected(const QModelIndex &index);

public slots:
    void on_connectButton_clicked();

protected:
    void changeEvent(QEvent *event) override;

private:
    Ui::DeviceListDialog *ui;
};
