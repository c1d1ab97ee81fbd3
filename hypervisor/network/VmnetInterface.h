#pragma once
// One started interface of the host's shared, bridged or host-only networking service: a start with
// retries, a 10-second watchdog and a process-wide memory of starts that hang; frames read and
// written in batches of up to 32.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hypervisor/network/FrameFitter.h"
#include "platform/dispatch/Queue.h"

namespace vmnet {
class Interface;
}

namespace korvane {

class VmnetInterface : public std::enable_shared_from_this<VmnetInterface> {
public:
    using Frame = std::vector<uint8_t>;

    struct Mode {
        enum class Kind { bridged, shared, host };
        Kind kind = Kind::shared;
        std::string name;  // bridged: the host interface
        int mtu = 1500;    // shared
        static Mode bridged(std::string name) { return {Kind::bridged, std::move(name), 0}; }
        static Mode shared(int mtu) { return {Kind::shared, {}, mtu}; }
        static Mode host() { return {Kind::host, {}, 0}; }
        std::string description() const;
        bool operator==(const Mode&) const = default;
    };

    class Failure : public std::exception {
    public:
        explicit Failure(std::optional<uint32_t> status = std::nullopt);
        std::optional<uint32_t> status() const { return m_status; }
        const char* what() const noexcept override { return m_text.c_str(); }

    private:
        std::optional<uint32_t> m_status;
        std::string m_text;
    };

    // Starts that have not answered in time, for the whole process.
    class Stall {
    public:
        explicit Stall(dispatch::Time now) : lastTry(now) {}
        static Stall& process();

        std::mutex lock;
        int late = 0;
        uint64_t generation = 0;
        dispatch::Time lastTry;
    };

    // Starts an interface with up to four attempts; throws Failure. Waits and the watchdog follow
    // the process's dispatch clock.
    static std::shared_ptr<VmnetInterface> open(const Mode& mode);
    static std::shared_ptr<VmnetInterface> open(const Mode& mode, Stall& stall);
    ~VmnetInterface();

    const Mode& mode() const { return m_mode; }
    int maximumFrame() const { return m_maximumFrame; }
    std::optional<FrameFitter::Subnet> hostSubnet() const { return m_hostSubnet; }
    // shared and host: the start's subnet; bridged: the named host interface's address and mask now.
    std::optional<FrameFitter::Subnet> subnet() const;

    // Installs (or removes, with an empty closure) the receiver of arriving frames, called on the
    // interface's queue with 1 to 32 frames at a time.
    void setReceiver(std::function<void(std::vector<Frame>)> receiver);
    void send(const std::vector<Frame>& frames);
    void stop();

    // The service's handle (for tests that look at the stand-in).
    const std::shared_ptr<vmnet::Interface>& platformHandle() const { return m_interface; }

private:
    struct Answer;
    VmnetInterface(Mode mode, int maximumFrame, std::optional<FrameFitter::Subnet> hostSubnet,
                   std::shared_ptr<vmnet::Interface> interface, dispatch::Queue queue);
    static std::shared_ptr<VmnetInterface> startOnce(const Mode& mode, Stall& stall);
    void drain();
    std::vector<Frame> readBatch();

    Mode m_mode;
    int m_maximumFrame;
    std::optional<FrameFitter::Subnet> m_hostSubnet;
    std::shared_ptr<vmnet::Interface> m_interface;
    dispatch::Queue m_queue;
    std::mutex m_lock;
    std::function<void(std::vector<Frame>)> m_receiver;
    bool m_isStopped = false;
    bool m_isListening = false;
    std::vector<uint8_t> m_readBuffer;
};

}  // namespace korvane
