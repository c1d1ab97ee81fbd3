#include "machine/app/ViewFading.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace brisel {

namespace {

constexpr auto fadeLength = std::chrono::milliseconds(200);
constexpr auto frame = std::chrono::microseconds(16667);

QGraphicsOpacityEffect* effectOf(QWidget* view) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect())) return effect;
    auto* effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(1);
    view->setGraphicsEffect(effect);
    return effect;
}

// One running fade per view, kept as the view's child so that it goes with it.
class Fade : public QObject {
public:
    static constexpr const char* name = "brisel-view-fade";
    Fade(QWidget* view, double target) : QObject(view), m_view(view), m_from(viewAlpha(view)), m_target(target) {
        setObjectName(name);
        m_start = dispatch::now();
        m_timer.setEventHandler([this] { tick(); });
        m_timer.schedule(frame, frame);
        m_timer.resume();
    }
    double target() const { return m_target; }

private:
    void tick() {
        if (!m_view) return;
        double done = std::min(1.0, std::chrono::duration<double>(dispatch::now() - m_start) / fadeLength);
        setViewAlpha(m_view, m_from + (m_target - m_from) * done);
        if (done < 1) return;
        m_timer.cancel();
        if (m_target == 0 && viewAlpha(m_view) == 0) m_view->hide();
        deleteLater();
    }
    QPointer<QWidget> m_view;
    double m_from;
    double m_target;
    dispatch::Time m_start;
    dispatch::TimerSource m_timer{dispatch::main()};
};

void fadeTo(QWidget* view, double target) {
    // Found by name: without its own meta-object a Fade would match any child object by type.
    for (auto* running : view->findChildren<QObject*>(Fade::name, Qt::FindDirectChildrenOnly)) delete running;
    new Fade(view, target);
}

}  // namespace

double viewAlpha(const QWidget* view) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    return effect ? effect->opacity() : 1;
}

void setViewAlpha(QWidget* view, double alpha) { effectOf(view)->setOpacity(alpha); }

void fadeView(QWidget* view, bool visible) {
    if (visible) {
        if (view->isHidden()) {
            setViewAlpha(view, 0);
            view->show();
            fadeTo(view, 1);
        } else if (viewAlpha(view) < 1) {
            fadeTo(view, 1);
        }
        return;
    }
    if (view->isHidden()) return;
    fadeTo(view, 0);
}

}  // namespace brisel
