// A menu bound to an item model: one action per row (column 0), optionally in
// an exclusive group whose check marks follow column 1. Main thread only.
#pragma once

#include <QMenu>
#include <QModelIndex>
#include <QScopedPointer>

class QAbstractItemModel;
class MenuViewSimplePriv;

class MenuViewSimple : public QMenu
{
    Q_OBJECT
public:
    explicit MenuViewSimple(QWidget *parent = nullptr);
    ~MenuViewSimple() override;

    void setModel(QAbstractItemModel *model);
    QAbstractItemModel *model();
    const QAbstractItemModel *model() const;
    // Only actions built while grouping is on join the group and are checkable.
    void groupActions(bool grouped);

signals:
    void triggered(const QModelIndex &index);

private:
    friend class MenuViewSimplePriv;
    QScopedPointer<MenuViewSimplePriv> p;
};
