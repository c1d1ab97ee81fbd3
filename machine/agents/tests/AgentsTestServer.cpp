// A machine's control server for the tests that speak to it as outside programs do (the MCP SDK, the
// inspector, socat): a host listener over a backend whose guest never answers a tree request or a
// command. Prints the socket's path, then serves until its standard input closes.
#include "machine/agents/QuietBackend.h"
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
    VMControlBackend b = quietBackend();
    b.details = [] { return nlohmann::json{{"vm", {{"name", "Test VM"}}}}; };
    b.executionAvailable = [] { return true; };
    b.sendExecution = [](const std::string&) { return true; };
    // The guest tools take tree requests and never answer them.
    b.screenTree = [](std::string, std::function<void(std::optional<std::string>, std::string)>) {};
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
