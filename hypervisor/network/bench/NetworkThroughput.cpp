// iperf3 through the user-mode network, both ways, against the kernel's own forwarding with an
// nftables masquerade as the ceiling. Needs root, iperf3, nft and ip; run by hand:
//   build/bin/korvane_network_throughput --benchmark_counters_tabular=true
// Counters: Gbit/s of the transfer, CPU seconds per gigabyte moved over all CPUs of the machine (from
// /proc/stat, so both roads are measured alike; other work on the machine counts too), and for the
// user-mode network the CPU seconds per gigabyte of this process alone (the NAT and the TAP pump).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "hypervisor/network/UserNetwork.h"
#include "hypervisor/network/tests/TapGuest.h"

namespace korvane {
namespace {

using namespace test;

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double busyCPUSeconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    return double(user + nice + system + irq + softirq + steal) / double(sysconf(_SC_CLK_TCK));
}

// Runs iperf3 in the namespace against a server of the host; returns bits per second and bytes.
bool transfer(const NetworkNamespace& space, const std::string& server, bool reverse, double& bitsPerSecond,
              double& bytes) {
    const int port = 15201 + int(getpid() % 1000);
    if (shell("iperf3 -s -1 -D -B 0.0.0.0 -p " + std::to_string(port)) != 0) return false;
    usleep(200000);
    std::string output;
    int status = space.run("iperf3 -J -t 3 -p " + std::to_string(port) + (reverse ? " -R" : "") + " -c " + server, &output);
    if (status != 0) return false;
    // The receiver's summary: "sum_received": {... "bytes": N, ... "bits_per_second": R ...}
    size_t at = output.find("\"sum_received\"");
    if (at == std::string::npos) return false;
    size_t b = output.find("\"bytes\":", at), r = output.find("\"bits_per_second\":", at);
    bytes = std::stod(output.substr(b + 8));
    bitsPerSecond = std::stod(output.substr(r + 18));
    return true;
}

void report(benchmark::State& state, double bitsPerSecond, double bytes, double cpu) {
    state.counters["Gbit/s"] = bitsPerSecond / 1e9;
    state.counters["CPU s/GB"] = cpu / (bytes / 1e9);
}

bool usable(benchmark::State& state) {
    if (geteuid() != 0 || shell("command -v iperf3 >/dev/null && command -v nft >/dev/null") != 0) {
        state.SkipWithError("needs root, iperf3 and nftables");
        return false;
    }
    return true;
}

void UserModeNetwork(benchmark::State& state) {
    if (!usable(state)) return;
    bool reverse = state.range(0) == 1;
    for (auto _ : state) {
        NetworkNamespace space;
        auto network = UserNetwork::create({0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
        TapGuest guest(space, network, true);
        space.run("ip addr add 10.0.2.15/24 dev " + guest.device + " && ip route add default via 10.0.2.2");
        double cpu = busyCPUSeconds(), own = processCPUSeconds(), bits = 0, bytes = 0;
        if (!transfer(space, "10.0.2.2", reverse, bits, bytes)) {
            state.SkipWithError("iperf3 failed");
            return;
        }
        report(state, bits, bytes, busyCPUSeconds() - cpu);
        state.counters["own CPU s/GB"] = (processCPUSeconds() - own) / (bytes / 1e9);
    }
}
BENCHMARK(UserModeNetwork)->Arg(0)->Arg(1)->ArgName("hostToGuest")->Iterations(1)->Unit(benchmark::kSecond);

// guest namespace -- veth -- router namespace (forwarding, masquerade) -- veth -- the host.
void KernelForwarding(benchmark::State& state) {
    if (!usable(state)) return;
    bool reverse = state.range(0) == 1;
    for (auto _ : state) {
        NetworkNamespace guest, router;
        std::string tag = std::to_string(getpid() % 10000);
        std::string in = "ip netns exec " + router.name + " ";
        bool ok = shell("ip link add bkg" + tag + " type veth peer name bkr" + tag) == 0 &&
                  shell("ip link set bkg" + tag + " netns " + guest.name) == 0 &&
                  shell("ip link set bkr" + tag + " netns " + router.name) == 0 &&
                  shell("ip link add bkh" + tag + " type veth peer name bku" + tag) == 0 &&
                  shell("ip link set bku" + tag + " netns " + router.name) == 0 &&
                  shell("ip addr add 10.98.0.1/24 dev bkh" + tag + " && ip link set bkh" + tag + " up") == 0 &&
                  guest.run("ip addr add 10.97.0.2/24 dev bkg" + tag + " && ip link set bkg" + tag +
                            " up && ip route add default via 10.97.0.1") == 0 &&
                  router.run("ip addr add 10.97.0.1/24 dev bkr" + tag + " && ip link set bkr" + tag +
                             " up && ip addr add 10.98.0.2/24 dev bku" + tag + " && ip link set bku" + tag + " up") == 0 &&
                  shell(in + "sysctl -qw net.ipv4.ip_forward=1") == 0 &&
                  shell(in + "nft add table ip b && " + in +
                        "nft add chain ip b post '{ type nat hook postrouting priority 100 ; }' && " + in +
                        "nft add rule ip b post oifname bku" + tag + " masquerade") == 0;
        double cpu = busyCPUSeconds(), bits = 0, bytes = 0;
        bool moved = ok && transfer(guest, "10.98.0.1", reverse, bits, bytes);
        double used = busyCPUSeconds() - cpu;
        shell("ip link del bkh" + tag);
        if (!moved) {
            state.SkipWithError("could not set up or run the forwarded transfer");
            return;
        }
        report(state, bits, bytes, used);
    }
}
BENCHMARK(KernelForwarding)->Arg(0)->Arg(1)->ArgName("hostToGuest")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvane
