// A machine's control server for the tests that speak to it as outside programs do (the MCP SDK, the
// inspector, socat): a host listener over a backend whose guest never answers a tree request or a
// command. Prints the socket's path, then serves until its standard input closes.
#include "machine/agents/VMControlServer.h"
#include "machine/agents/VMHostControlListener.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <iostream>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: brisel_agents_test_server <control folder>\n";
        return 2;
    }
    using namespace brisel;
    VMControlBackend b;
    b.enabled = [] { return true; };
    b.available = [] { return true; };
    b.needsScreen = [] {};
    b.details = [] { return nlohmann::json{{"vm", {{"name", "Test VM"}}}}; };
    b.pointer = [](VMControlPoint, int, int, std::optional<int>) {};
    b.scroll = [](int, int, VMControlPoint, int, int) {};
    b.key = [](const VMControlKey&, bool) {};
    b.executionAvailable = [] { return true; };
    b.executionUnavailable = [] { return std::optional<std::string>(); };
    b.sendExecution = [](const std::string&) { return true; };
    b.adminExecutionAvailable = [] { return false; };
    b.adminExecutionUnavailable = [] { return std::optional<std::string>(); };
    b.sendAdminExecution = [](const std::string&) { return false; };
    b.prepareExecution = [](const GuestExecutionRequest& r) { return r; };
    b.executionStreams = [](bool) { return true; };
    b.executionLimits = [](bool) { return GuestExecutionRequest::Limits::linux(); };
    b.signInDirectly = [](const std::string&, std::function<void(TouchIDSignInResult)>) { return false; };
    b.captureSource = [] { return std::string("test"); };
    b.driving = [](bool) {};
    b.maskChanged = [](const AgentMaskState&) {};
    // The guest tools take tree requests and never answer them.
    b.screenTree = [](std::string, std::function<void(std::optional<std::string>, std::string)>) {};
    b.screenTreeUnavailable = [] { return std::optional<std::string>(); };
    b.screenUnavailable = [] { return std::optional<std::string>(); };
    auto server = VMControlServer::make(b);
    std::shared_ptr<VMHostControlListener> listener;
    try {
        listener = VMHostControlListener::start(server, UUID::random(), argv[1]);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    std::cout << listener->path().string() << std::endl;
    std::thread([] {
        char byte;
        while (::read(0, &byte, 1) > 0) {}
        dispatch::stopMain();
    }).detach();
    dispatch::runMain();
    listener->close();
    return 0;
}
