#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace brisel::containers {

// "OK", "Not Found", …; "Status" for a status the engine has no text for.
std::string_view httpStatusText(int status);

// The status line, the engine's four fixed header lines, `headers` in order and the empty line,
// every line ended by CR LF.
std::string makeAnswerHead(int status, const std::vector<std::string>& headers);

}  // namespace brisel::containers
