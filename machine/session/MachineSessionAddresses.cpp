// The guest's addresses as the toolbar and the report show them.
#include "machine/session/MachineSession.h"

#include "hypervisor/engine/VirtualMachine.h"
#include "machine/devices/MACAddress.h"
#include "platform/virtualization/VirtualMachine.h"
#include "platform/vmnet/LeaseScript.h"

namespace brisel {

bool MachineSession::wantsLocalNetwork() const {
    if (!m_config.networkEnabled || m_isSettingUpOffline || !m_config.effectiveLocalNetwork()) return false;
    bool settingUp = m_config.installation.has_value() ||
                     (m_config.guest == GuestOS::macOS && !m_config.account.password.empty());
    if (settingUp) return false;
    return !m_config.session || m_config.session->networkMode != NetworkMode::hostOnly;
}

void MachineSession::refreshAddresses() { refreshAddresses(leasesFile.value_or(vmnet::leasesFile())); }

void MachineSession::refreshAddresses(const std::filesystem::path& leases) {
    SessionAddresses found;
    if (m_virtualMachine && m_config.networkEnabled && !m_isSettingUpOffline) {
        bool hostOnly = m_config.session && m_config.session->networkMode == NetworkMode::hostOnly;
        // The layer's own NAT: the address its DHCP service leased to the card.
        auto address = leasedAddressText(normalizedMACAddress(m_config.macAddress), leases);
        if (hostOnly) {
            found.local = address;
            found.hasLocal = true;
        } else {
            found.internet = address;
            found.hasInternet = true;
        }
        if (wantsLocalNetwork() && m_virtualMachine->configuration().networkDevices.size() >= 2) {
            auto local = korvane::VirtualMachine::localNetworkMACAddress(m_id.string());
            found.local = leasedAddressText(MACAddress(local), leases);
            found.hasLocal = true;
        }
    }
    if (found == m_addresses) return;
    setAddresses(found);
    sendReport();
}

void MachineSession::startAddressWatch() {
    if (addressWatch) addressWatch->cancel();
    refreshAddresses();
    std::weak_ptr<MachineSession> weak = weak_from_this();
    auto watching = [](std::weak_ptr<MachineSession> weak) -> dispatch::Task<void> {
        for (;;) {
            co_await dispatch::sleep(addressTick);
            auto session = weak.lock();
            if (!session) co_return;
            session->refreshAddresses();
        }
    };
    addressWatch = dispatch::spawn(dispatch::main(), watching(weak));
}

}  // namespace brisel
