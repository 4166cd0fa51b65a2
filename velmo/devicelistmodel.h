// The attached devices as a two-column table: column 0 names the device,
// column 1 carries the check mark of the active one. Main thread only.
#pragma once

#include <QAbstractTableModel>
#include <QList>

#include "kvmmeta.h"
#include "kvmsystem.h"

class DeviceListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    struct ModelData
    {
        KvmDeviceInfo info;
        Qt::CheckState checkState = Qt::Unchecked;
    };

    enum Roles
    {
        ItemValueRole = Qt::UserRole, // the whole KvmDeviceInfo
    };

    explicit DeviceListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    bool isIndexValid(const QModelIndex &index, bool ignoreColumn) const;
    using QAbstractTableModel::index;
    // The row of the first equal record at `column`, or an invalid index.
    QModelIndex index(const KvmDeviceInfo &dev, int column) const;

public slots:
    bool addDevice(const KvmDeviceInfo &dev);
    bool removeDevice(const KvmDeviceInfo &dev);
    void clear();

private:
    QList<ModelData> m_data;
};
