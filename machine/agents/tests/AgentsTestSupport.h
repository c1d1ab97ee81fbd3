#pragma once
// A recording backend, a server over it on the virtual clock, and helpers that speak lines to it.
#include "machine/agents/VMControlServer.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brisel::testing {

struct RecordingBackend {
    bool enabled = true;
    bool available = true;
    bool executionAvailable = true;
    bool adminAvailable = true;
    bool streams = true;
    bool sendWorks = true;
    std::vector<int> displays{0};
    std::vector<std::string> events;    // "key KeyA down", "pointer 0.50,0.50 d0 b1 c1"
    std::vector<std::string> sent;      // lines to the guest tools
    std::vector<AgentMaskState> masks;  // every published state
    std::set<std::string> undeliverable;

    VMControlBackend make() {
        VMControlBackend b;
        b.enabled = [this] { return enabled; };
        b.available = [this] { return available; };
        b.needsScreen = [] {};
        b.details = [] { return nlohmann::json{{"vm", {{"name", "Test"}}}}; };
        b.screenshot = [] { return std::optional<graphics::Image>(); };
        b.pointer = [this](VMControlPoint p, int display, int buttons, std::optional<int> changed) {
            char text[96];
            std::snprintf(text, sizeof text, "pointer %.2f,%.2f d%d b%d c%d", p.x, p.y, display, buttons, changed.value_or(0));
            events.push_back(text);
        };
        b.scroll = [this](int dx, int dy, VMControlPoint, int, int) {
            events.push_back("scroll " + std::to_string(dx) + " " + std::to_string(dy));
        };
        b.key = [this](const VMControlKey& key, bool down) {
            events.push_back("key " + key.code + (down ? " down" : " up"));
        };
        b.executionAvailable = [this] { return executionAvailable; };
        b.executionUnavailable = [] { return std::optional<std::string>(); };
        b.sendExecution = [this](const std::string& line) {
            if (!sendWorks) return false;
            sent.push_back(line);
            return true;
        };
        b.adminExecutionAvailable = [this] { return adminAvailable; };
        b.adminExecutionUnavailable = [] { return std::optional<std::string>(); };
        b.sendAdminExecution = b.sendExecution;
        b.prepareExecution = [](const GuestExecutionRequest& r) { return r; };
        b.executionStreams = [this](bool) { return streams; };
        b.executionLimits = [](bool) { return GuestExecutionRequest::Limits::linux(); };
        b.signInDirectly = [](const std::string&, std::function<void(TouchIDSignInResult)>) { return false; };
        b.captureSource = [] { return std::string("test"); };
        b.displays = [this] { return displays; };
        b.driving = [](bool) {};
        b.maskChanged = [this](const AgentMaskState& state) { masks.push_back(state); };
        b.screenTreeUnavailable = [] { return std::optional<std::string>(); };
        b.screenUnavailable = [] { return std::optional<std::string>(); };
        b.undeliverableKeys = undeliverable;
        return b;
    }
};

// One connection's view: lines handed in, answers returned or pushed.
struct Client {
    UUID id = UUID::random();
    std::vector<std::string> pushed;
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override { makeServer(); }
    void makeServer() {
        server = VMControlServer::make(backend.make());
    }
    std::optional<std::string> line(Client& client, const std::string& text,
                                    VMControlServer::Origin origin = VMControlServer::Origin::mac,
                                    CallerStanding caller = CallerStanding::allowed()) {
        if (!server->senders.count(client.id)) {
            server->senders[client.id] = [&client](const std::string& l) { client.pushed.push_back(l); };
        }
        return server->handleLine(text, client.id, caller, origin);
    }
    nlohmann::json request(Client& client, const std::string& method, nlohmann::json params, nlohmann::json id = 1,
                           VMControlServer::Origin origin = VMControlServer::Origin::mac,
                           CallerStanding caller = CallerStanding::allowed()) {
        nlohmann::json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
        auto answer = line(client, r.dump(), origin, caller);
        if (!answer) return nullptr;
        return nlohmann::json::parse(*answer);
    }
    void initialize(Client& client, VMControlServer::Origin origin = VMControlServer::Origin::mac,
                    nlohmann::json info = {{"name", "test"}}) {
        auto answer = request(client, "initialize", {{"protocolVersion", "2025-06-18"}, {"clientInfo", info}}, 0, origin);
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
    }
    nlohmann::json call(Client& client, const std::string& tool, nlohmann::json arguments, nlohmann::json id = 1,
                        VMControlServer::Origin origin = VMControlServer::Origin::mac,
                        CallerStanding caller = CallerStanding::allowed()) {
        return request(client, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}}, id, origin, caller);
    }
    static std::string text(const nlohmann::json& answer) {
        return answer["result"]["content"].back()["text"].get<std::string>();
    }
    static bool isError(const nlohmann::json& answer) { return answer["result"].value("isError", false); }
    static nlohmann::json structured(const nlohmann::json& answer) { return answer["result"]["structuredContent"]; }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
    RecordingBackend backend;
    std::shared_ptr<VMControlServer> server;
};

}  // namespace brisel::testing
