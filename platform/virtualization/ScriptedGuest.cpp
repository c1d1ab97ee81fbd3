#include "platform/virtualization/ScriptedGuest.h"

#include "foundation/UnixConnection.h"

#include <poll.h>

#include <chrono>

namespace virtualization {

using namespace std::chrono_literals;

ScriptedGuest::ScriptedGuest(std::string toolsVersion) : m_version(std::move(toolsVersion)) {}

ScriptedGuest::~ScriptedGuest() { halt(); }

void ScriptedGuest::start(const std::shared_ptr<SocketDevice>& sockets, Power power,
                          const std::optional<std::string>& record) {
    halt();
    if (record && record->rfind("scripted-guest ", 0) != 0)
        throw MachineError{MachineError::restore, "The saved state isn't one of this guest's."};
    if (!record) ++m_boots;
    m_power = std::move(power);
    m_halted = false;
    m_frozen = false;
    uint64_t generation = ++m_generation;
    m_thread = std::thread([this, path = SocketDevice::hostPortPath(sockets->runtimeFolder(), toolsPort), generation] {
        run(path, generation);
    });
}

void ScriptedGuest::run(std::filesystem::path toolsSocket, uint64_t generation) {
    auto live = [&] { return !m_halted && m_generation == generation; };
    std::optional<brisel::UnixConnection> connection;
    while (live()) {
        if (m_frozen || !m_connectsTools) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (!connection) {
            try {
                connection.emplace(brisel::UnixConnection::connect(toolsSocket));
                connection->sendLine("hello " + m_version);
            } catch (const std::exception&) {
                connection.reset();
                std::this_thread::sleep_for(20ms);
                continue;
            }
        }
        pollfd watch{connection->fd(), POLLIN, 0};
        if (::poll(&watch, 1, 20) <= 0) continue;
        auto status = connection->receive();
        while (auto line = connection->nextLine()) {
            {
                std::lock_guard hold(m_lock);
                m_lines.push_back(*line);
            }
            try {
                if (*line == "shutdown") {
                    m_power.powerOff();
                    return;
                }
                if (*line == "trim" && m_answersTrim) connection->sendLine("trimmed");
            } catch (const std::exception&) {
                connection.reset();
                break;
            }
        }
        if (connection && status != brisel::UnixConnection::ReceiveStatus::open) connection.reset();
    }
}

void ScriptedGuest::requestStop() {
    if (m_obeysPowerButton && !m_halted && m_power.powerOff) m_power.powerOff();
}

void ScriptedGuest::setFrozen(bool frozen) { m_frozen = frozen; }

std::string ScriptedGuest::saveRecord() { return "scripted-guest " + m_version + "\n"; }

void ScriptedGuest::halt() {
    m_halted = true;
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

std::vector<std::string> ScriptedGuest::receivedLines() const {
    std::lock_guard hold(m_lock);
    return m_lines;
}

}  // namespace virtualization
