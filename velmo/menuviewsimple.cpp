/*
 * Keeps a menu's actions in step with an item model. setModel connects the model's signals and
 * builds actions for the rows already there; later changes arrive through the slots of the private
 * object. Each action carries a persistent index, which follows its row as others come and go, and
 * leads a click or toggle back to the model. For actions built while a group exists, check state
 * travels both ways between them and column 1.
 */
#include "menuviewsimple.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QIcon>
#include <QPersistentModelIndex>

#include "menuviewsimple_p.h"
#include "velmolog.h"

namespace {

// An action without a stored index yields an invalid one, whose row is -1 and so matches no model
// row.
QPersistentModelIndex storedIndex(const QAction *action)
{
    return action->data().value<QPersistentModelIndex>();
}

} // namespace

MenuViewSimplePriv::MenuViewSimplePriv(MenuViewSimple *owner) : parent(owner) {}

void MenuViewSimplePriv::connectToggled(QAction *action)
{
    // The signal carries only the new state, so the lambda adds the action. Having this object as
    // context lets dataChanged cut the connection by receiver.
    connect(action, &QAction::toggled, this,
            [this, action](bool checked) { toggled(action, checked); });
}

QAction *MenuViewSimplePriv::buildAction(const QModelIndex &index)
{
    auto *action = new QAction(this);
    const QVariant decoration = model->data(index, Qt::DecorationRole);
    if (decoration.canConvert<QIcon>())
        action->setIcon(decoration.value<QIcon>());
    action->setText(model->data(index, Qt::DisplayRole).toString());
    action->setToolTip(model->data(index, Qt::ToolTipRole).toString());
    action->setData(QVariant::fromValue(QPersistentModelIndex(index)));

    if (group) {
        group->addAction(action);
        action->setCheckable(true);
        const QVariant state = model->data(model->index(index.row(), 1), Qt::CheckStateRole);
        action->setChecked(Qt::CheckState(state.toInt()) != Qt::Unchecked);
        // Connected after setChecked, so that this action's initial state is not written back to
        // the model.
        connectToggled(action);
    }
    return action;
}

// In the exclusive group, checking one action unchecks another, so this runs for both: the old row
// gets Unchecked and the new one Checked.
void MenuViewSimplePriv::toggled(QAction *action, bool checked)
{
    qCDebug(lcVelmoWindow) << "Checked:" << action << (checked ? "true" : "false");
    const QPersistentModelIndex index = storedIndex(action);
    if (index.isValid())
        model->setData(model->index(index.row(), 1), checked ? Qt::Checked : Qt::Unchecked,
                       Qt::CheckStateRole);
}

void MenuViewSimplePriv::triggered(QAction *action)
{
    const QVariant data = action->data();
    // Actions put in the menu by other means may carry no index; they are ignored.
    if (!data.canConvert<QPersistentModelIndex>())
        return;
    const QPersistentModelIndex index = data.value<QPersistentModelIndex>();
    if (index.isValid())
        emit parent->triggered(QModelIndex(index));
}

void MenuViewSimplePriv::aboutToShow() {}

void MenuViewSimplePriv::rowsInserted(const QModelIndex &, int first, int last)
{
    for (int row = first; row <= last; ++row)
        parent->addAction(buildAction(model->index(row, 0)));
}

void MenuViewSimplePriv::rowsAboutToBeRemoved(const QModelIndex &, int first, int last)
{
    // The next row to remove. The model still has its rows at this point, so stored indexes show
    // the old numbers: with first 2 and last 3, counter goes from 2 to 4 as the two actions are
    // deleted.
    int counter = first;
    const QList<QAction *> actions = parent->actions();
    for (QAction *action : actions) {
        if (counter > last)
            break;
        const QPersistentModelIndex index = storedIndex(action);
        qCDebug(lcVelmoWindow) << "RemoveItem" << first << last << counter << index;
        if (index.row() == counter) {
            parent->removeAction(action);
            delete action;
            ++counter;
        }
    }
}

void MenuViewSimplePriv::dataChanged(const QModelIndex &topLeft, const QModelIndex &,
                                     const QVector<int> &roles)
{
    if (!roles.contains(Qt::CheckStateRole))
        return;
    const QList<QAction *> actions = parent->actions();
    qCDebug(lcVelmoWindow) << "ActionsCount:" << actions.size();
    for (QAction *action : actions) {
        if (storedIndex(action).row() != topLeft.row())
            continue;
        // Without the disconnect, setChecked would write the state straight
        // back into the model.
        disconnect(action, nullptr, this, nullptr);
        const QVariant state = model->data(model->index(topLeft.row(), 1), Qt::CheckStateRole);
        action->setChecked(Qt::CheckState(state.toInt()) != Qt::Unchecked);
        qCDebug(lcVelmoWindow) << "setChecked():" << action;
        connectToggled(action);
        break;
    }
}

MenuViewSimple::MenuViewSimple(QWidget *parent) : QMenu(parent), p(new MenuViewSimplePriv(this))
{
    // Names QMenu's signal, which carries the action; the slot turns it into this class's own
    // signal with a model index.
    connect(this, &QMenu::triggered, p.data(), &MenuViewSimplePriv::triggered);
    connect(this, &QMenu::aboutToShow, p.data(), &MenuViewSimplePriv::aboutToShow);
}

MenuViewSimple::~MenuViewSimple() = default;

void MenuViewSimple::setModel(QAbstractItemModel *model)
{
    if (p->model) {
        // The reset connection has the menu as receiver and the row connections have p, so both
        // calls are needed to silence the old model.
        disconnect(p->model, nullptr, this, nullptr);
        disconnect(p->model, nullptr, p.data(), nullptr);
    }
    p->model = model;
    if (model) {
        connect(model, &QAbstractItemModel::modelReset, this, &QMenu::clear);
        connect(model, &QAbstractItemModel::rowsInserted, p.data(),
                &MenuViewSimplePriv::rowsInserted);
        connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, p.data(),
                &MenuViewSimplePriv::rowsAboutToBeRemoved);
        connect(model, &QAbstractItemModel::dataChanged, p.data(),
                &MenuViewSimplePriv::dataChanged);
    }
    clear();
    // rowsInserted does not report rows that existed before the connection, so they are added
    // here.
    if (model) {
        for (int row = 0; row < model->rowCount(); ++row)
            addAction(p->buildAction(model->index(row, 0)));
    }
}

QAbstractItemModel *MenuViewSimple::model()
{
    return p->model;
}

const QAbstractItemModel *MenuViewSimple::model() const
{
    return p->model;
}

void MenuViewSimple::groupActions(bool grouped)
{
    if (grouped && !p->group) {
        p->group = new QActionGroup(this);
        p->group->setExclusive(true);
    } else if (!grouped && p->group) {
        // The actions are children of p and outlive the group; they stay checkable and still write
        // their state to the model.
        delete p->group;
        p->group = nullptr;
    }
}
