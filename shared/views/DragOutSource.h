#pragma once
// What a session does for a drag of guest files out of its screen.
#include "shared/views/DragOutOffer.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brisel {

class DragOutSource {
public:
    virtual ~DragOutSource();
    // Whether files can be dragged out of the guest now.
    virtual bool canDragOut() = 0;
    // Asks the guest whether it drags files; the answer (none: it does not) comes later, on the main queue.
    virtual void checkDragOut(std::function<void(std::optional<DragOutOffer>)> answer) = 0;
    // Copies the offer's items into `folder`; `done` gets none or the error's text, on the main queue.
    virtual void fetchDragOut(const DragOutOffer& offer, const std::filesystem::path& folder,
                              std::function<void(std::optional<std::string>)> done) = 0;
    // Tells the guest that the drag ended ("drag-end").
    virtual void endDragOut() = 0;
};

}  // namespace brisel
