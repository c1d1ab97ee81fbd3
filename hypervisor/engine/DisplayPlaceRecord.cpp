#include "hypervisor/engine/DisplayPlaceRecord.h"

#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>

namespace korvane {

nlohmann::json displayPlaceRecord(const DisplayPlace& place) {
    return {{"display", place.display}, {"x", place.x}, {"y", place.y}, {"width", place.width}, {"height", place.height}};
}

DisplayPlace displayPlaceFromRecord(const nlohmann::json& value) {
    brisel::JSONRecord record(value, "the display place");
    return {record.integer("display"), record.integer("x"), record.integer("y"), record.integer("width"),
            record.integer("height")};
}

}  // namespace korvane
