#pragma once
// The library's machines as rows for the list views: name and status. Rows change only through the
// store; the views call the store's actions.
#include "app/library/Observation.h"

#include <QAbstractListModel>

#include <memory>
#include <vector>

namespace brisel {

class Machine;
class MachineStore;

class MachineListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { StatusRole = Qt::UserRole + 1 };
    explicit MachineListModel(MachineStore& store, QObject* parent = nullptr);
    ~MachineListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    std::shared_ptr<Machine> machine(const QModelIndex& index) const;
    QModelIndex indexOf(const Machine& machine) const;

private:
    void storeChanged();
    void watchMachines();

    MachineStore& m_store;
    std::vector<std::shared_ptr<Machine>> m_rows;
    ObservationRegistrar::Token m_storeToken;
    std::vector<ObservationRegistrar::Token> m_machineTokens;
};

// "Running", "Stopped", ... for a list row.
QString statusText(int status);

}  // namespace brisel
