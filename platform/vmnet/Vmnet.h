#pragma once
// The host's shared, bridged and host-only networking service, in place of the Mac's: each started
// interface is a TAP device in a network namespace of our own. Shared and host-only interfaces get a
// dnsmasq that hands out addresses (and, when shared, answers names) on the interface's subnet;
// shared interfaces masquerade through an uplink to the host. Operations, statuses and answer keys
// are the service's own; test behaviours let a start fail, hang or never be answered.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vmnet {

constexpr uint32_t success = 1000;
constexpr uint32_t failure = 1001;

enum class OperationMode : uint64_t { host = 1000, shared = 1001, bridged = 1002 };

// What a start asks for (the interface description).
struct Description {
    OperationMode mode = OperationMode::shared;
    std::string sharedInterfaceName;  // bridged: the host interface
    std::optional<uint64_t> mtu;      // shared
    bool allocateMACAddress = true;
};

// The start's answer.
struct Answer {
    uint64_t maximumPacketSize = 0;
    std::string startAddress;  // dotted text; empty when not reported
    std::string subnetMask;
};

class Interface;
using InterfaceRef = std::shared_ptr<Interface>;

// One packet of a read or write: the buffer and its size (reads set the size).
struct Packet {
    uint8_t* bytes = nullptr;
    size_t size = 0;
};

// Starts an interface. The completion runs later on a thread of the service, with the status and,
// on success, the answer. Returns null when the service refuses the call outright.
InterfaceRef startInterface(const Description& description,
                            std::function<void(uint32_t status, std::optional<Answer> answer)> completion);
// Stops the interface; the completion runs on a thread of the service.
uint32_t stopInterface(const InterfaceRef& interface, std::function<void(uint32_t status)> completion);
// Installs (or, with an empty callback, removes) the packets-available callback. It runs on a thread
// of the service, once for every time packets become available after a read found none waiting.
uint32_t setPacketsAvailableCallback(const InterfaceRef& interface, std::function<void()> callback);
// Reads up to count packets; count becomes the number read.
uint32_t read(const InterfaceRef& interface, Packet* packets, int& count);
// Writes count packets; count becomes the number written.
uint32_t write(const InterfaceRef& interface, const Packet* packets, int& count);

// Test behaviours of the service, process-wide.
enum class Behaviour {
    answer,       // start interfaces
    failStatus,   // answer starts with status 1001
    neverAnswer,  // the start call returns, its completion never runs
    hangCall,     // the start call itself does not return until releaseHungCalls
    nullHandle,   // the start call returns no interface
};
void setBehaviour(Behaviour behaviour);
void releaseHungCalls();
// How many start calls the service has received.
int startCalls();
// Packets written to an interface so far, and the write calls that carried them.
uint64_t writtenPackets(const InterfaceRef& interface);
uint64_t writeCalls(const InterfaceRef& interface);
// The namespace that holds the interface's device (for tests that look inside).
std::string namespaceName(const InterfaceRef& interface);

}  // namespace vmnet
