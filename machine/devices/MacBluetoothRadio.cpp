#include "machine/devices/MacBluetoothRadio.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "machine/devices/DeviceLog.h"

extern char** environ;

namespace brisel {

using namespace BluetoothWire;

namespace {

// The wire's UUIDs are most significant byte first; the controller's least significant first.
korvane::BluetoothUUID fromWire(const Bytes& bytes) { return korvane::BluetoothUUID(Bytes(bytes.rbegin(), bytes.rend())); }

constexpr uint8_t unlikelyError = 14;

}  // namespace

// One started helper: its process and its end of the socket.
struct MacBluetoothRadio::Helper {
    pid_t pid = -1;
    std::unique_ptr<Channel> channel;
};

// A connected peripheral, over the helper.
class MacBluetoothRadio::Link final : public korvane::BluetoothLink, public std::enable_shared_from_this<Link> {
public:
    Link(std::weak_ptr<MacBluetoothRadio> radio, UUID device, BluetoothWire::Link description)
        : m_radio(std::move(radio)), m_device(device), m_description(std::move(description)) {}

    std::optional<std::string> name() const override { return m_description.name; }
    int64_t mtu() const override { return m_description.mtu; }
    std::vector<korvane::BluetoothGATTService> services() const override {
        std::vector<korvane::BluetoothGATTService> list;
        for (const auto& service : m_description.services) {
            korvane::BluetoothGATTService converted{fromWire(service.uuid), service.isPrimary, {}};
            for (const auto& characteristic : service.characteristics) {
                korvane::BluetoothGATTCharacteristic c{characteristic.id, fromWire(characteristic.uuid), characteristic.properties, {}};
                for (const auto& descriptor : characteristic.descriptors) c.descriptors.push_back({descriptor.id, fromWire(descriptor.uuid)});
                converted.characteristics.push_back(std::move(c));
            }
            list.push_back(std::move(converted));
        }
        return list;
    }

    void read(int64_t characteristic, ReadCompletion completion) override {
        ask([device = m_device, characteristic](uint64_t tag) { return Request{RequestCase::Read{device, characteristic, tag}}; }, std::move(completion), {});
    }
    void readDescriptor(int64_t descriptor, ReadCompletion completion) override {
        ask([device = m_device, descriptor](uint64_t tag) { return Request{RequestCase::ReadDescriptor{device, descriptor, tag}}; }, std::move(completion), {});
    }
    void write(int64_t characteristic, std::vector<uint8_t> value, bool withResponse, WriteCompletion completion) override {
        if (!withResponse) {
            auto radio = m_radio.lock();
            if (radio) {
                radio->m_queue.async([radio, device = m_device, characteristic, value = std::move(value)] {
                    radio->send(Request{RequestCase::Write{device, characteristic, value, false, radio->nextTag()}});
                });
            }
            if (completion) completion(std::nullopt);
            return;
        }
        ask([device = m_device, characteristic, value](uint64_t tag) { return Request{RequestCase::Write{device, characteristic, value, true, tag}}; }, {}, std::move(completion));
    }
    void writeDescriptor(int64_t descriptor, std::vector<uint8_t> value, WriteCompletion completion) override {
        ask([device = m_device, descriptor, value](uint64_t tag) { return Request{RequestCase::WriteDescriptor{device, descriptor, value, tag}}; }, {}, std::move(completion));
    }
    void setNotify(int64_t characteristic, bool enabled, WriteCompletion completion) override {
        ask([device = m_device, characteristic, enabled](uint64_t tag) { return Request{RequestCase::SetNotify{device, characteristic, enabled, tag}}; }, {}, std::move(completion));
    }
    void setHandlers(std::function<void(int64_t, std::vector<uint8_t>)> notification, std::function<void()> disconnected,
                     std::function<void()> servicesChanged) override {
        std::lock_guard guard(m_lock);
        m_notification = std::move(notification);
        m_disconnected = std::move(disconnected);
        m_servicesChanged = std::move(servicesChanged);
    }
    void disconnect() override {
        {
            std::lock_guard guard(m_lock);
            m_notification = nullptr;
            m_disconnected = nullptr;
            m_servicesChanged = nullptr;
        }
        if (auto radio = m_radio.lock()) {
            radio->m_queue.async([radio, self = shared_from_this()] {
                if (radio->m_links.count(self->m_device) && radio->m_links[self->m_device] == self) {
                    radio->m_links.erase(self->m_device);
                    radio->send(Request{RequestCase::Disconnect{self->m_device}});
                    radio->publishStatus();
                }
                self->failPending();
            });
        }
    }

