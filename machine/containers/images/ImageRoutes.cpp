// The routes under /images and /distribution.
#include "machine/containers/images/ImageStore.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPAnswer.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/images/BlobFiles.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/Registry.h"

#include <nlohmann/json.hpp>

namespace brisel::containers {

namespace {

std::string joined(const std::vector<std::string>& components, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += (i > from ? "/" : "") + components[i];
    return out;
}

nlohmann::json distribution(const std::string& text, const HTTPRequest& request) {
    auto name = ImageName::parse(text);
    Registry registry(name, RegistryAuth::decodeHeader(request.header("x-registry-auth")), false);
    auto manifest = registry.fetchManifest(name.digest ? *name.digest : name.tag ? *name.tag : "latest");
    nlohmann::json platforms = nlohmann::json::array();
    if (auto entries = manifest.json.find("manifests"); entries != manifest.json.end() && entries->is_array())
        for (const auto& entry : *entries)
            if (entry.is_object() && entry.contains("platform") && entry["platform"].is_object())
                platforms.push_back(entry["platform"]);
    return {{"Descriptor", {{"mediaType", manifest.mediaType}, {"digest", manifest.digest}, {"size", manifest.size}}},
            {"Platforms", platforms}};
}

}  // namespace

bool ImageStore::handle(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection) {
    const auto& c = request.components;
    const std::string& method = request.method;
    size_t n = c.size();
    std::string last = n ? c.back() : "";
    std::string name = n >= 3 ? joined(c, 1, n - 1) : "";
    auto unsupported = [&] {
        if (logUnsupported) logUnsupported(request);
        connection->respondJSON(404, {{"message", "page not found"}});
        return false;
    };

    if (method == "GET" && n >= 1 && c[0] == "distribution") {
        connection->respondJSON(200, distribution(n >= 2 ? joined(c, 1, n - 1) : "", request));
        return false;
    }
    if (method == "GET" && n == 2 && last == "json") {
        (void)request.queryFlag("all");  // every image is listed either way
        connection->respondJSON(200, list(request.filters()));
        return false;
    }
    if (method == "POST" && n == 2 && last == "create") {
        if (request.queryValue("fromSrc")) importImage(body, request, *connection);
        else handleCreate(request, *connection);
        return false;
    }
    if (method == "GET" && n == 2 && last == "get") {
        auto found = request.query.find("names");
        saveImages(found == request.query.end() ? std::vector<std::string>() : found->second, *connection);
        return false;
    }
    if (method == "POST" && n == 2 && last == "load") {
        handleLoad(body, *connection);
        return false;
    }
    if (method == "POST" && n == 2 && last == "prune") {
        connection->respondJSON(200, prune(request));
        return false;
    }
    if (method == "GET" && n >= 3 && last == "get") {
        saveImages({name}, *connection);
        return false;
    }
    if (method == "GET" && n >= 3 && last == "json") {
        validateImageReference(name);
        auto image = find(name);
        if (!image) throw ContainerError(404, "No such image: " + name);
        connection->respondJSON(200, image->inspect());
        return false;
    }
    if (method == "POST" && n >= 3 && last == "push") {
        validateImageReference(name);
        push(name, request, *connection);
        return false;
    }
    if (method == "POST" && n >= 3 && last == "tag") {
        validateImageReference(name);
        tag(name, request.queryValue("repo").value_or(""), request.queryValue("tag"));
        connection->write(makeAnswerHead(201, {"Content-Type: application/json", "Content-Length: 0"}));
        return false;
    }
    if (method == "GET" && n >= 3 && last == "history") {
        validateImageReference(name);
        auto image = find(name);
        if (!image) throw ContainerError(404, "No such image: " + name);
        connection->respondJSON(200, image->history());
        return false;
    }
    if (method == "DELETE" && n >= 2) {
        std::string target = joined(c, 1, n);
        validateImageReference(target);
        connection->respondJSON(200, remove(target, request.queryFlag("force")));
        return false;
    }
    return unsupported();
}

void ImageStore::handleCreate(HTTPRequest& request, HTTPConnection& connection) {
    std::string reference = request.queryValue("fromImage").value_or("");
    if (auto tag = request.queryValue("tag"); tag && !tag->empty())
        reference += (tag->starts_with("sha256:") ? "@" : ":") + *tag;
    auto auth = RegistryAuth::decodeHeader(request.header("x-registry-auth"));
    try {
        validateImageReference(reference);
    } catch (const ContainerError& error) {
        connection.respondJSON(error.status(), {{"message", error.message()}});
        return;
    }
    connection.beginChunkedAnswer(200, "application/json");
    try {
        pull(reference, request.queryValue("platform"), auth, [&] { return connection.peerHasClosed(); },
             [&](const nlohmann::json& object) { (void)connection.writeJSONLine(object); });
    } catch (const std::exception& error) {
        (void)connection.writeJSONLine({{"errorDetail", {{"message", error.what()}}}, {"error", error.what()}});
    }
    connection.endChunkedAnswer();
}

nlohmann::json ImageStore::prune(const HTTPRequest& request) {
    auto filters = request.filters();
    for (const auto& [key, values] : filters)
        if (key != "dangling" && key != "label" && key != "label!" && key != "until")
            throw ContainerError(400, "invalid filter '" + key + "'");
    auto valuesOf = [&](const char* key) {
        auto found = filters.find(key);
        return found == filters.end() ? std::vector<std::string>() : found->second;
    };
    auto dangling = valuesOf("dangling");
    bool all = !dangling.empty() && (dangling.front() == "false" || dangling.front() == "0");
    std::set<std::string> used;
    if (containerUses)
        for (const auto& use : containerUses()) used.insert(use.imageID);
    auto labels = valuesOf("label"), notLabels = valuesOf("label!");
    auto untilValues = valuesOf("until");
    std::optional<std::chrono::system_clock::time_point> until;
    if (!untilValues.empty() && !untilValues.front().empty())
        until = untilDate(untilValues.front(), std::chrono::system_clock::now());
    auto matches = [](const std::map<std::string, std::string>& have, const std::vector<std::string>& wanted) {
        for (const auto& filter : wanted) {
            auto equals = filter.find('=');
            auto found = have.find(filter.substr(0, equals));
            if (found == have.end() || (equals != std::string::npos && found->second != filter.substr(equals + 1))) return false;
        }
        return true;
    };
    std::vector<std::string> candidates;
    std::set<std::string> candidateLayers;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, image] : m_images) {
            if (used.count(id) || (!all && !image.repoTags.empty())) continue;
            auto have = image.labels();
            if (!matches(have, labels)) continue;
            if (!notLabels.empty() && matches(have, notLabels)) continue;
            if (until && parseDockerTime(image.created).value_or(std::chrono::system_clock::time_point::min()) >= *until)
                continue;
            candidates.push_back(id);
            candidateLayers.insert(image.layers.begin(), image.layers.end());
        }
    }
    std::map<std::string, int64_t> sizes;
    for (const auto& layer : candidateLayers) sizes[layer] = fileSize(blobFile(layer));
    nlohmann::json deleted = nlohmann::json::array();
    for (const auto& id : candidates) {
        try {
            for (auto& entry : remove(id, false)) deleted.push_back(entry);
        } catch (const ContainerError&) {
        }
    }
    std::set<std::string> remaining;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, image] : m_images) remaining.insert(image.layers.begin(), image.layers.end());
    }
    int64_t reclaimed = 0;
    for (const auto& [layer, size] : sizes)
        if (!remaining.count(layer)) reclaimed += size;
    return {{"ImagesDeleted", deleted}, {"SpaceReclaimed", reclaimed}};
}

}  // namespace brisel::containers
