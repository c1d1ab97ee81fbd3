#include "platform/ui/MainQueue.h"

#include "platform/dispatch/MainLoop.h"

#include <QSocketNotifier>

namespace ui {

void attachMainQueue(QObject* owner) {
    auto* notifier = new QSocketNotifier(dispatch::mainDescriptor(), QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] { dispatch::drainMain(); });
    // Work posted before the notifier existed is waiting already; run it on the first turn of the loop.
    dispatch::drainMain();
}

}  // namespace ui