    // On the radio's queue.
    bool answer(uint64_t tag, const EventCase::Value* value, const EventCase::Done* done) {
        auto found = m_pending.find(tag);
        if (found == m_pending.end()) return false;
        auto pending = std::move(found->second);
        m_pending.erase(found);
        if (value && pending.read) {
            if (value->error) pending.read(korvane::BluetoothATTError{*value->error});
            else pending.read(value->value.value_or(Bytes{}));
        } else if (done && pending.write) {
            pending.write(done->error ? std::optional(korvane::BluetoothATTError{*done->error}) : std::nullopt);
        } else {
            // An answer of the other kind for this tag: settle it as an unlikely error.
            failOne(pending);
        }
        return true;
    }
    void notify(int64_t characteristic, const Bytes& value) {
        std::function<void(int64_t, std::vector<uint8_t>)> handler;
        {
            std::lock_guard guard(m_lock);
            handler = m_notification;
        }
        if (handler) handler(characteristic, value);
    }
    void ended() {
        failPending();
        std::function<void()> handler;
        {
            std::lock_guard guard(m_lock);
            handler = m_disconnected;
        }
        if (handler) handler();
    }
    void changed(BluetoothWire::Link description) {
        failPending();
        m_description = std::move(description);
        std::function<void()> handler;
        {
            std::lock_guard guard(m_lock);
            handler = m_servicesChanged;
        }
        if (handler) handler();
    }
    std::string displayName() const { return m_description.name.value_or(m_device.string()); }

private:
    struct Pending {
        ReadCompletion read;
        WriteCompletion write;
    };
    static void failOne(Pending& pending) {
        if (pending.read) pending.read(korvane::BluetoothATTError{unlikelyError});
        if (pending.write) pending.write(korvane::BluetoothATTError{unlikelyError});
    }
    // Every operation is answered once: a link that ends settles what it still owes.
    void failPending() {
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (auto& [tag, entry] : pending) failOne(entry);
    }
    void ask(std::function<Request(uint64_t)> make, ReadCompletion read, WriteCompletion write) {
        auto radio = m_radio.lock();
        if (!radio) {
            Pending pending{std::move(read), std::move(write)};
            failOne(pending);
            return;
        }
        radio->m_queue.async([radio, self = shared_from_this(), make = std::move(make), read = std::move(read), write = std::move(write)]() mutable {
            if (!radio->m_links.count(self->m_device) || radio->m_links[self->m_device] != self) {
                Pending pending{std::move(read), std::move(write)};
                failOne(pending);
                return;
            }
            uint64_t tag = radio->nextTag();
            self->m_pending[tag] = Pending{std::move(read), std::move(write)};
            radio->send(make(tag));
        });
    }

    std::weak_ptr<MacBluetoothRadio> m_radio;
    UUID m_device;
    BluetoothWire::Link m_description;          // on the radio's queue
    std::map<uint64_t, Pending> m_pending;      // on the radio's queue
    std::mutex m_lock;
    std::function<void(int64_t, std::vector<uint8_t>)> m_notification;
    std::function<void()> m_disconnected;
    std::function<void()> m_servicesChanged;

    friend class MacBluetoothRadio;
};

std::filesystem::path MacBluetoothRadio::defaultHelperPath() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "BriselBluetooth";
    // The program sits in "Contents/MacOS"; its helpers in "Contents/Helpers".
    return executable.parent_path().parent_path() / "Helpers" / "BriselBluetooth";
}

std::shared_ptr<MacBluetoothRadio> MacBluetoothRadio::make(std::function<void(Status)> onStatus, std::filesystem::path helper) {
    return std::shared_ptr<MacBluetoothRadio>(new MacBluetoothRadio(std::move(onStatus), std::move(helper)));
}

MacBluetoothRadio::MacBluetoothRadio(std::function<void(Status)> onStatus, std::filesystem::path helper)
    : m_onStatus(std::move(onStatus)), m_helperPath(std::move(helper)) {}

MacBluetoothRadio::~MacBluetoothRadio() {
    // Closing our end ends the helper, which lives as long as its socket.
    if (m_helper) m_helper->channel.reset();
}

bool MacBluetoothRadio::isHelperRunning() const {
    return m_queue.sync([this] { return m_helper != nullptr; });
}

int MacBluetoothRadio::starts() const {
    return m_queue.sync([this] { return m_starts; });
}

