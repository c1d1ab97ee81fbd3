#pragma once
// Korvane's trace lines on standard error: "%8.3f [category] message", seconds since the trace
// clock's first use. A category is on when KORVANE_TRACE, split at commas, holds it exactly.
#include <string>
#include <string_view>

namespace korvane {

void writeTrace(std::string_view category, std::string_view message);
// Whether KORVANE_TRACE names the category; the variable is read once per process.
bool traceEnabled(std::string_view category);
// Whether the text (a KORVANE_TRACE value) names the category; empty items are dropped.
bool traceListNames(std::string_view list, std::string_view category);

}  // namespace korvane
