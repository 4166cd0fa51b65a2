// The page shown when no device is attached, or when every attached device is
// one the system will not let this user open. Main thread only.
#pragma once

#include <QWidget>

class QLabel;

namespace Ui {
class nodevicedialog;
}

class NoDeviceDialog : public QWidget
{
    Q_OBJECT
public:
    explicit NoDeviceDialog(QWidget *parent = nullptr);
    ~NoDeviceDialog() override;

    // Replaces the request to connect a device with why the attached ones
    // cannot be opened (`detail`, rich text); an empty `detail` asks for a
    // device again.
    void setRefusal(const QString &detail);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyRefusal();

    Ui::nodevicedialog *ui;
    QLabel *m_refusedLabel; // "refusedDeviceLabel"
    QString m_refusal;
};
