#include "hypervisor/network/VmnetInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <variant>

#include "hypervisor/network/NetworkTrace.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/vmnet/Vmnet.h"

namespace korvane {

namespace {

constexpr auto watchdogDelay = std::chrono::seconds(10);
constexpr auto stallGate = std::chrono::seconds(60);
constexpr std::chrono::milliseconds retryWaits[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                    std::chrono::milliseconds(1000)};

const dispatch::Queue& controlQueue() {
    static const dispatch::Queue queue("Korvane vmnet control");
    return queue;
}

// Where the start watchdogs run.
const dispatch::Queue& watchQueue() {
    static const dispatch::Queue queue("Korvane vmnet watch");
    return queue;
}

std::optional<uint32_t> parseIPv4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

}  // namespace

// --- small types ---

std::string VmnetInterface::Mode::description() const {
    switch (kind) {
    case Kind::bridged: return "bridged to " + name;
    case Kind::shared: return "Shared (MTU " + std::to_string(mtu) + ")";
    case Kind::host: return "host-only";
    }
    return {};
}

VmnetInterface::Failure::Failure(std::optional<uint32_t> status)
    : m_status(status),
      m_text(status ? "vmnet didn't start the interface (status " + std::to_string(*status) + ")"
                    : "vmnet isn't answering: macOS's network sharing (InternetSharing) may be stuck") {}

VmnetInterface::Stall& VmnetInterface::Stall::process() {
    static Stall stall(dispatch::now());
    return stall;
}

// --- one attempt's answer ---

struct VmnetInterface::Answer {
    using Result = std::variant<std::shared_ptr<VmnetInterface>, Failure>;

    std::mutex lock;
    std::optional<std::promise<Result>> continuation;
    bool returned = false;
    bool answered = false;
    std::optional<uint64_t> lateIn;
    std::shared_ptr<vmnet::Interface> handle;
    // Signalled once the start call has returned, so the completion knows the handle.
    std::mutex returnedLock;
    std::condition_variable returnedSignal;
    bool hasReturned = false;

    // Resumes the caller once; false when it was resumed already.
    bool resume(Result result) {
        std::optional<std::promise<Result>> taken;
        {
            std::lock_guard guard(lock);
            taken.swap(continuation);
        }
        if (!taken) return false;
        taken->set_value(std::move(result));
        return true;
    }

