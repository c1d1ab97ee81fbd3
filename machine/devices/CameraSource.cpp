#include "machine/devices/CameraSource.h"

#include "machine/devices/DeviceLog.h"
#include "platform/camera/Camera.h"

namespace brisel {

std::shared_ptr<CameraSource> CameraSource::make(std::optional<std::string> camera) {
    return std::shared_ptr<CameraSource>(new CameraSource(std::move(camera)));
}

CameraSource::CameraSource(std::optional<std::string> camera) : m_camera(std::move(camera)) {}

CameraSource::~CameraSource() { m_capture.reset(); }

bool CameraSource::isCapturing() const {
    return m_queue.sync([this] { return m_capture != nullptr; });
}

void CameraSource::onQueue(std::optional<std::string> camera) {
    m_queue.async([self = shared_from_this(), camera = std::move(camera)] {
        if (camera == self->m_camera) return;
        self->m_camera = camera;
        if (self->m_request) {  // started: capture from the new camera
            self->m_capture.reset();
            self->startCapture();
        }
    });
}

void CameraSource::startCapture() {
    if (!m_request) return;
    auto device = m_camera ? std::optional<std::string>(m_camera) : std::optional<std::string>();
    if (!device) {
        auto fallback = camera::defaultDevice();
        if (fallback) device = fallback->uniqueID;
    }
    if (device) m_capture = camera::Capture::start(*device, *m_request, m_onPicture);
    if (!m_capture) deviceLog("Camera: no camera " + device.value_or("at all") + " to capture from");
}

void CameraSource::start(const korvane::CameraRequest& request, std::function<void(std::vector<uint8_t>)> onPicture) {
    m_queue.async([self = shared_from_this(), request, onPicture = std::move(onPicture)] {
        self->m_capture.reset();
        self->m_request = request;
        self->m_onPicture = onPicture;
        self->startCapture();
        if (self->onActivity) dispatch::main().async([handler = self->onActivity] { handler(true); });
    });
}

void CameraSource::stop() {
    m_queue.async([self = shared_from_this()] {
        bool wasStarted = self->m_request.has_value();
        self->m_capture.reset();
        self->m_request.reset();
        self->m_onPicture = nullptr;
        if (wasStarted && self->onActivity) dispatch::main().async([handler = self->onActivity] { handler(false); });
    });
}

}  // namespace brisel
