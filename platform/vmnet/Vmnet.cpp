#include "platform/vmnet/Vmnet.h"

#include "platform/vmnet/LeaseScript.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace vmnet {

namespace {

std::mutex behaviourLock;
std::condition_variable hungCallsReleased;
Behaviour currentBehaviour = Behaviour::answer;
uint64_t releaseGeneration = 0;
Behaviour releasedBehaviour = Behaviour::answer;
std::atomic<int> callCount{0};
std::atomic<int> instanceCount{0};

// Interfaces that may hold a namespace: torn down at exit, so a process that ends without stopping
// them (or while a stop is still on its way) leaves nothing behind.
std::mutex registryLock;
std::vector<std::weak_ptr<Interface>> registry;

void tearDownAll();

void enroll(const std::shared_ptr<Interface>& interface) {
    static bool registered = [] { return std::atexit(tearDownAll) == 0; }();
    (void)registered;
    std::lock_guard guard(registryLock);
    std::erase_if(registry, [](const auto& weak) { return weak.expired(); });
    registry.push_back(interface);
}

int runQuietly(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void complain(const std::string& message) { std::fprintf(stderr, "vmnet: %s\n", message.c_str()); }

}  // namespace

class Interface {
public:
    ~Interface() { teardown(); }

    bool setUp(const Description& description, Answer& answer);
    void teardown();
    void poll();

    int fd = -1;
    int wake = -1;
    std::string space;
    std::string device;
    std::string hostLink;
    std::string folder;
    std::mutex lock;
    std::function<void()> callback;
    bool armed = true;
    bool stopped = false;
    std::thread poller;
    std::mutex teardownLock;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> writes{0};
};

bool Interface::setUp(const Description& description, Answer& answer) {
    if (geteuid() != 0) {
        complain("starting an interface needs root (network namespaces and TAP devices)");
        return false;
    }
    int n = instanceCount++;
    int tag = int(getpid() % 100000);
    space = "brisel-vmnet-" + std::to_string(getpid()) + "-" + std::to_string(n);
    device = "bvm" + std::to_string(tag) + "x" + std::to_string(n);
    if (runQuietly("ip netns add " + space) != 0) {
        complain("cannot make the network namespace " + space);
        space.clear();
        return false;
    }
    std::string in = "ip netns exec " + space + " ";
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", device.c_str());
    if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
        complain("cannot make the TAP device " + device + ": " + std::strerror(errno));
        return false;
    }
    uint64_t mtu = description.mode == OperationMode::shared && description.mtu ? *description.mtu : 1500;
    if (runQuietly("ip link set " + device + " netns " + space) != 0 || runQuietly(in + "ip link set lo up") != 0 ||
        runQuietly(in + "ip link set " + device + " mtu " + std::to_string(mtu) + " up") != 0) {
        complain("cannot move " + device + " into " + space);
        return false;
    }
    answer.maximumPacketSize = mtu + 14;
    if (description.mode == OperationMode::bridged) return true;

