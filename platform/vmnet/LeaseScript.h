#pragma once
// The DHCP leases the service has handed out, kept in the host's lease-file form so that a reader of
// that form finds a guest's address from its MAC address:
//   {
//   	ip_address=192.168.64.2
//   	hw_address=1,52:54:00:12:34:56
//   	lease=0x65a1b2c3
//   }
// dnsmasq keeps its own lease file per interface; a script it runs on every lease change writes the
// shared file, one block per MAC address, under a lock, replaced atomically.
#include <filesystem>
#include <string>

namespace vmnet {

// "<private folder>/vmnet/dhcpd_leases": the one file of every interface's leases.
std::filesystem::path leasesFile();
// Writes the script that keeps `leases` into `folder` (mode 0700) and answers its path.
std::filesystem::path writeLeaseScript(const std::filesystem::path& folder, const std::filesystem::path& leases);

}  // namespace vmnet
