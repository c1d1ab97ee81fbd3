#include "shared/views/DragOutOffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzDragOutOffer({data, size});
    return 0;
}
