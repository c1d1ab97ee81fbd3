#pragma once
// A display's place as the keyed record {"display", "x", "y", "width", "height"}, integers, all
// required: the form in which a machine's reported places are kept between runs. Apart from
// DisplayLayout.h so that the JSON library reaches only the files that keep places.
#include "hypervisor/gpu/DisplayLayout.h"

#include <nlohmann/json_fwd.hpp>

namespace korvane {

nlohmann::json displayPlaceRecord(const DisplayPlace& place);
// Throws brisel::JSONRecord::Failure naming the key that is missing or not a 64-bit integer.
DisplayPlace displayPlaceFromRecord(const nlohmann::json& value);

}  // namespace korvane
