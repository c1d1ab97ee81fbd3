#pragma once
// The host's pasteboard as the clipboard links see it (platform/pasteboard): the general one in the
// machine process, an in-memory or named one in tests.
#include <string>

#include "platform/pasteboard/Pasteboard.h"

namespace brisel {

using HostPasteboard = pasteboard::Pasteboard;
using MemoryPasteboard = pasteboard::MemoryPasteboard;
namespace PasteboardType = pasteboard::Type;

// "org.nspasteboard.ConcealedType": password managers mark what they copy with it; made once per
// process and shared by the clipboard code.
const std::string& concealedPasteboardType();

}  // namespace brisel
