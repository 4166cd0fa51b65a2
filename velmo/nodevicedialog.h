// The page shown when no device is attached. Main thread only.
#pragma once

#include <QWidget>

namespace Ui {
class nodevicedialog;
}

class NoDeviceDialog : public QWidget
{
    Q_OBJECT
public:
    explicit NoDeviceDialog(QWidget *parent = nullptr);
    ~NoDeviceDialog() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    Ui::nodevicedialog *ui;
};
