#include "machine/containers/api/HTTPAnswer.h"

namespace brisel::containers {

std::string_view httpStatusText(int status) {
    switch (status) {
    case 101: return "UPGRADED";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string makeAnswerHead(int status, const std::vector<std::string>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpStatusText(status)) + "\r\n";
    head += "Api-Version: 1.52\r\n"
            "Docker-Experimental: false\r\n"
            "Ostype: linux\r\n"
            "Server: Docker/29.0.0-brisel (linux)\r\n";
    for (const auto& line : headers) head += line + "\r\n";
    head += "\r\n";
    return head;
}

}  // namespace brisel::containers
