// The picture's scale: View › Scale (Fit, Actual size, Integer), kept as the
// setting "view/scale", and the one-step "Resize window to the target".
#include <algorithm>

#include <QAction>
#include <QActionGroup>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "input/viewscale.h"
#include "kvmmainwindow_p.h"
#include "ui_kvmmainwindow.h"

using namespace mainwindow;

namespace {

constexpr char ScaleKey[] = "view/scale";
constexpr int NoticeMs = 5000;

} // namespace

void KvmMainWindow::setupScaleMenu()
{
    auto *menu = new QMenu(tr("&Scale"), this);
    menu->setObjectName(QStringLiteral("scaleMenu"));
    ui->menuView->addMenu(menu);
    m_scaleGroup = new QActionGroup(menu);
    const struct
    {
        input::ScaleMode mode;
        QString title;
    } modes[] = {
        {input::ScaleMode::Fit, tr("&Fit")},
        {input::ScaleMode::ActualSize, tr("&Actual size")},
        {input::ScaleMode::Integer, tr("&Integer")},
    };
    for (const auto &m : modes) {
        QAction *action = menu->addAction(m.title);
        const QString name = QString::fromLatin1(input::scaleModeName(m.mode));
        action->setObjectName(QStringLiteral("scale_") + name);
        action->setData(name);
        action->setCheckable(true);
        action->setChecked(m.mode == input::ScaleMode::Fit);
        m_scaleGroup->addAction(action);
        connect(action, &QAction::triggered, this, [this, name] {
            setScaleMode(name);
            QSettings(QSettings::NativeFormat, QSettings::UserScope, Company, App)
                .setValue(ScaleKey, name);
        });
    }
    menu->addSeparator();
    QAction *resize = menu->addAction(tr("&Resize window to the target"));
    resize->setObjectName(QStringLiteral("resizeToTargetAction"));
    connect(resize, &QAction::triggered, this, &KvmMainWindow::resizeToTarget);
    // The whole factors multiply the captured picture's size.
    connect(m_controller, &KvmController::captureFormat, ui->kvmView,
            [this](QSize size, double) { ui->kvmView->setCaptureSize(size); });
}

void KvmMainWindow::restoreScaleMode(const QSettings &settings)
{
    setScaleMode(settings.value(ScaleKey).toString());
}

void KvmMainWindow::setScaleMode(const QString &name)
{
    // An unknown or damaged value is Fit, the mode of settings made before
    // there was a choice.
    const input::ScaleMode mode = input::scaleModeFromName(name.toStdString());
    const QString known = QString::fromLatin1(input::scaleModeName(mode));
    for (QAction *action : m_scaleGroup->actions())
        action->setChecked(action->data().toString() == known);
    ui->kvmView->setScaleMode(mode);
}

void KvmMainWindow::resizeToTarget()
{
    const QSize target = ui->kvmView->targetSize();
    if (target.isEmpty()) {
        statusBar()->showMessage(tr("No target picture to size the window to."), NoticeMs);
        return;
    }
    if (windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized)) {
        statusBar()->showMessage(
            tr("Leave full screen or the maximised window to size it to the target."), NoticeMs);
        return;
    }
    // The window around the view (menu, tool and status bars, the frame the
    // window manager draws) stays as it is; the view takes the target's size.
    const QSize around = size() - ui->kvmView->size();
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize wanted = target + around;
    const QScreen *screen = this->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    if (available.isEmpty() || wanted.width() + frame.width() > available.width() ||
        wanted.height() + frame.height() > available.height()) {
        statusBar()->showMessage(
            tr("The target's %1x%2 picture needs a %3x%4 window; the screen has room for %5x%6.")
                .arg(target.width())
                .arg(target.height())
                .arg(wanted.width() + frame.width())
                .arg(wanted.height() + frame.height())
                .arg(available.width())
                .arg(available.height()),
            NoticeMs);
        return;
    }
    // Menus, tool bar and status bar set a least width: a smaller target
    // keeps its size, with bands beside it.
    const QSize least = minimumSizeHint().expandedTo(minimumSize());
    if (wanted.width() < least.width() || wanted.height() < least.height())
        statusBar()->showMessage(tr("The window cannot be smaller than %1x%2: the picture keeps "
                                    "its size, with bands around it.")
                                     .arg(least.width())
                                     .arg(least.height()),
                                 NoticeMs);
    resize(wanted);
    // Kept on the screen: a window that grew past its edge is moved back.
    QRect g = frameGeometry();
    g.setSize(wanted + frame);
    if (!available.contains(g)) {
        g.moveLeft(std::clamp(g.left(), available.left(), available.right() + 1 - g.width()));
        g.moveTop(std::clamp(g.top(), available.top(), available.bottom() + 1 - g.height()));
        move(g.topLeft());
    }
}
