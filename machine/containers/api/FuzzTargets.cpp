#include "machine/containers/api/FuzzTargets.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"

#include <nlohmann/json.hpp>

#include <string>

namespace brisel::containers {

void fuzzHTTPRequests(std::span<const uint8_t> input) {
    auto connection = HTTPConnection::overBytes(std::string(input.begin(), input.end()));
    for (int served = 0; served < 64; ++served) {
        auto request = HTTPRequest::read(connection);
        if (!request) return;
        (void)request->filters();
        (void)request->queryInt("t");
        (void)request->queryFlag("all");
        HTTPBody body(connection, request->headers);
        try {
            if (request->method == "POST") (void)body.readJSONObject();
        } catch (const ContainerError&) {
        }
        body.drain();
    }
}

}  // namespace brisel::containers
