#pragma once

#include <QObject>
#include <QVector>

class QAbstractItemModel;
class QAction;
class QActionGroup;
class QModelIndex;
class MenuViewSimple;

// The model side of MenuViewSimple. Every action it builds is its child and
// carries a QPersistentModelIndex of its row as data.
class MenuViewSimplePriv : public QObject
{
    Q_OBJECT
public:
    explicit MenuViewSimplePriv(MenuViewSimple *owner);

    QAction *buildAction(const QModelIndex &index);

    MenuViewSimple *parent;
    QAbstractItemModel *model = nullptr; // not owned
    QActionGroup *group = nullptr;

public slots:
    void toggled(QAction *action, bool checked);
    void triggered(QAction *action);
    void aboutToShow();

    void rowsInserted(const QModelIndex &parentIndex, int first, int last);
    void rowsAboutToBeRemoved(const QModelIndex &parentIndex, int first, int last);
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QVector<int> &roles);

private:
    void connectToggled(QAction *action);
};
