#pragma once
// Failures of URL loading, with the platform's URL-loading codes: callers decide on retries and
// messages by these numbers, so every transport fault maps onto one of them.
#include <stdexcept>
#include <string>

namespace http {

enum class URLErrorCode : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    internationalRoamingOff = -1018,
    callIsActive = -1019,
    dataNotAllowed = -1020,
    secureConnectionRequired = -1022,  // a plain-http address outside this machine
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    cannotLoadFromNetwork = -2000,
};

class URLError : public std::runtime_error {
public:
    explicit URLError(URLErrorCode code, std::string detail = {});
    ~URLError() override;
    URLErrorCode code() const { return m_code; }
    int number() const { return static_cast<int>(m_code); }

private:
    URLErrorCode m_code;
};

// The sentence of a code, as shown when nothing more specific is known.
std::string describe(URLErrorCode code);

}  // namespace http