    // Marks the attempt answered; true when the answer came after the watchdog gave up.
    bool markAnswered(Stall& stall, bool byCompletion) {
        std::lock_guard guard(lock);
        if (answered) return false;
        answered = true;
        std::lock_guard stallGuard(stall.lock);
        if (!lateIn) {
            if (byCompletion && stall.late > 0) {
                stall.late = 0;
                ++stall.generation;
            }
            return false;
        }
        if (*lateIn == stall.generation) --stall.late;
        return true;
    }
};

// --- starting ---

std::shared_ptr<VmnetInterface> VmnetInterface::open(const Mode& mode) {
    return open(mode, Stall::process());
}

std::shared_ptr<VmnetInterface> VmnetInterface::open(const Mode& mode, Stall& stall) {
    for (int retries = 0;; ++retries) {
        try {
            return startOnce(mode, stall);
        } catch (const Failure& failure) {
            if (failure.status() != vmnet::failure || retries >= 3) throw;
            writeNetworkTrace("vmnet", "the " + mode.description() + " interface didn't start (status " +
                                           std::to_string(*failure.status()) + "): trying again");
            // A wait on the process's clock (a semaphore nobody signals), so it runs in virtual time in tests.
            (void)dispatch::Semaphore().wait(dispatch::Duration(retryWaits[retries]));
        }
    }
}

std::shared_ptr<VmnetInterface> VmnetInterface::startOnce(const Mode& mode, Stall& stall) {
    {
        std::lock_guard guard(stall.lock);
        auto now = dispatch::now();
        if (stall.late != 0 && now - stall.lastTry < stallGate) {
            writeNetworkTrace("vmnet", "the " + mode.description() +
                                           " interface isn't started: vmnet hasn't answered an earlier start");
            throw Failure();
        }
        stall.lastTry = now;
    }
    dispatch::Queue queue("Korvane vmnet");
    auto answer = std::make_shared<Answer>();
    answer->continuation.emplace();
    auto result = answer->continuation->get_future();

    Stall* stallPointer = &stall;
    watchQueue().asyncAfter(watchdogDelay, [answer, stallPointer, mode] {
        bool unanswered = false, returned;
        {
            std::lock_guard guard(answer->lock);
            returned = answer->returned;
            if (!answer->answered) {
                unanswered = true;
                std::lock_guard stallGuard(stallPointer->lock);
                ++stallPointer->late;
                answer->lateIn = stallPointer->generation;
            }
        }
        if (unanswered) {
            writeNetworkTrace("vmnet", "vmnet hasn't answered the " + mode.description() +
                                           " interface's start in 10 seconds" + (returned ? "" : ", nor returned from it") +
                                           ": macOS's network sharing (InternetSharing) may be stuck");
        }
        answer->resume(Failure());
    });

    vmnet::Description description;
    description.allocateMACAddress = false;  // the guest keeps its own address
    switch (mode.kind) {
    case Mode::Kind::bridged:
        description.mode = vmnet::OperationMode::bridged;
        description.sharedInterfaceName = mode.name;
        break;
    case Mode::Kind::shared:
        description.mode = vmnet::OperationMode::shared;
        description.mtu = uint64_t(mode.mtu);
        break;
    case Mode::Kind::host: description.mode = vmnet::OperationMode::host; break;
    }

    // The start call may never return: it runs on a thread of its own.
    std::thread([answer, stallPointer, mode, description, queue] {
        auto completion = [answer, stallPointer, mode, queue](uint32_t status, std::optional<vmnet::Answer> reply) {
            queue.async([answer, stallPointer, mode, queue, status, reply] {
                {
                    std::unique_lock guard(answer->returnedLock);
                    answer->returnedSignal.wait(guard, [&] { return answer->hasReturned; });
                }
                if (answer->markAnswered(*stallPointer, true)) {
                    writeNetworkTrace("vmnet", "vmnet answered the " + mode.description() + " interface's start late (status " +
                                                   std::to_string(status) + ")");
                }
                if (status == vmnet::success && answer->handle && reply) {
                    int maximumFrame = reply->maximumPacketSize == 0 ? 1514 : int(reply->maximumPacketSize);
                    std::optional<FrameFitter::Subnet> subnet;
                    auto start = parseIPv4(reply->startAddress), mask = parseIPv4(reply->subnetMask);
                    if (start && mask) subnet = FrameFitter::Subnet{*start, *mask};
                    std::shared_ptr<VmnetInterface> interface(
                        new VmnetInterface(mode, maximumFrame, subnet, answer->handle, queue));
                    if (!answer->resume(interface)) interface->stop();  // the caller gave up already
                } else {
                    answer->resume(Failure(status));
                }
            });
        };
        auto handle = vmnet::startInterface(description, completion);
        {
            std::lock_guard guard(answer->lock);
            answer->returned = true;
            answer->handle = handle;
        }
        {
            std::lock_guard guard(answer->returnedLock);
            answer->hasReturned = true;
            answer->returnedSignal.notify_all();
        }
        if (!handle) {
            answer->markAnswered(*stallPointer, false);
            answer->resume(Failure());
        }
    }).detach();

    auto outcome = result.get();
    if (auto* failure = std::get_if<Failure>(&outcome)) throw *failure;
    return std::get<std::shared_ptr<VmnetInterface>>(outcome);
}

VmnetInterface::VmnetInterface(Mode mode, int maximumFrame, std::optional<FrameFitter::Subnet> hostSubnet,
                               std::shared_ptr<vmnet::Interface> interface, dispatch::Queue queue)
    : m_mode(std::move(mode)),
      m_maximumFrame(maximumFrame),
      m_hostSubnet(hostSubnet),
      m_interface(std::move(interface)),
      m_queue(std::move(queue)),
      m_readBuffer(size_t(32) * size_t(maximumFrame), 0) {}

VmnetInterface::~VmnetInterface() = default;

std::optional<FrameFitter::Subnet> VmnetInterface::subnet() const {
    if (m_mode.kind != Mode::Kind::bridged) return m_hostSubnet;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<FrameFitter::Subnet> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_name || m_mode.name != entry->ifa_name || !entry->ifa_addr || !entry->ifa_netmask) continue;
        if (entry->ifa_addr->sa_family != AF_INET) continue;
        found = FrameFitter::Subnet{ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr),
                                    ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr)};
    }
    freeifaddrs(list);
    return found;
}

