#include "app/containers/DockerEngineRecords.h"

#include "app/containers/DockerRecordCoding.h"

namespace brisel {

using namespace dockercoding;

DockerImageSummary DockerImageSummary::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    return {r.optionalString("Id"),      optionalStrings(r, "RepoTags"), optionalStrings(r, "RepoDigests"),
            r.optionalInteger("Created"), r.optionalInteger("Size"),     optionalTextMap(r, "Labels")};
}

std::vector<DockerImageSummary> DockerImageSummary::decodeList(const nlohmann::json& value) {
    if (!value.is_array()) throw JSONRecord::Failure(JSONRecord::Kind::typeMismatch, "", "The image list isn't a list.");
    std::vector<DockerImageSummary> list;
    for (const nlohmann::json& element : value) list.push_back(decode(element));
    return list;
}

nlohmann::json DockerImageSummary::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Id", id);
    put(out, "RepoTags", repoTags);
    put(out, "RepoDigests", repoDigests);
    put(out, "Created", created);
    put(out, "Size", size);
    put(out, "Labels", labels);
    return out;
}

DockerImageDetails DockerImageDetails::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    DockerImageDetails d;
    d.id = r.optionalString("Id");
    d.repoTags = optionalStrings(r, "RepoTags");
    d.created = r.optionalString("Created");
    d.architecture = r.optionalString("Architecture");
    d.os = r.optionalString("Os");
    d.variant = r.optionalString("Variant");
    d.size = r.optionalInteger("Size");
    // An image's default configuration is a help, not the image: one that doesn't read is left out.
    if (const nlohmann::json* config = r.find("Config")) {
        try {
            d.config = DockerContainerDetails::Config::decode(*config);
        } catch (const JSONRecord::Failure&) {
        }
    }
    return d;
}

nlohmann::json DockerImageDetails::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Id", id);
    put(out, "RepoTags", repoTags);
    put(out, "Created", created);
    put(out, "Architecture", architecture);
    put(out, "Os", os);
    put(out, "Variant", variant);
    put(out, "Size", size);
    if (config) out["Config"] = config->encode();
    return out;
}

DockerVolumeList DockerVolumeList::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    DockerVolumeList list;
    list.volumes = optionalRecords(r, "Volumes", [](const JSONRecord& v) {
        return DockerVolumeSummary{v.optionalString("Name"),       v.optionalString("Driver"),
                                   v.optionalString("CreatedAt"),  optionalTextMap(v, "Labels"),
                                   v.optionalString("Mountpoint"), v.optionalString("Scope")};
    });
    list.warnings = optionalStrings(r, "Warnings");
    return list;
}

nlohmann::json DockerVolumeList::encode() const {
    nlohmann::json out = nlohmann::json::object();
    if (volumes) {
        nlohmann::json list = nlohmann::json::array();
        for (const DockerVolumeSummary& v : *volumes) {
            nlohmann::json volume = nlohmann::json::object();
            put(volume, "Name", v.name);
            put(volume, "Driver", v.driver);
            put(volume, "CreatedAt", v.createdAt);
            put(volume, "Labels", v.labels);
            put(volume, "Mountpoint", v.mountpoint);
            put(volume, "Scope", v.scope);
            list.push_back(volume);
        }
        out["Volumes"] = list;
    }
    put(out, "Warnings", warnings);
    return out;
}

DockerEventMessage DockerEventMessage::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    DockerEventMessage event;
    event.type = r.optionalString("Type");
    event.action = r.optionalString("Action");
    event.actor = optionalRecord(r, "Actor", [](const JSONRecord& a) {
        return Actor{a.optionalString("ID"), optionalTextMap(a, "Attributes")};
    });
    event.time = r.optionalInteger("time");
    event.timeNano = r.optionalInteger("timeNano");
    return event;
}

nlohmann::json DockerEventMessage::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Type", type);
    put(out, "Action", action);
    if (actor) {
        nlohmann::json a = nlohmann::json::object();
        put(a, "ID", actor->id);
        put(a, "Attributes", actor->attributes);
        out["Actor"] = a;
    }
    put(out, "time", time);
    put(out, "timeNano", timeNano);
    return out;
}

DockerIDResponse DockerIDResponse::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    return {r.optionalString("Id"), optionalStrings(r, "Warnings")};
}

nlohmann::json DockerIDResponse::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Id", id);
    put(out, "Warnings", warnings);
    return out;
}

DockerProgressMessage DockerProgressMessage::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    DockerProgressMessage m;
    m.status = r.optionalString("status");
    m.id = r.optionalString("id");
    m.progress = r.optionalString("progress");
    m.progressDetail = optionalRecord(r, "progressDetail", [](const JSONRecord& p) {
        return ProgressDetail{p.optionalInteger("current"), p.optionalInteger("total")};
    });
    m.error = r.optionalString("error");
    m.errorDetail = optionalRecord(r, "errorDetail", [](const JSONRecord& e) { return ErrorDetail{e.optionalString("message")}; });
    m.aux = optionalRecord(r, "aux", [](const JSONRecord& a) { return Aux{a.optionalInteger("BriselDownloadBytes")}; });
    return m;
}

nlohmann::json DockerProgressMessage::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "status", status);
    put(out, "id", id);
    put(out, "progress", progress);
    if (progressDetail) {
        nlohmann::json p = nlohmann::json::object();
        put(p, "current", progressDetail->current);
        put(p, "total", progressDetail->total);
        out["progressDetail"] = p;
    }
    put(out, "error", error);
    if (errorDetail) {
        nlohmann::json e = nlohmann::json::object();
        put(e, "message", errorDetail->message);
        out["errorDetail"] = e;
    }
    if (aux) {
        nlohmann::json a = nlohmann::json::object();
        put(a, "BriselDownloadBytes", aux->downloadBytes);
        out["aux"] = a;
    }
    return out;
}

}  // namespace brisel
