#pragma once
// A backend for a machine that runs and takes every input but whose guest answers nothing: no guest
// tools, no screen tree. The fuzzers, the benchmark and the test server start from it and change the
// few operations they need.
#include "machine/agents/VMControlBackend.h"

namespace brisel {

VMControlBackend quietBackend();

}  // namespace brisel
