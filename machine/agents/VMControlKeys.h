#pragma once
// The key table agents press keys from, by KeyboardEvent.code name. Built once, read from any thread.
#include "machine/agents/VMControlKey.h"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace brisel {

struct VMControlKeys {
    // 112 keys by exact code, sorted by code.
    static const std::map<std::string, VMControlKey>& byCode();
    static std::optional<VMControlKey> key(const std::string& code);
    // Keys the virtualization framework drops on the way to a Linux guest.
    static const std::set<std::string>& undeliverableOnLinux();
    static bool isModifier(const VMControlKey& key) { return key.hid >= 0xE0 && key.hid <= 0xE7; }
};

}  // namespace brisel
