#pragma once
// Where the guest devices' log lines go: standard error unless the machine process (or a test)
// installs its own sink. Never given a secret.
#include <functional>
#include <string>
#include <string_view>

namespace brisel {

void deviceLog(std::string_view line);
// Installs a sink (none: back to standard error); answers the previous one.
std::function<void(const std::string&)> setDeviceLogSink(std::function<void(const std::string&)> sink);

}  // namespace brisel
