#pragma once
// Observers of one object's properties: each real change (a write of a different value) calls every
// observer once with the property's number, on the main thread where the object lives. A token keeps
// its observer registered; dropping it ends the observation.
#include <functional>
#include <memory>
#include <vector>

namespace brisel {

class ObservationRegistrar {
public:
    using Observer = std::function<void(int property)>;
    using Token = std::shared_ptr<void>;

    [[nodiscard]] Token observe(Observer observer);
    void notify(int property);

private:
    struct Entry {
        std::weak_ptr<Observer> observer;
    };
    std::vector<Entry> m_entries;
};

}  // namespace brisel
