// A stand-in for the Bluetooth helper: speaks the wire on descriptor 3, tells in its advertisement's
// name what it was started with, and offers one heart-rate peripheral.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "helpers/bluetooth/wire/BluetoothWire.h"

using namespace BluetoothWire;

int main(int argc, char**) {
    if (std::getenv("FAKE_BLUETOOTH_EXIT")) return 0;
    int extra = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        int own = dirfd(folder);
        while (dirent* entry = readdir(folder)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 3 && fd != own) ++extra;
        }
        closedir(folder);
    }
    struct stat info {};
    bool socket3 = fstat(3, &info) == 0 && S_ISSOCK(info.st_mode);
    std::string startedWith = "fds:" + std::to_string(extra) + " argc:" + std::to_string(argc) + (socket3 ? " fd3" : " no-fd3");

    Channel channel(3);
    channel.send(Event{EventCase::PowerChanged{Power::on}});
    Link link{"Heart", 185, {{{0x18, 0x0D}, true, {{1, {0x2A, 0x37}, 0x12, {{1, {0x29, 0x02}}}}}}}};
    while (auto body = channel.receive()) {
        auto decoded = decodeRequest(*body);
        auto* request = std::get_if<Request>(&decoded);
        if (!request) continue;
        if (std::holds_alternative<RequestCase::StartScan>(*request)) {
            Advertisement ad;
            ad.device = *brisel::UUID::parse("11111111-2222-3333-4444-555555555555");
            ad.rssi = -50;
            ad.connectable = true;
            ad.localName = startedWith;
            ad.serviceUUIDs = {{0x18, 0x0D}};
            channel.send(Event{EventCase::AdvertisementReport{ad}});
        } else if (auto* connect = std::get_if<RequestCase::Connect>(&*request)) {
            channel.send(Event{EventCase::Connected{connect->device, link}});
        } else if (auto* read = std::get_if<RequestCase::Read>(&*request)) {
            channel.send(Event{EventCase::Value{read->tag, Bytes{0x42}, std::nullopt}});
        } else if (auto* notify = std::get_if<RequestCase::SetNotify>(&*request)) {
            channel.send(Event{EventCase::Done{notify->tag, std::nullopt}});
            if (notify->enabled) channel.send(Event{EventCase::Notification{notify->device, notify->characteristic, {0x06, 0x48}}});
        } else if (auto* write = std::get_if<RequestCase::Write>(&*request)) {
            // Never answered: the link's loss settles it.
            if (write->withResponse) channel.send(Event{EventCase::Disconnected{write->device}});
        }
    }
    return 0;
}
