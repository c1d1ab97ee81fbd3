#pragma once
// Docker Hub of a test's own: answers by URL, every URL asked kept, a clock the test moves.
#include "app/containers/DockerHubSearch.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brisel::testing {

struct FakeHub {
    std::map<std::string, std::pair<int, std::string>> answers;
    std::vector<std::string> asked;
    int unknownStatus;  // the status of a URL without an answer
    double time = 1000;
    DockerHub::Service service;

    explicit FakeHub(int unknownStatus = 404) : unknownStatus(unknownStatus) {
        service.webHost = "https://hub.test";
        service.indexHost = "https://index.test";
        service.now = [this] { return time; };
        service.fetch = [this](const http::Request& request) {
            asked.push_back(request.url);
            http::Fetched fetched;
            auto found = answers.find(request.url);
            fetched.response.status = found == answers.end() ? this->unknownStatus : found->second.first;
            if (found != answers.end()) fetched.body = found->second.second;
            return fetched;
        };
    }
};

}  // namespace brisel::testing
