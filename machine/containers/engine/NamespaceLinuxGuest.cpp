#include "machine/containers/engine/NamespaceLinuxGuest.h"

#include "machine/containers/api/ContainerError.h"
#include "platform/virtualization/NamespaceMachine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisel::containers {

NamespaceLinuxGuest::NamespaceLinuxGuest(std::filesystem::path portFolder) : m_portFolder(std::move(portFolder)) {}

NamespaceLinuxGuest::~NamespaceLinuxGuest() = default;

void NamespaceLinuxGuest::start(const Configuration& configuration) {
    virtualization::NamespaceMachine::Configuration machine;
    machine.rootDisk = configuration.rootDisk;
    machine.dataDisk = configuration.dataDisk;
    for (const auto& [tag, folder] : configuration.shares) machine.sharedFolders.push_back(folder);
    machine.portFolder = m_portFolder;
    machine.consoleLog = configuration.consoleLog;
    machine.init = {"/sbin/vagent", "--listen", "/run/vsock/" + std::to_string(ContainerVM::agentPort) + ".sock"};
    machine.hostname = "brisel-containers";
    m_machine = std::make_unique<virtualization::NamespaceMachine>(machine);
    m_machine->onExit = [this](int) {
        if (onStopped) onStopped();
    };
    try {
        m_machine->start();
    } catch (const virtualization::NamespaceMachineError& error) {
        throw ContainerError(500, "The container VM couldn't be started: " + std::string(error.what()));
    }
}

void NamespaceLinuxGuest::stop() {
    if (m_machine) m_machine->stop(std::chrono::seconds(10));
}

int NamespaceLinuxGuest::connect(uint32_t port) {
    std::string path = (m_portFolder / (std::to_string(port) + ".sock")).string();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw ContainerError(500, "The container VM's port path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0 || ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        if (descriptor >= 0) ::close(descriptor);
        throw ContainerError(500, "The container VM's port " + std::to_string(port) + " doesn't answer: " + std::strerror(saved));
    }
    return descriptor;
}

}  // namespace brisel::containers
