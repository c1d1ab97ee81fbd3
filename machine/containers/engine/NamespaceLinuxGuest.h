#pragma once
#include "machine/containers/engine/ContainerVM.h"

#include <filesystem>
#include <memory>

namespace brisel::virtualization {
class NamespaceMachine;
}

namespace brisel::containers {

// The container VM's machine on this host: the Linux machine of the virtualization layer, booted from
// the VM's root and data disks with the shared folders; its guest ports are Unix sockets in
// `portFolder`.
class NamespaceLinuxGuest final : public LinuxGuest {
public:
    explicit NamespaceLinuxGuest(std::filesystem::path portFolder);
    ~NamespaceLinuxGuest() override;
    void start(const Configuration& configuration) override;
    void stop() override;
    int connect(uint32_t port) override;

private:
    std::filesystem::path m_portFolder;
    std::unique_ptr<virtualization::NamespaceMachine> m_machine;
};

}  // namespace brisel::containers
