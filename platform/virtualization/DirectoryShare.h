#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace virtualization {

// The name under which a folder can be shared with a guest: the folder's name trimmed of white
// space, with characters the guest's file sharing cannot carry ("/", "\", ":" and control
// characters) replaced by "_", cut to 255 bytes on a character boundary. nullopt when nothing
// usable is left (empty, "." or "..").
std::optional<std::string> canonicalDirectoryShareName(std::string_view name);

}  // namespace virtualization
