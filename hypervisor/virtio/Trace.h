#pragma once
// Which of Korvane's trace categories are on: KORVANE_TRACE, split at commas with empty items
// dropped, holds the category exactly. Lines are written by the engine's writeTrace.
#include "hypervisor/engine/Trace.h"

#include <string_view>

namespace korvane {

// Whether KORVANE_TRACE names the category; the variable is read once per process.
bool traceCategoryOn(std::string_view category);
// Whether the text (a KORVANE_TRACE value) names the category.
bool traceListNames(std::string_view list, std::string_view category);

}  // namespace korvane
