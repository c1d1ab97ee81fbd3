#include "shared/views/DragOut.h"

#include "foundation/PrivateFolder.h"
#include "foundation/UUID.h"
#include "platform/dispatch/Queue.h"
#include "shared/views/DragOutSource.h"

#include <QDrag>
#include <QEventLoop>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <chrono>

namespace brisel {

DragOutSource::~DragOutSource() = default;

// What outlives a DragOut for callbacks that arrive late: they find it gone.
struct DragOut::Shared {
    DragOut* owner;
};

namespace {

using namespace std::chrono_literals;

// The drag's data: the staged items' URLs, fetched the first time a drop target asks for them.
class StagedFiles final : public QMimeData {
public:
    StagedFiles(std::weak_ptr<DragOutSource> source, DragOutOffer offer, std::filesystem::path folder)
        : m_source(std::move(source)), m_offer(std::move(offer)), m_folder(std::move(folder)) {}

    QStringList formats() const override { return {"text/uri-list"}; }
    bool hasFormat(const QString& type) const override { return type == "text/uri-list"; }

protected:
    QVariant retrieveData(const QString& type, QMetaType) const override {
        if (type != "text/uri-list") return {};
        if (!m_fetched) {
            m_fetched = true;
            m_error = fetch();
        }
        if (m_error) return {};
        QList<QVariant> urls;
        for (const auto& item : m_offer.items)
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString((m_folder / item.name).string())));
        return urls;
    }

private:
    std::optional<std::string> fetch() const {
        auto source = m_source.lock();
        if (!source) return std::string("The copy was cancelled.");
        std::error_code error;
        std::filesystem::create_directories(m_folder, error);
        if (error) return error.message();
        std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all, error);
        // The answer waits for the fetch with the event loop running, so the window stays alive.
        QEventLoop loop;
        auto finished = std::make_shared<std::optional<std::optional<std::string>>>();
        source->fetchDragOut(m_offer, m_folder, [finished, &loop](std::optional<std::string> failure) {
            *finished = std::move(failure);
            loop.quit();
        });
        if (!finished->has_value()) loop.exec();
        return **finished;
    }

    std::weak_ptr<DragOutSource> m_source;
    DragOutOffer m_offer;
    std::filesystem::path m_folder;
    mutable bool m_fetched = false;
    mutable std::optional<std::string> m_error;
};

}  // namespace

DragOut::DragOut(QWidget* view, std::function<void()> releaseButton)
    : m_view(view), m_releaseButton(std::move(releaseButton)), m_shared(std::make_shared<Shared>(Shared{this})) {}

DragOut::~DragOut() {
    m_shared->owner = nullptr;
    std::error_code ignored;
    if (!m_staging.empty()) std::filesystem::remove_all(m_staging, ignored);
}

bool DragOut::outside(QPoint position) const {
    if (isOutside) return isOutside(position);
    return !m_view || !m_view->rect().contains(position);
}

void DragOut::mouseDragged(QPoint position) {
    auto current = source.lock();
    if (!current || !current->canDragOut()) return;
    const bool isOut = outside(position);
    switch (m_state) {
    case State::none: {
        if (!isOut) return;
        m_state = State::checking;
        const int check = ++m_checks;
        std::weak_ptr<Shared> shared = m_shared;
        current->checkDragOut([shared, check](std::optional<DragOutOffer> offer) {
            auto alive = shared.lock();
            if (!alive || !alive->owner) return;
            DragOut& self = *alive->owner;
            // A late answer to an earlier check changes nothing.
            if (self.m_state != State::checking || self.m_checks != check) return;
            if (offer) {
                self.m_offer = std::move(offer);
                self.m_state = State::offered;
            } else {
                self.m_state = State::declined;
            }
        });
        for (auto delay : {300ms, 600ms, 900ms}) {
            dispatch::main().asyncAfter(delay, [shared, check] {
                auto alive = shared.lock();
                if (!alive || !alive->owner) return;
                DragOut& self = *alive->owner;
                if (self.m_state == State::checking && self.m_checks == check && self.nudge) self.nudge();
            });
        }
        return;
    }
    case State::offered:
        if (isOut) {
            beginDrag();
        } else {
            // Back over the guest: the guest's own drag goes on there.
            current->endDragOut();
            m_offer.reset();
            m_state = State::none;
        }
        return;
    case State::checking:
    case State::declined:
    case State::dragging: return;
    }
}

void DragOut::beginDrag() {
    m_state = State::dragging;
    m_staging = (stagingRoot.empty() ? scratchFolder() : stagingRoot) / "Dragged" / UUID::random().string();
    auto data = std::make_unique<StagedFiles>(source, *m_offer, m_staging);
    std::weak_ptr<Shared> shared = m_shared;
    if (startDrag) {
        startDrag(std::move(data));
    } else if (m_view) {
        auto* drag = new QDrag(m_view);
        drag->setMimeData(data.release());
        drag->exec(Qt::CopyAction);
        auto alive = shared.lock();
        if (alive && alive->owner) dragEnded();
        return;
    }
    // With a seam the drag ends when the test says so (see dragEnded through cancel or mouseUp).
}

void DragOut::dragEnded() {
    reset(true);
    if (m_releaseButton) m_releaseButton();
}

void DragOut::mouseUp() {
    if (m_state == State::dragging) return;  // the drag session's end does the rest
    reset(m_state != State::none);
}

void DragOut::cancel() {
    if (m_state == State::none) return;
    if (m_state == State::dragging) {
        dragEnded();
        return;
    }
    reset(true);
}

void DragOut::reset(bool tellSource) {
    if (tellSource)
        if (auto current = source.lock()) current->endDragOut();
    m_state = State::none;
    m_offer.reset();
    if (!m_staging.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_staging, ignored);
        m_staging.clear();
    }
}

}  // namespace brisel
