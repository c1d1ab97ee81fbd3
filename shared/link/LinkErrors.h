#pragma once
// The error values the machine link's callers throw and show. The machine process's BriselError is
// the model's one error type; its link cases are made in LinkErrors.cpp.
#include "shared/control/MCPRelayFailure.h"
#include "shared/model/DecodingError.h"
