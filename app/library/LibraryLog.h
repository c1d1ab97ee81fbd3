#pragma once
// Lines the library writes to the system log (standard error here); tests may catch them.
#include <functional>
#include <string>

namespace brisel {

void libraryLog(const std::string& line);
// Replaces where lines go; an empty function restores standard error.
void setLibraryLogSink(std::function<void(const std::string&)> sink);

}  // namespace brisel
