#include "platform/vmnet/LeaseScript.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "foundation/PrivateFolder.h"

namespace vmnet {

namespace {

// dnsmasq calls it as: <add|old|del> <MAC> <IPv4> [host name]. The host name comes from the guest
// and is never used; MAC and address are checked for their characters before they are written.
const char* const scriptBody = R"SCRIPT(
case "$1" in add|old|del) ;; *) exit 0 ;; esac
mac=$2
ip=$3
case "$mac" in ''|*[!0-9a-fA-F:]*) exit 0 ;; esac
case "$ip" in ''|*[!0-9.]*) exit 0 ;; esac
now=$(date +%s)
expires=${DNSMASQ_LEASE_EXPIRES:-$((now + ${DNSMASQ_TIME_REMAINING:-3600}))}
case "$expires" in ''|*[!0-9]*) expires=$((now + 3600)) ;; esac
umask 077
exec 9>>"$leases.lock"
flock 9
next="$leases.$$"
{
  if [ -f "$leases" ]; then
    awk -v mac="$mac" '
      /^\{/ { block = $0 "\n"; inside = 1; drop = 0; next }
      inside {
        block = block $0 "\n"
        if ($0 ~ /^[ \t]*hw_address=/) {
          value = substr($0, index($0, "=") + 1); sub(/^[^,]*,/, "", value)
          if (tolower(value) == tolower(mac)) drop = 1
        }
        if ($0 ~ /^\}/) { if (!drop) printf "%s", block; inside = 0 }
        next
      }' "$leases"
  fi
  if [ "$1" != del ]; then
    printf '{\n\tip_address=%s\n\thw_address=1,%s\n\tlease=0x%x\n}\n' "$ip" "$mac" "$expires"
  fi
} > "$next" && mv -f "$next" "$leases"
)SCRIPT";

std::string singleQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

}  // namespace

std::filesystem::path leasesFile() {
    std::filesystem::path folder = brisel::privateFolder() / "vmnet";
    brisel::preparePrivateDirectory(folder);
    return folder / "dhcpd_leases";
}

std::filesystem::path writeLeaseScript(const std::filesystem::path& folder, const std::filesystem::path& leases) {
    std::filesystem::path path = folder / "lease-script";
    {
        std::ofstream out(path, std::ios::trunc);
        out << "#!/bin/sh\nleases=" << singleQuoted(leases.string()) << "\n" << scriptBody;
        if (!out) throw std::runtime_error("cannot write the lease script in " + folder.string());
    }
    ::chmod(path.c_str(), 0700);
    return path;
}

}  // namespace vmnet
