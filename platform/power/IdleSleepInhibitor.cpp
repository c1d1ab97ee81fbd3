#include "platform/power/IdleSleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace power {

IdleSleepInhibitor::~IdleSleepInhibitor() {
    if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<IdleSleepInhibitor> IdleSleepInhibitor::acquire(const std::string& reason) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return nullptr;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QString("idle:sleep") << QString("Brisel") << QString::fromStdString(reason) << QString("block");
    QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid() || !reply.value().isValid()) return nullptr;
    // The reply's descriptor closes with the reply: keep a copy of our own.
    int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::unique_ptr<IdleSleepInhibitor>(new IdleSleepInhibitor(fd));
}

}  // namespace power
