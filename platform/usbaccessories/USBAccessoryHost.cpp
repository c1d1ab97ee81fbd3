#include "platform/usbaccessories/USBAccessoryHost.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace usbaccessories {

Watch::~Watch() = default;
Host::~Host() = default;

bool isBluetooth(const Accessory& accessory) {
    constexpr std::array<uint8_t, 3> bluetooth = {0xE0, 0x01, 0x01};
    if (accessory.deviceClass == bluetooth) return true;
    for (const auto& klass : accessory.interfaceClasses)
        if (klass == bluetooth) return true;
    return false;
}

Capabilities& Capabilities::process() {
    static Capabilities capabilities;
    return capabilities;
}

namespace {

Accessory describe(libusb_device* device) {
    Accessory accessory;
    accessory.bus = libusb_get_bus_number(device);
    accessory.address = libusb_get_device_address(device);
    accessory.id = std::to_string(accessory.bus) + "-" + std::to_string(accessory.address);
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
        accessory.vendorID = descriptor.idVendor;
        accessory.productID = descriptor.idProduct;
        accessory.deviceClass = {descriptor.bDeviceClass, descriptor.bDeviceSubClass, descriptor.bDeviceProtocol};
        for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_config_descriptor(device, index, &config) != 0) continue;
            for (int i = 0; i < config->bNumInterfaces; ++i)
                for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
                    const auto& setting = config->interface[i].altsetting[a];
                    accessory.interfaceClasses.push_back({setting.bInterfaceClass, setting.bInterfaceSubClass, setting.bInterfaceProtocol});
                }
            libusb_free_config_descriptor(config);
        }
        libusb_device_handle* handle = nullptr;
        if (descriptor.iProduct != 0 && libusb_open(device, &handle) == 0) {
            unsigned char text[256] = {};
            if (libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text - 1) > 0)
                accessory.name = reinterpret_cast<char*>(text);
            libusb_close(handle);
        }
    }
    if (accessory.name.empty()) {
        char fallback[40];
        std::snprintf(fallback, sizeof fallback, "USB device %04x:%04x", accessory.vendorID, accessory.productID);
        accessory.name = fallback;
    }
    return accessory;
}

// One hot-plug registration for the process, fanned out to every watch.
class LibUSBHost final : public Host, public std::enable_shared_from_this<LibUSBHost> {
public:
    struct Subscriber {
        Arrived arrived;
        Left left;
    };

    class Subscription final : public Watch {
    public:
        Subscription(std::shared_ptr<LibUSBHost> host, uint64_t id) : m_host(std::move(host)), m_id(id) {}
        ~Subscription() override { m_host->unsubscribe(m_id); }

    private:
        std::shared_ptr<LibUSBHost> m_host;
        uint64_t m_id;
    };

    std::unique_ptr<Watch> watchPlugging(Arrived arrived, Left left) override { return subscribe(std::move(arrived), std::move(left)); }
    std::unique_ptr<Watch> registerListener(Arrived offered, Left withdrawn) override {
        return subscribe(std::move(offered), std::move(withdrawn));
    }

    ~LibUSBHost() override { stopThread(); }

private:
    std::unique_ptr<Watch> subscribe(Arrived arrived, Left left) {
        std::lock_guard guard(m_lock);
        uint64_t id = ++m_nextID;
        m_subscribers[id] = {std::move(arrived), std::move(left)};
        if (!m_running) startThread();
        return std::make_unique<Subscription>(shared_from_this(), id);
    }

    void unsubscribe(uint64_t id) {
        bool last;
        {
            std::unique_lock guard(m_lock);
            m_subscribers.erase(id);
            // A report running now on the event thread finishes before the watch is gone.
            if (m_thread.get_id() != std::this_thread::get_id())
                m_reported.wait(guard, [&] { return !m_reporting; });
            last = m_subscribers.empty();
        }
        if (last) stopThread();
    }

    void startThread() {
        if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return;
        if (!m_context && libusb_init(&m_context) != 0) {
            m_context = nullptr;
            return;
        }
        if (libusb_hotplug_register_callback(m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                             LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, &LibUSBHost::callback, this, &m_handle) != 0)
            return;
        m_running = true;
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop) {
                timeval limit{0, 200000};
                libusb_handle_events_timeout_completed(m_context, &limit, nullptr);
            }
        });
    }

    void stopThread() {
        std::thread thread;
        {
            std::lock_guard guard(m_lock);
            if (!m_running) return;
            m_running = false;
            m_stop = true;
            thread = std::move(m_thread);
        }
        libusb_hotplug_deregister_callback(m_context, m_handle);
        if (thread.joinable()) thread.join();
    }

    static int LIBUSB_CALL callback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) {
        auto* self = static_cast<LibUSBHost*>(user);
        Accessory accessory = describe(device);
        std::vector<Subscriber> subscribers;
        {
            std::lock_guard guard(self->m_lock);
            for (auto& [id, subscriber] : self->m_subscribers) subscribers.push_back(subscriber);
            self->m_reporting = true;
        }
        for (auto& subscriber : subscribers) {
            if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
                if (subscriber.arrived) subscriber.arrived(accessory);
            } else if (subscriber.left) {
                subscriber.left(accessory.id);
            }
        }
        {
            std::lock_guard guard(self->m_lock);
            self->m_reporting = false;
        }
        self->m_reported.notify_all();
        return 0;
    }

    std::mutex m_lock;
    std::condition_variable m_reported;
    bool m_reporting = false;
    std::map<uint64_t, Subscriber> m_subscribers;
    uint64_t m_nextID = 0;
    libusb_context* m_context = nullptr;
    libusb_hotplug_callback_handle m_handle = 0;
    std::thread m_thread;
    bool m_running = false;
    std::atomic<bool> m_stop{false};
};

}  // namespace

std::shared_ptr<Host> Host::system() {
    static std::shared_ptr<LibUSBHost> host = std::make_shared<LibUSBHost>();
    return host;
}

}  // namespace usbaccessories