MacBluetoothRadio::Status MacBluetoothRadio::status() const {
    return m_queue.sync([this] { return m_status; });
}

bool MacBluetoothRadio::ensureHelper() {
    if (m_helper) return true;
    auto now = dispatch::now();
    while (!m_startTimes.empty() && now - m_startTimes.front() >= startWindow) m_startTimes.pop_front();
    if (int(m_startTimes.size()) >= maximumStarts) return false;
    m_startTimes.push_back(now);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        deviceLog("Bluetooth: no socket for BriselBluetooth: " + std::to_string(errno));
        return false;
    }
    int child = pair[1];
    if (child <= 3) {
        // dup2 onto the same number keeps close-on-exec: move the child's end out of the way first.
        child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 4);
        ::close(pair[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string path = m_helperPath.string();
    char* arguments[] = {path.data(), nullptr};
    pid_t pid = -1;
    int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(child);
    if (result != 0) {
        ::close(pair[0]);
        deviceLog("Bluetooth: BriselBluetooth didn't start: " + std::to_string(result));
        return false;
    }
    ++m_starts;
    // Reaped when it ends, whoever ends it.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    auto helper = std::make_shared<Helper>();
    helper->pid = pid;
    helper->channel = std::make_unique<Channel>(pair[0]);
    std::weak_ptr<MacBluetoothRadio> weak = weak_from_this();
    std::weak_ptr<Helper> weakHelper = helper;
    helper->channel->startReadingEvents(
        [weak, weakHelper](Event event) {
            if (auto self = weak.lock())
                self->m_queue.async([self, weakHelper, event = std::move(event)] {
                    if (auto helper = weakHelper.lock()) self->handle(event, helper);
                });
        },
        [weak, weakHelper] {
            if (auto self = weak.lock())
                self->m_queue.async([self, weakHelper] {
                    if (auto helper = weakHelper.lock()) self->helperEnded(helper);
                });
        });
    m_helper = helper;
    return true;
}

void MacBluetoothRadio::send(const Request& request) {
    if (m_helper) m_helper->channel->send(request);
}

void MacBluetoothRadio::startScan(std::function<void(korvane::BluetoothAdvertisement)> report) {
    m_queue.async([self = shared_from_this(), report = std::move(report)] {
        self->m_report = report;
        if (self->ensureHelper()) self->send(Request{RequestCase::StartScan{}});
    });
}

void MacBluetoothRadio::stopScan() {
    m_queue.async([self = shared_from_this()] {
        self->m_report = nullptr;
        self->send(Request{RequestCase::StopScan{}});
    });
}

void MacBluetoothRadio::connect(const UUID& device, std::function<void(korvane::BluetoothConnection)> completion) {
    m_queue.async([self = shared_from_this(), device, completion = std::move(completion)] {
        if (!self->ensureHelper()) {
            completion(std::string("The Bluetooth helper isn't running."));
            return;
        }
        self->m_connecting[device] = completion;
        self->send(Request{RequestCase::Connect{device}});
    });
}

void MacBluetoothRadio::cancelConnect(const UUID& device) {
    m_queue.async([self = shared_from_this(), device] {
        if (self->m_connecting.erase(device)) self->send(Request{RequestCase::CancelConnect{device}});
    });
}

void MacBluetoothRadio::handle(const Event& event, const std::shared_ptr<Helper>& from) {
    if (from != m_helper) return;
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, EventCase::PowerChanged>) {
                m_status.power = e.power;
                publishStatus();
            } else if constexpr (std::is_same_v<T, EventCase::AdvertisementReport>) {
                if (m_report) m_report(advertisement(e.advertisement));
            } else if constexpr (std::is_same_v<T, EventCase::Connected>) {
                auto found = m_connecting.find(e.device);
                if (found == m_connecting.end()) {
                    send(Request{RequestCase::Disconnect{e.device}});  // nobody waits for it any more
                    return;
                }
                auto completion = std::move(found->second);
                m_connecting.erase(found);
                auto link = std::make_shared<Link>(weak_from_this(), e.device, e.link);
                m_links[e.device] = link;
                publishStatus();
                completion(std::shared_ptr<korvane::BluetoothLink>(link));
            } else if constexpr (std::is_same_v<T, EventCase::ConnectFailed>) {
                auto found = m_connecting.find(e.device);
                if (found == m_connecting.end()) return;
                auto completion = std::move(found->second);
                m_connecting.erase(found);
                completion(e.reason);
            } else if constexpr (std::is_same_v<T, EventCase::Disconnected>) {
                auto found = m_links.find(e.device);
                if (found == m_links.end()) return;
                auto link = found->second;
                m_links.erase(found);
                publishStatus();
                link->ended();
            } else if constexpr (std::is_same_v<T, EventCase::ServicesChanged>) {
                if (auto found = m_links.find(e.device); found != m_links.end()) found->second->changed(e.link);
            } else if constexpr (std::is_same_v<T, EventCase::Notification>) {
                if (auto found = m_links.find(e.device); found != m_links.end()) found->second->notify(e.characteristic, e.value);
            } else if constexpr (std::is_same_v<T, EventCase::Value>) {
                for (auto& [device, link] : m_links)
                    if (link->answer(e.tag, &e, nullptr)) return;
            } else {
                for (auto& [device, link] : m_links)
                    if (link->answer(e.tag, nullptr, &e)) return;
            }
        },
        event);
}

void MacBluetoothRadio::helperEnded(const std::shared_ptr<Helper>& helper) {
    if (helper != m_helper) return;
    m_helper.reset();
    auto connecting = std::move(m_connecting);
    m_connecting.clear();
    auto links = std::move(m_links);
    m_links.clear();
    m_status.power = Power::unknown;
    publishStatus();
    for (auto& [device, completion] : connecting) completion(std::string("The Bluetooth helper stopped."));
    for (auto& [device, link] : links) link->ended();
    // A scan that was on continues with the next helper, started when the radio is needed again.
}

void MacBluetoothRadio::publishStatus() {
    Status status = m_status;
    status.connected.clear();
    for (const auto& [device, link] : m_links) status.connected.push_back(link->displayName());
    std::sort(status.connected.begin(), status.connected.end());
    bool changed = status != m_published;
    m_status = status;
    if (!changed) return;
    m_published = status;
    if (m_onStatus) dispatch::main().async([handler = m_onStatus, status] { handler(status); });
}

korvane::BluetoothAdvertisement MacBluetoothRadio::advertisement(const BluetoothWire::Advertisement& report) {
    korvane::BluetoothAdvertisement ad;
    ad.device = report.device;
    ad.connectable = report.connectable;
    ad.rssi = int8_t(std::clamp<int64_t>(report.rssi, -127, 20));
    // AD structures, most important first; what does not fit the advertisement goes to the scan
    // response, and what fits neither is left out.
    std::vector<Bytes> structures;
    auto add = [&](uint8_t type, const Bytes& payload) {
        if (payload.size() > 29) return;
        Bytes structure{uint8_t(payload.size() + 1), type};
        structure.insert(structure.end(), payload.begin(), payload.end());
        structures.push_back(std::move(structure));
    };
    if (report.connectable) add(0x01, {0x06});
    for (uint8_t size : {2, 4, 16}) {
        Bytes list;
        for (const auto& uuid : report.serviceUUIDs)
            if (uuid.size() == size) list.insert(list.end(), uuid.rbegin(), uuid.rend());
        if (!list.empty()) add(size == 2 ? 0x03 : size == 4 ? 0x05 : 0x07, list);
    }
    if (report.manufacturerData) add(0xFF, *report.manufacturerData);
    if (report.txPower) add(0x0A, {uint8_t(int8_t(std::clamp<int64_t>(*report.txPower, -127, 127)))});
    for (const auto& entry : report.serviceData) {
        if (entry.uuid.size() != 2 && entry.uuid.size() != 4 && entry.uuid.size() != 16) continue;
        Bytes payload(entry.uuid.rbegin(), entry.uuid.rend());
        payload.insert(payload.end(), entry.data.begin(), entry.data.end());
        add(entry.uuid.size() == 2 ? 0x16 : entry.uuid.size() == 4 ? 0x20 : 0x21, payload);
    }
    if (report.localName) {
        Bytes name(report.localName->begin(), report.localName->end());
        if (name.size() > 29) {
            size_t cut = 29;
            while (cut > 0 && (name[cut] & 0xC0) == 0x80) --cut;  // not inside a character
            name.resize(cut);
        }
        add(report.localName->size() > 29 ? 0x08 : 0x09, name);
    }
    for (const auto& structure : structures) {
        if (ad.data.size() + structure.size() <= 31) ad.data.insert(ad.data.end(), structure.begin(), structure.end());
        else if (ad.scanResponse.size() + structure.size() <= 31)
            ad.scanResponse.insert(ad.scanResponse.end(), structure.begin(), structure.end());
    }
    return ad;
}

}  // namespace brisel
