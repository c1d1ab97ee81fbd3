#pragma once
// The drag of guest files out of a machine's screen to the desktop.
//
// While the left button is held and the pointer leaves the view, DragOut asks its source whether the
// guest is dragging files (nudging the guest's pointer 0.3, 0.6 and 0.9 seconds into the check, so
// that the guest notices the drag), and with an offer starts a desktop drag. This desktop has no file
// promises: the drag carries a "text/uri-list" of a staging folder in the private scratch folder, and
// the first time the drop target asks for the data the source's fetch runs once into it, the answer
// waiting (with the event loop running) until the fetch ends. The staging folder is removed when the
// drag ends, delivered or not.
#include "shared/views/DragOutOffer.h"

#include <QPoint>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QMimeData;
class QWidget;

namespace brisel {

class DragOutSource;

class DragOut {
public:
    enum class State { none, checking, declined, offered, dragging };

    DragOut(QWidget* view, std::function<void()> releaseButton);
    ~DragOut();
    DragOut(const DragOut&) = delete;
    DragOut& operator=(const DragOut&) = delete;

    std::weak_ptr<DragOutSource> source;
    std::function<void()> nudge;
    // Whether a pointer position (in the view) lies outside the guest's area; the view's bounds
    // decide without it.
    std::function<bool(QPoint)> isOutside;
    // Starts the desktop drag with the data and returns when it ends. Tests put a seam here; by default
    // a QDrag from the view, copying.
    std::function<void(std::unique_ptr<QMimeData>)> startDrag;
    // Where staging folders go (the private scratch folder by default).
    std::filesystem::path stagingRoot;

    State state() const { return m_state; }
    int checks() const { return m_checks; }
    const std::optional<DragOutOffer>& offer() const { return m_offer; }

    // A left-button drag event at `position`, only the left button being down.
    void mouseDragged(QPoint position);
    void dragged(QPoint position) { mouseDragged(position); }
    void mouseUp();
    // Ends a drag it has begun; harmless otherwise.
    void cancel();

    // The staging folder of the drag under way (empty before its data was asked for).
    const std::filesystem::path& stagingFolder() const { return m_staging; }

    struct Shared;

private:
    bool outside(QPoint position) const;
    void beginDrag();
    void dragEnded();
    void reset(bool tellSource);

    QWidget* m_view;
    std::function<void()> m_releaseButton;
    State m_state = State::none;
    int m_checks = 0;
    std::optional<DragOutOffer> m_offer;
    std::filesystem::path m_staging;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace brisel
