#include "platform/http/URLError.h"

namespace http {

namespace {
std::string sentence(URLErrorCode code, const std::string& detail) {
    std::string text = describe(code);
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}
}  // namespace

URLError::URLError(URLErrorCode code, std::string detail) : std::runtime_error(sentence(code, detail)), m_code(code) {}
URLError::~URLError() = default;

std::string describe(URLErrorCode code) {
    switch (code) {
    case URLErrorCode::cancelled: return "The request was cancelled.";
    case URLErrorCode::badURL: return "The address isn't valid.";
    case URLErrorCode::timedOut: return "The request timed out.";
    case URLErrorCode::unsupportedURL: return "The address isn't supported.";
    case URLErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost: return "Could not connect to the server.";
    case URLErrorCode::networkConnectionLost: return "The network connection was lost.";
    case URLErrorCode::dnsLookupFailed: return "The name lookup failed.";
    case URLErrorCode::httpTooManyRedirects: return "There were too many redirects.";
    case URLErrorCode::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case URLErrorCode::badServerResponse: return "The server's answer wasn't understood.";
    case URLErrorCode::internationalRoamingOff: return "International roaming is off.";
    case URLErrorCode::callIsActive: return "A call is active.";
    case URLErrorCode::dataNotAllowed: return "Data use isn't allowed on this network.";
    case URLErrorCode::secureConnectionRequired: return "Only secure (https) addresses can be loaded.";
    case URLErrorCode::secureConnectionFailed: return "A secure connection to the server couldn't be made.";
    case URLErrorCode::serverCertificateUntrusted: return "The server's certificate isn't trusted.";
    case URLErrorCode::cannotLoadFromNetwork: return "The request can't be loaded from the network.";
    case URLErrorCode::unknown: break;
    }
    return "The request failed.";
}

}  // namespace http