    bool shared = description.mode == OperationMode::shared;
    std::string prefix = shared ? "192.168.64." : "192.168.65.";
    if (runQuietly(in + "ip addr add " + prefix + "1/24 dev " + device) != 0) return false;
    char scratch[] = "/tmp/brisel-vmnet-XXXXXX";
    if (!mkdtemp(scratch)) return false;
    folder = scratch;
    if (shared) {
        // An uplink to the host's namespace, masqueraded, so the guest reaches the host's addresses.
        int block = int((uint32_t(getpid()) * 7 + uint32_t(n)) % 16384);
        std::string base = "10.200." + std::to_string(block / 64) + ".";
        int low = (block % 64) * 4;
        hostLink = "bvh" + std::to_string(tag) + "x" + std::to_string(n);
        std::string nsLink = "bvu" + std::to_string(tag) + "x" + std::to_string(n);
        bool ok = runQuietly("ip link add " + hostLink + " type veth peer name " + nsLink) == 0 &&
                  runQuietly("ip link set " + nsLink + " netns " + space) == 0 &&
                  runQuietly("ip addr add " + base + std::to_string(low + 1) + "/30 dev " + hostLink) == 0 &&
                  runQuietly("ip link set " + hostLink + " up") == 0 &&
                  runQuietly(in + "ip addr add " + base + std::to_string(low + 2) + "/30 dev " + nsLink) == 0 &&
                  runQuietly(in + "ip link set " + nsLink + " up") == 0 &&
                  runQuietly(in + "ip route add default via " + base + std::to_string(low + 1)) == 0 &&
                  runQuietly(in + "sysctl -w net.ipv4.ip_forward=1") == 0 &&
                  runQuietly(in + "nft add table ip brisel") == 0 &&
                  runQuietly(in + "nft add chain ip brisel post '{ type nat hook postrouting priority 100 ; }'") == 0 &&
                  runQuietly(in + "nft add rule ip brisel post oifname " + nsLink + " masquerade") == 0 &&
                  // The host reaches its guests on the shared network, as forwarded ports need; the
                  // newest shared interface takes the route, which goes with its uplink.
                  runQuietly("ip route replace " + prefix + "0/24 via " + base + std::to_string(low + 2)) == 0;
        if (!ok) {
            complain("cannot set up the shared network's uplink and masquerade in " + space);
            return false;
        }
    }
    std::string dnsmasq = in + "dnsmasq --interface=" + device + " --except-interface=lo --bind-interfaces" +
                          " --dhcp-range=" + prefix + "2," + prefix + "254,255.255.255.0,1h --dhcp-leasefile=" + folder +
                          "/leases --pid-file=" + folder + "/pid --no-resolv --no-hosts --user=root --log-dhcp --log-facility=" + folder + "/log";
    if (!shared) dnsmasq += " --port=0 --dhcp-option=3 --dhcp-option=6";
    try {
        // Every lease also lands in the one lease file that finds a guest's address by its MAC address.
        dnsmasq += " --dhcp-script=" + writeLeaseScript(folder, leasesFile()).string();
    } catch (const std::exception& error) {
        complain(std::string("no lease file: ") + error.what());
    }
    if (runQuietly(dnsmasq) != 0) {
        complain("cannot start dnsmasq in " + space);
        return false;
    }
    answer.startAddress = prefix + "1";
    answer.subnetMask = "255.255.255.0";
    return true;
}

void Interface::teardown() {
    std::lock_guard once(teardownLock);
    {
        std::lock_guard guard(lock);
        stopped = true;
        callback = nullptr;
    }
    if (wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
    if (poller.joinable()) {
        if (poller.get_id() == std::this_thread::get_id()) {
            poller.detach();
        } else {
            poller.join();
        }
    }
    if (!folder.empty()) {
        std::ifstream pidFile(folder + "/pid");
        pid_t pid = 0;
        if (pidFile >> pid && pid > 0 && ::kill(pid, SIGTERM) == 0) {
            // It writes its lease file as it goes: let it finish before its folder is removed.
            for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) usleep(10000);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        folder.clear();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!space.empty()) runQuietly("ip netns del " + space);
    space.clear();
    if (!hostLink.empty()) runQuietly("ip link del " + hostLink);
    hostLink.clear();
    if (wake >= 0) ::close(wake);
    wake = -1;
}

void Interface::poll() {
    for (;;) {
        bool watching;
        {
            std::lock_guard guard(lock);
            if (stopped) return;
            watching = armed && callback;
        }
        pollfd p[2] = {{wake, POLLIN, 0}, {fd, short(watching ? POLLIN : 0), 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[0].revents) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wake, &value, sizeof value);
        }
        if (!(p[1].revents & POLLIN)) continue;
        std::function<void()> call;
        {
            std::lock_guard guard(lock);
            if (stopped || !armed || !callback) continue;
            armed = false;
            call = callback;
        }
        call();
    }
}

