#pragma once
// The emulated USB Video Class webcam: uncompressed NV12 and YUY2 pictures in four sizes at 30 or
// 15 frames per second over a bulk endpoint, taken from a camera feed that runs while the guest
// streams. Make it with std::make_shared: the feed's picture callback holds it weakly.
#include "hypervisor/usb/CameraFeed.h"
#include "hypervisor/usb/USBDevice.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane {

class USBCamera final : public USBDevice, public std::enable_shared_from_this<USBCamera> {
public:
    // A streaming format as the guest negotiates it: format 1 NV12, 2 YUY2; frame 1-4 of the frame
    // table; interval in 100 ns units.
    struct Negotiation {
        int formatIndex = 1;
        int frameIndex = 1;
        uint32_t frameInterval = 333333;
        bool operator==(const Negotiation&) const = default;
    };
    static constexpr Negotiation defaultNegotiation{1, 1, 333333};
    // Data bytes of one payload at most; each payload adds a 2-byte header.
    static constexpr size_t payloadData = 262142;

    explicit USBCamera(std::shared_ptr<CameraFeed> feed);
    ~USBCamera() override;

    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> data) override;
    // Bulk IN on endpoint 1: the next slice of the current payload.
    std::optional<Bytes> receive(int endpoint, int length) override;
    void send(int endpoint, std::span<const uint8_t> data) override;
    int speed() const override { return 3; }
    void reset(int dci) override;

    // Guards every field and operation below; the caller holds it for each of them.
    std::mutex lock;
    // The machine is paused: the feed stays stopped.
    bool held = false;
    // The last probe or commit the guest sent, and the committed one ("the guest streams").
    Negotiation probe = defaultNegotiation;
    std::optional<Negotiation> committed;

    // Takes another feed; a running feed is stopped and the new one started in its place.
    void setFeed(std::shared_ptr<CameraFeed> feed);
    // Holds (stopping the feed) or releases (restarting it when the guest streams) the camera.
    void setHeld(bool hold);
    // Starts the feed for the committed format unless it runs, nothing is committed or held.
    void startFeed();
    // Stops a running feed; "stopped" is traced.
    void stopFeed();
    // Drops the picture and payload in progress and the waiting picture.
    void resetStream();
    // When the guest last read, in nanoseconds of uptime (dispatch's clock).
    void setLastRead(uint64_t nanoseconds) { m_lastRead = nanoseconds; }
    bool feedRunning() const { return m_feedRequest.has_value(); }
    const std::optional<CameraRequest>& feedRequest() const { return m_feedRequest; }
    const std::shared_ptr<CameraFeed>& feed() const { return m_feed; }

    // The request a negotiation asks the feed for, and one picture's bytes in it.
    static CameraRequest requestFor(const Negotiation& negotiation);
    static size_t frameBytes(const CameraRequest& request) { return request.pictureBytes(); }
    // A negotiation from SET_CUR data, with out-of-table values replaced.
    static Negotiation parseNegotiation(std::span<const uint8_t> data);
    // The 34-byte UVC 1.1 streaming control block of a negotiation.
    static Bytes streamingControl(const Negotiation& negotiation);
    // How many of the `left` bytes of a picture the next payload carries, and whether it is the
    // picture's last.
    static std::pair<size_t, bool> payloadSize(size_t left);
    // The whole configuration descriptor set (459 bytes).
    static const Bytes& configurationDescriptor();
    // Uptime now, in nanoseconds, on dispatch's clock.
    static uint64_t uptimeNanoseconds();

private:
    std::optional<Bytes> answer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                uint16_t length, std::span<const uint8_t> data);
    std::optional<Bytes> classGet(uint8_t request, uint16_t value, uint16_t index, uint16_t length);
    void acceptPicture(uint64_t generation, Bytes picture);
    bool nextPayload();

    std::shared_ptr<CameraFeed> m_feed;
    uint8_t m_configuration = 0;
    std::optional<CameraRequest> m_feedRequest;
    uint64_t m_lastRead = 0;
    std::optional<Bytes> m_pending;
    std::optional<Bytes> m_frame;
    size_t m_frameOffset = 0;
    Bytes m_payload;
    size_t m_payloadOffset = 0;
    uint8_t m_frameID = 0;
    uint64_t m_feedGeneration = 0;
    const bool m_trace;
    int64_t m_picturesCame = 0;
    int64_t m_picturesSent = 0;
    uint64_t m_lastCount = 0;
};

}  // namespace korvane
