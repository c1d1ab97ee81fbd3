#include "app/shell/MachineListModel.h"

#include "app/library/Machine.h"
#include "app/library/MachineStore.h"

namespace brisel {

QString statusText(int status) {
    switch (MachineStatus(status)) {
    case MachineStatus::stopped: return "Stopped";
    case MachineStatus::suspended: return "Suspended";
    case MachineStatus::starting: return "Starting";
    case MachineStatus::running: return "Running";
    case MachineStatus::paused: return "Paused";
    case MachineStatus::saving: return "Saving";
    case MachineStatus::stopping: return "Stopping";
    case MachineStatus::takingSnapshot: return "Taking Snapshot";
    case MachineStatus::reverting: return "Reverting";
    }
    return {};
}

MachineListModel::MachineListModel(MachineStore& store, QObject* parent) : QAbstractListModel(parent), m_store(store) {
    m_rows = store.machines();
    m_storeToken = store.observe([this](MachineStore::Property property) {
        if (property == MachineStore::Property::machines) storeChanged();
    });
    watchMachines();
}

MachineListModel::~MachineListModel() = default;

int MachineListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant MachineListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= m_rows.size()) return {};
    const Machine& machine = *m_rows[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(machine.config().name);
    case Qt::ToolTipRole: return statusText(int(machine.status()));
    case StatusRole: return int(machine.status());
    default: return {};
    }
}

std::shared_ptr<Machine> MachineListModel::machine(const QModelIndex& index) const {
    if (!index.isValid() || size_t(index.row()) >= m_rows.size()) return nullptr;
    return m_rows[size_t(index.row())];
}

QModelIndex MachineListModel::indexOf(const Machine& machine) const {
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].get() == &machine) return index(int(i));
    }
    return {};
}

void MachineListModel::storeChanged() {
    beginResetModel();
    m_rows = m_store.machines();
    endResetModel();
    watchMachines();
}

void MachineListModel::watchMachines() {
    m_machineTokens.clear();
    for (const auto& machine : m_rows) {
        Machine* raw = machine.get();
        m_machineTokens.push_back(machine->observe([this, raw](Machine::Property property) {
            if (property != Machine::Property::config && property != Machine::Property::status) return;
            QModelIndex row = indexOf(*raw);
            if (row.isValid()) emit dataChanged(row, row);
        }));
    }
}

}  // namespace brisel
