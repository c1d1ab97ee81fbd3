#include "machine/session/GuestToolsListener.h"

#include "platform/dispatch/Queue.h"
#include "platform/virtualization/SocketDevice.h"

#include <unistd.h>

#include <chrono>

namespace brisel {

std::shared_ptr<GuestToolsListener> GuestToolsListener::make(std::shared_ptr<virtualization::SocketDevice> sockets,
                                                             uint32_t port, std::function<void(const std::string&)> onLine,
                                                             std::function<void()> onConnectionChange) {
    std::shared_ptr<GuestToolsListener> listener(new GuestToolsListener());
    listener->m_sockets = sockets;
    listener->m_port = port;
    listener->m_onLine = std::move(onLine);
    listener->m_onConnectionChange = std::move(onConnectionChange);
    std::weak_ptr<GuestToolsListener> weak = listener;
    sockets->setListener(port, [weak](std::shared_ptr<virtualization::SocketConnection> connection) {
        auto strong = weak.lock();
        if (!strong) return false;
        int descriptor = ::dup(connection->fileDescriptor());
        if (descriptor < 0) return false;
        strong->accept(descriptor);
        return true;
    });
    return listener;
}

GuestToolsListener::~GuestToolsListener() { close(); }

void GuestToolsListener::accept(int descriptor) {
    dropConnection();
    m_connection.emplace(descriptor);
    m_source.emplace(m_connection->fd(), dispatch::main(), dispatch::DescriptorUse::duplicate);
    std::weak_ptr<GuestToolsListener> weak = weak_from_this();
    m_source->setEventHandler([weak] {
        if (auto strong = weak.lock()) strong->readable();
    });
    m_source->resume();
    if (m_onConnectionChange) m_onConnectionChange();
}

void GuestToolsListener::readable() {
    if (!m_connection) return;
    auto status = m_connection->receive();
    // A line handler may drop or replace the connection: read each line from the one that is current.
    while (m_connection) {
        auto line = m_connection->nextLine();
        if (!line) break;
        if (m_onLine) m_onLine(*line);
    }
    if (m_connection && status != UnixConnection::ReceiveStatus::open) {
        dropConnection();
        if (m_onConnectionChange) m_onConnectionChange();
    }
}

bool GuestToolsListener::send(const std::string& line) {
    if (!m_connection) return false;
    try {
        m_connection->sendLine(line, std::chrono::seconds(5));
        return true;
    } catch (const std::exception&) {
        dropConnection();
        if (m_onConnectionChange) m_onConnectionChange();
        return false;
    }
}

void GuestToolsListener::dropConnection() {
    if (m_source) {
        m_source->cancel();
        m_source.reset();
    }
    m_connection.reset();
}

void GuestToolsListener::close() {
    if (m_sockets) m_sockets->removeListener(m_port);
    m_sockets.reset();
    dropConnection();
}

}  // namespace brisel