// --- receiving ---

void VmnetInterface::setReceiver(std::function<void(std::vector<Frame>)> receiver) {
    bool removing = !receiver;
    {
        std::lock_guard guard(m_lock);
        m_receiver = std::move(receiver);
    }
    std::weak_ptr<VmnetInterface> weak = weak_from_this();
    controlQueue().async([weak, removing] {
        auto self = weak.lock();
        if (!self) return;
        if (removing) {
            vmnet::setPacketsAvailableCallback(self->m_interface, nullptr);
            std::lock_guard guard(self->m_lock);
            self->m_isListening = false;
            return;
        }
        {
            std::lock_guard guard(self->m_lock);
            self->m_isListening = !self->m_isStopped;
            if (self->m_isStopped) return;
        }
        vmnet::setPacketsAvailableCallback(self->m_interface, [weak] {
            if (auto self = weak.lock()) self->m_queue.async([weak] {
                    if (auto self = weak.lock()) self->drain();
                });
        });
        self->m_queue.async([weak] {
            if (auto self = weak.lock()) self->drain();
        });
    });
}

std::vector<VmnetInterface::Frame> VmnetInterface::readBatch() {
    vmnet::Packet packets[32];
    for (size_t k = 0; k < 32; ++k) packets[k] = {m_readBuffer.data() + k * size_t(m_maximumFrame), size_t(m_maximumFrame)};
    int count = 32;
    std::vector<Frame> frames;
    if (vmnet::read(m_interface, packets, count) != vmnet::success) return frames;
    for (int k = 0; k < count; ++k) frames.emplace_back(packets[k].bytes, packets[k].bytes + packets[k].size);
    return frames;
}

void VmnetInterface::drain() {
    std::function<void(std::vector<Frame>)> receiver;
    bool stopped;
    {
        std::lock_guard guard(m_lock);
        stopped = m_isStopped;
        receiver = m_receiver;
    }
    if (!stopped && receiver) {
        for (;;) {
            auto batch = readBatch();
            if (batch.empty()) return;
            receiver(std::move(batch));
        }
    }
    // Nobody takes frames: read what is waiting and let it go.
    std::lock_guard guard(m_lock);
    while (m_isListening && !readBatch().empty()) {
    }
}

// --- sending and stopping ---

void VmnetInterface::send(const std::vector<Frame>& frames) {
    if (frames.empty()) return;
    std::lock_guard guard(m_lock);
    if (m_isStopped) return;
    for (size_t first = 0; first < frames.size(); first += 32) {
        size_t run = std::min<size_t>(32, frames.size() - first);
        size_t total = 0;
        for (size_t k = 0; k < run; ++k) total += frames[first + k].size();
        std::vector<uint8_t> buffer(total);
        vmnet::Packet packets[32];
        size_t at = 0;
        for (size_t k = 0; k < run; ++k) {
            const Frame& frame = frames[first + k];
            std::copy(frame.begin(), frame.end(), buffer.begin() + long(at));
            packets[k] = {buffer.data() + at, frame.size()};
            at += frame.size();
        }
        int count = int(run);
        uint32_t status = vmnet::write(m_interface, packets, count);
        if (status != vmnet::success) {
            writeNetworkTrace("net", "vmnet couldn't send " + std::to_string(run) + " frames (status " +
                                         std::to_string(status) + ")");
        }
    }
}

void VmnetInterface::stop() {
    {
        std::lock_guard guard(m_lock);
        m_receiver = nullptr;
        if (m_isStopped) return;
        m_isStopped = true;
    }
    auto interface = m_interface;
    std::weak_ptr<VmnetInterface> weak = weak_from_this();
    controlQueue().async([weak, interface] {
        vmnet::setPacketsAvailableCallback(interface, nullptr);
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->m_lock);
            self->m_isListening = false;
        }
        vmnet::stopInterface(interface, nullptr);
    });
}

}  // namespace korvane
