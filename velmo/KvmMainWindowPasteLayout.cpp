// The target's keyboard layout for paste as keystrokes: the setting
// "paste/layout", Edit › Paste Layout, and the keys of a text on that layout.
//
// The keys go to the target as physical positions and its own layout makes
// characters of them, so the paste must type with the target's layout, not
// the host's. The host's layout is only the first guess, until the user
// chooses.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include <QAction>
#include <QActionGroup>
#include <QInputDialog>
#include <QMenu>
#include <QSettings>
#include <QX11Info>
#include <QtDebug>

#include "KvmMainWindow.h"
#include "input/xkblayout.h"
#include "kvmmainwindow_p.h"
#include "ui_kvmmainwindow.h"

using namespace mainwindow;

namespace {

constexpr char LayoutKey[] = "paste/layout";

// The host's own layout, as the X server says its keymap was made. Empty
// when there is no X server or it does not say.
QString hostLayout()
{
    if (!QX11Info::isPlatformX11())
        return {};
    xcb_connection_t *c = QX11Info::connection();
    static const char kRulesNames[] = "_XKB_RULES_NAMES";
    const xcb_intern_atom_cookie_t atomCookie =
        xcb_intern_atom(c, 1, uint16_t(sizeof kRulesNames - 1), kRulesNames);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(c, atomCookie, nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return {};
    const xcb_get_property_cookie_t cookie = xcb_get_property(
        c, 0, xcb_window_t(QX11Info::appRootWindow()), atom->atom, XCB_ATOM_STRING, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    if (!reply || reply->format != 8)
        return {};
    const std::string record(static_cast<const char *>(xcb_get_property_value(reply.get())),
                             std::size_t(xcb_get_property_value_length(reply.get())));
    const std::optional<paste::LayoutName> name = paste::layoutFromRulesNames(record);
    return name ? QString::fromStdString(name->text()) : QString();
}

// The layouts and variants the system's XKB data lists, read once.
const std::vector<paste::LayoutChoice> &systemLayouts()
{
    static const std::vector<paste::LayoutChoice> layouts = [] {
        const char *root = std::getenv("XKB_CONFIG_ROOT");
        const std::string dir = root && *root ? root : "/usr/share/X11/xkb";
        std::ifstream in(dir + "/rules/evdev.lst");
        return paste::readLayoutList(in);
    }();
    return layouts;
}

// "German (de)", or the bare name for a layout the list does not have.
QString layoutTitle(const QString &name)
{
    for (const paste::LayoutChoice &l : systemLayouts())
        if (QString::fromStdString(l.name) == name)
            return QStringLiteral("%1 (%2)").arg(QString::fromStdString(l.description), name);
    return name;
}

} // namespace

void KvmMainWindow::setupPasteLayout()
{
    // Until the user chooses, the target is taken to be set up like the host.
    const QVariant stored = QSettings(Company, App).value(LayoutKey);
    setPasteLayout(stored.isValid() ? stored.toString() : hostLayout());

    m_pasteLayoutMenu = new QMenu(tr("Paste &Layout"), this);
    m_pasteLayoutMenu->setObjectName(QStringLiteral("pasteLayoutMenu"));
    ui->menuEdit->addMenu(m_pasteLayoutMenu);
    connect(m_pasteLayoutMenu, &QMenu::aboutToShow, this, &KvmMainWindow::rebuildPasteLayoutMenu);
    rebuildPasteLayoutMenu();
}

void KvmMainWindow::setPasteLayout(const QString &name)
{
    m_pasteLayoutName = name.trimmed();
    m_pasteLayout.reset();
    if (m_pasteLayoutName.isEmpty())
        return;
    m_pasteLayout = paste::Layout::load(m_pasteLayoutName.toStdString());
    if (!m_pasteLayout)
        qWarning() << "Paste layout" << m_pasteLayoutName
                   << "is not in this system's keyboard data; pasting as US.";
}

void KvmMainWindow::rebuildPasteLayoutMenu()
{
    m_pasteLayoutMenu->clear();
    auto *group = new QActionGroup(m_pasteLayoutMenu);
    group->setExclusive(true);
    // The built-in US map, the host's layout and the present choice; the
    // hundreds of others are behind "Other Layout...".
    QStringList names{QString()};
    const QString host = hostLayout();
    if (!host.isEmpty())
        names << host;
    if (!names.contains(m_pasteLayoutName))
        names << m_pasteLayoutName;
    for (const QString &name : names) {
        QString text = name.isEmpty() ? tr("US (built in)") : layoutTitle(name);
        if (!host.isEmpty() && name == host)
            text = tr("%1, as this computer").arg(text);
        QAction *action = m_pasteLayoutMenu->addAction(text);
        action->setObjectName(QStringLiteral("pasteLayoutAction"));
        action->setData(name);
        action->setCheckable(true);
        action->setChecked(name == m_pasteLayoutName);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, name] {
            setPasteLayout(name);
            QSettings(Company, App).setValue(LayoutKey, m_pasteLayoutName);
        });
    }
    m_pasteLayoutMenu->addSeparator();
    QAction *other = m_pasteLayoutMenu->addAction(tr("Other Layout..."));
    other->setObjectName(QStringLiteral("pasteLayoutOtherAction"));
    connect(other, &QAction::triggered, this, &KvmMainWindow::choosePasteLayout);
}

void KvmMainWindow::choosePasteLayout()
{
    QStringList items;
    QStringList names;
    int current = 0;
    for (const paste::LayoutChoice &l : systemLayouts()) {
        const QString name = QString::fromStdString(l.name);
        if (name == m_pasteLayoutName)
            current = int(names.size());
        names << name;
        items << layoutTitle(name);
    }
    if (items.isEmpty())
        return;
    bool ok = false;
    const QString chosen = QInputDialog::getItem(this, tr("Paste Layout"),
                                                 tr("The keyboard layout of the target computer:"),
                                                 items, current, false, &ok);
    const int index = int(items.indexOf(chosen));
    if (!ok || index < 0)
        return;
    setPasteLayout(names[index]);
    QSettings(Company, App).setValue(LayoutKey, m_pasteLayoutName);
}

paste::Plan KvmMainWindow::pastePlan(const QString &text) const
{
    if (!m_pasteLayout)
        return paste::plan(text);
    const QVector<uint> ucs4 = text.toUcs4();
    return m_pasteLayout->plan(std::u32string(ucs4.begin(), ucs4.end()));
}

QString KvmMainWindow::pasteLayoutTitle() const
{
    if (!m_pasteLayout || m_pasteLayoutName == QLatin1String("us"))
        return tr("a US keyboard layout");
    return tr("the keyboard layout %1").arg(layoutTitle(m_pasteLayoutName));
}
