#pragma once
// Small pieces the library's texts and identities share.
#include <string>

namespace brisel {

// The name between typographic quotation marks, as every message of the library puts names.
std::string curlyQuoted(const std::string& name);
// Without white space and line breaks at either end.
std::string trimmedText(const std::string& text);
// A random unicast MAC address with the locally administered bit set, "xx:xx:xx:xx:xx:xx".
std::string randomMACAddress();

}  // namespace brisel
