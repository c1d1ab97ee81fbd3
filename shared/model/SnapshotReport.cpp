#include "shared/model/SnapshotReport.h"

#include "foundation/JSONFile.h"
#include "shared/model/LinkCoding.h"

namespace brisel {

using nlohmann::json;
using namespace linkcoding;

namespace {

json encodeSnapshot(const SnapshotReport::Snapshot& snapshot) {
    json object{{"id", snapshot.id.string()},
                {"name", snapshot.name},
                {"createdAt", encodeDate(snapshot.createdAt)},
                {"hasSession", snapshot.hasSession}};
    put(object, "takenBy", snapshot.takenBy);
    return object;
}

SnapshotReport::Snapshot decodeSnapshot(const JSONRecord& record) {
    return {uuid(record, "id"), record.string("name"), decodeDate(record, "createdAt"), record.boolean("hasSession"),
            record.optionalString("takenBy")};
}

}  // namespace

std::string SnapshotReport::encode() const {
    json list = json::array();
    for (const auto& entry : snapshots) list.push_back(encodeSnapshot(entry));
    json object{{"name", name}, {"state", state}, {"snapshots", std::move(list)}};
    if (snapshot) object["snapshot"] = encodeSnapshot(*snapshot);
    return encodeCompactJSON(object);
}

SnapshotReport SnapshotReport::decode(std::string_view text) {
    const json value = parseJSON(text, "the snapshot report");
    JSONRecord record(value, "the snapshot report");
    SnapshotReport report;
    report.name = record.string("name");
    report.state = record.string("state");
    for (const auto& entry : record.records("snapshots")) report.snapshots.push_back(decodeSnapshot(entry));
    if (auto one = record.optionalRecord("snapshot")) report.snapshot = decodeSnapshot(*one);
    return report;
}

}  // namespace brisel
