/*
 * Shows one of two states, chosen by whether m_refusal is empty: the request to connect a device,
 * or another headline with the refusal text below it. setRefusal stores the text and applyRefusal
 * sets both labels from it, so the same state can be written again after a language change.
 */
#include "nodevicedialog.h"

#include <QEvent>
#include <QLabel>

#include "ui_nodevicedialog.h"

NoDeviceDialog::NoDeviceDialog(QWidget *parent)
    : QWidget(parent), ui(new Ui::nodevicedialog), m_refusedLabel(new QLabel(this))
{
    ui->setupUi(this);
    m_refusedLabel->setObjectName(QStringLiteral("refusedDeviceLabel"));
    m_refusedLabel->setStyleSheet(
        QStringLiteral("#refusedDeviceLabel { color: white; font-size: 11pt; }"));
    m_refusedLabel->setWordWrap(true);
    m_refusedLabel->setTextFormat(Qt::RichText);
    m_refusedLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_refusedLabel->setMaximumWidth(640);
    m_refusedLabel->hide();
    // Under the headline, above the lower spacer.
    ui->gridLayout->removeItem(ui->verticalSpacer_2);
    ui->gridLayout->addWidget(m_refusedLabel, 2, 1);
    ui->gridLayout->addItem(ui->verticalSpacer_2, 3, 1);
}

NoDeviceDialog::~NoDeviceDialog()
{
    // The generated form object is not a QObject child, so nothing else deletes it.
    delete ui;
}

void NoDeviceDialog::setRefusal(const QString &detail)
{
    m_refusal = detail;
    applyRefusal();
}

void NoDeviceDialog::applyRefusal()
{
    if (m_refusal.isEmpty()) {
        ui->noDeviceLabel->setText(tr("Please connect your Tovrin 3.0"));
        m_refusedLabel->clear();
        m_refusedLabel->hide();
    } else {
        ui->noDeviceLabel->setText(tr("Velmo may not open your Tovrin 3.0"));
        m_refusedLabel->setText(m_refusal);
        m_refusedLabel->show();
    }
}

void NoDeviceDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // retranslateUi puts the form's own texts back, so the headline for the current state must
        // be set after it.
        applyRefusal();
    }
    QWidget::changeEvent(event);
}
