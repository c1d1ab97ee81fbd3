#pragma once
// The dispatch main queue run inside Qt's event loop: work posted to dispatch::main() runs on the GUI
// thread between Qt's events, so model code and widgets share one main thread.
class QObject;

namespace ui {

// Watches the main queue's descriptor from `owner` (usually the application object) and drains the
// queue whenever work waits. Call once, on the main thread, after the application object is made.
void attachMainQueue(QObject* owner);

}  // namespace ui