namespace {
void tearDownAll() {
    std::vector<std::shared_ptr<Interface>> live;
    {
        std::lock_guard guard(registryLock);
        for (auto& weak : registry)
            if (auto interface = weak.lock()) live.push_back(interface);
    }
    for (auto& interface : live) interface->teardown();
}
}  // namespace

InterfaceRef startInterface(const Description& description,
                            std::function<void(uint32_t, std::optional<Answer>)> completion) {
    ++callCount;
    Behaviour behaviour;
    {
        std::unique_lock guard(behaviourLock);
        behaviour = currentBehaviour;
        if (behaviour == Behaviour::hangCall) {
            uint64_t generation = releaseGeneration;
            hungCallsReleased.wait(guard, [&] { return releaseGeneration != generation; });
            // A released call goes on as the service behaved when it was released (hanging: a normal start).
            behaviour = releasedBehaviour == Behaviour::hangCall ? Behaviour::answer : releasedBehaviour;
        }
    }
    if (behaviour == Behaviour::nullHandle) return nullptr;
    auto interface = std::make_shared<Interface>();
    if (behaviour == Behaviour::neverAnswer) return interface;
    enroll(interface);
    std::thread([interface, description, behaviour, completion = std::move(completion)] {
        if (behaviour == Behaviour::failStatus) {
            completion(failure, std::nullopt);
            return;
        }
        Answer answer;
        if (!interface->setUp(description, answer)) {
            interface->teardown();
            completion(failure, std::nullopt);
            return;
        }
        interface->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Interface* raw = interface.get();
        interface->poller = std::thread([raw] { raw->poll(); });
        completion(success, answer);
    }).detach();
    return interface;
}

uint32_t stopInterface(const InterfaceRef& interface, std::function<void(uint32_t)> completion) {
    if (!interface) return failure;
    std::thread([interface, completion = std::move(completion)] {
        interface->teardown();
        if (completion) completion(success);
    }).detach();
    return success;
}

uint32_t setPacketsAvailableCallback(const InterfaceRef& interface, std::function<void()> callback) {
    if (!interface) return failure;
    {
        std::lock_guard guard(interface->lock);
        if (interface->stopped) return failure;
        interface->callback = std::move(callback);
        interface->armed = true;
    }
    if (interface->wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(interface->wake, &one, sizeof one);
    }
    return success;
}

uint32_t read(const InterfaceRef& interface, Packet* packets, int& count) {
    if (!interface || interface->fd < 0) {
        count = 0;
        return failure;
    }
    int got = 0;
    while (got < count) {
        ssize_t n = ::read(interface->fd, packets[got].bytes, packets[got].size);
        if (n <= 0) break;
        packets[got].size = size_t(n);
        ++got;
    }
    if (got < count) {
        // Nothing more waiting: the next arrival is announced again.
        std::lock_guard guard(interface->lock);
        interface->armed = true;
    }
    if (got < count && interface->wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(interface->wake, &one, sizeof one);
    }
    count = got;
    return success;
}

uint32_t write(const InterfaceRef& interface, const Packet* packets, int& count) {
    if (!interface || interface->fd < 0) {
        count = 0;
        return failure;
    }
    ++interface->writes;
    int done = 0;
    for (; done < count; ++done) {
        if (::write(interface->fd, packets[done].bytes, packets[done].size) < 0) break;
        ++interface->written;
    }
    uint32_t status = done == count ? success : failure;
    count = done;
    return status;
}

void setBehaviour(Behaviour behaviour) {
    std::lock_guard guard(behaviourLock);
    currentBehaviour = behaviour;
}

void releaseHungCalls() {
    std::lock_guard guard(behaviourLock);
    ++releaseGeneration;
    releasedBehaviour = currentBehaviour;
    hungCallsReleased.notify_all();
}

int startCalls() { return callCount; }

uint64_t writtenPackets(const InterfaceRef& interface) { return interface ? interface->written.load() : 0; }

uint64_t writeCalls(const InterfaceRef& interface) { return interface ? interface->writes.load() : 0; }

std::string namespaceName(const InterfaceRef& interface) { return interface ? interface->space : std::string(); }

}  // namespace vmnet
