#include "app/library/Observation.h"

#include <algorithm>

namespace brisel {

ObservationRegistrar::Token ObservationRegistrar::observe(Observer observer) {
    auto shared = std::make_shared<Observer>(std::move(observer));
    m_entries.push_back({shared});
    return shared;
}

void ObservationRegistrar::notify(int property) {
    std::erase_if(m_entries, [](const Entry& entry) { return entry.observer.expired(); });
    // Observers may register or drop others while they run: work on a copy.
    std::vector<std::shared_ptr<Observer>> live;
    for (const Entry& entry : m_entries) {
        if (auto observer = entry.observer.lock()) live.push_back(std::move(observer));
    }
    for (const auto& observer : live) (*observer)(property);
}

}  // namespace brisel
