/*
 * Keeps device records in one list and serves them to Qt views, one row per record. Devices are
 * added, found and removed by == on the record, not by row number, and the list keeps the order of
 * adding. Changes to the rows are bracketed by the base class's begin and end calls, so that
 * attached views stay in step.
 */
#include "devicelistmodel.h"

#include <QDebug>

#include "velmolog.h"

namespace {

QString utf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

} // namespace

DeviceListModel::DeviceListModel(QObject *parent) : QAbstractTableModel(parent) {}

int DeviceListModel::rowCount(const QModelIndex &) const
{
    return m_data.size();
}

int DeviceListModel::columnCount(const QModelIndex &) const
{
    return 2;
}

// Guards the list accesses in `data` and `setData`: an index of another model, or a row past the
// end, is logged and refused. With `ignoreColumn` false, column 0 alone passes.
bool DeviceListModel::isIndexValid(const QModelIndex &index, bool ignoreColumn) const
{
    if (index.row() >= 0 && index.column() >= 0 && index.model() == this &&
        index.row() < rowCount() && (ignoreColumn || index.column() == 0))
        return true;
    qCDebug(lcVelmoWindow) << "Invalid index:" << index;
    return false;
}

Qt::ItemFlags DeviceListModel::flags(const QModelIndex &index) const
{
    if (!isIndexValid(index, true))
        return Qt::NoItemFlags;
    switch (index.column()) {
    case 0:
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    case 1:
        return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled;
    default:
        return Qt::NoItemFlags;
    }
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    if (!isIndexValid(index, true))
        return QVariant();
    const ModelData &entry = m_data.at(index.row());
    const KvmDeviceInfo &info = entry.info;

    if (index.column() == 0) {
        const QString name = info.name.empty() ? QStringLiteral("Tovrin 3.0") : utf8(info.name);
        switch (role) {
        case Qt::DisplayRole:
            // One arg call with several values fills the places in a single pass, so a % in a name
            // or serial is not taken for a place marker.
            return tr("%1 s/n %2 (%3)").arg(name, utf8(info.serial), utf8(info.version));
        case Qt::ToolTipRole:
            return tr("%1 s/n %2 (%3)\nUVC path: %4\nHID path/keyboard: %5\nHID path/mouse: "
                      "%6\nHID path/feature: %7")
                .arg(name, utf8(info.serial), utf8(info.version), utf8(info.video.scanPath),
                     utf8(info.keyboard), utf8(info.mouse), utf8(info.feature));
        case ItemValueRole:
            return QVariant::fromValue(info);
        default:
            return QVariant();
        }
    }
    if (index.column() == 1 && role == Qt::CheckStateRole)
        return int(entry.checkState);
    return QVariant();
}

bool DeviceListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!isIndexValid(index, true) || index.column() != 1 || role != Qt::CheckStateRole)
        return false;
    bool ok = false;
    const int state = value.toInt(&ok);
    if (!ok)
        return false;
    // Other rows keep their marks: moving the mark from row 0 to row 2 takes two calls, one to
    // uncheck and one to check.
    m_data[index.row()].checkState = Qt::CheckState(state);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

QModelIndex DeviceListModel::index(const KvmDeviceInfo &dev, int column) const
{
    for (int row = 0; row < m_data.size(); ++row) {
        if (m_data.at(row).info == dev)
            return index(row, column);
    }
    return QModelIndex();
}

bool DeviceListModel::addDevice(const KvmDeviceInfo &dev)
{
    if (index(dev, 0).isValid())
        return false;
    // The new row goes to the end: with two devices held it is row 2, and rows 0 and 1 keep their
    // numbers.
    const int row = m_data.size();
    beginInsertRows(QModelIndex(), row, row);
    m_data.append(ModelData{dev, Qt::Unchecked});
    endInsertRows();
    return true;
}

bool DeviceListModel::removeDevice(const KvmDeviceInfo &dev)
{
    const QModelIndex found = index(dev, 0);
    if (!found.isValid())
        return false;
    // Views must hear of the removal while the row still exists, hence before removeAt.
    beginRemoveRows(QModelIndex(), found.row(), found.row());
    m_data.removeAt(found.row());
    endRemoveRows();
    return true;
}

void DeviceListModel::clear()
{
    beginResetModel();
    m_data.clear();
    endResetModel();
}
