#include "hypervisor/gpu/Fuzzing3D.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzz3DDispatch({data, size});
    return 0;
}
