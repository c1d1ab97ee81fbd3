#pragma once
// Fits Ethernet frames to a network that carries frames only up to maximumFrame bytes: cuts TCP into
// segments and other IPv4 into fragments, answers what may not be cut with ICMP, lowers MSS options
// of handshakes, and carries out a virtio-net card's checksum and segmentation offloads. Also holds
// the frame inspections of host networks: a DHCPNAK for a foreign address, keeping a network local,
// and the sender address of a frame. Pure functions; safe on any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

class FrameFitter {
public:
    using Frame = std::vector<uint8_t>;

    struct Subnet {
        uint32_t address = 0;  // host byte order
        uint32_t mask = 0;
        bool contains(uint32_t other) const { return (other & mask) == (address & mask); }
        bool operator==(const Subnet&) const = default;
    };

    struct Result {
        std::vector<Frame> frames;   // on to the network
        std::vector<Frame> replies;  // back to the guest
    };

    // Values below 1294 become 1294: the largest reply this class makes is 1294 bytes.
    explicit FrameFitter(int maximumFrame);
    int maximumFrame() const { return m_maximumFrame; }

    Result fit(Frame frame) const;
    Result fitWithHeader(std::span<const uint8_t> header, Frame frame) const;
    // Lowers the MSS option of a TCP SYN that would let the peer send frames over maximumFrame.
    bool clampMSS(Frame& frame) const;

    // A DHCPNAK for a client in INIT-REBOOT asking to keep an address outside the network's subnet.
    static std::optional<Frame> answerDHCP(std::span<const uint8_t> frame,
                                           const std::function<std::optional<Subnet>()>& subnet);
    // Neutralises route and name-server information in DHCP replies and router advertisements.
    static void keepLocal(Frame& frame);
    static std::optional<uint32_t> senderAddress(std::span<const uint8_t> frame);

private:
    std::vector<Frame> segment(const Frame& frame, int mss) const;
    std::vector<Frame> fragment(const Frame& frame) const;
    Frame fragmentationNeeded(const Frame& frame) const;
    Frame packetTooBig(const Frame& frame) const;
    int m_maximumFrame;
};

// Runs arbitrary bytes through every operation (the fuzz target's body).
void fuzzFrameFitter(std::span<const uint8_t> input);

}  // namespace korvane
