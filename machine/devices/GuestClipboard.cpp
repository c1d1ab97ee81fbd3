#include "machine/devices/GuestClipboard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/PropertyList.h"

namespace brisel::GuestClipboard {

namespace {

const std::pair<Message::Op, const char*> opNames[] = {
    {Message::Op::clipboard, "clipboard"}, {Message::Op::files, "files"},       {Message::Op::folder, "folder"},
    {Message::Op::fileData, "file-data"},  {Message::Op::drop, "drop"},         {Message::Op::progress, "progress"},
    {Message::Op::done, "done"},           {Message::Op::cancel, "cancel"},     {Message::Op::dragOffer, "drag-offer"},
    {Message::Op::dragFetch, "drag-fetch"}, {Message::Op::request, "request"},  {Message::Op::dragCheck, "drag-check"},
    {Message::Op::dragEnd, "drag-end"},
};

bool hasFolder(Message::Op op) {
    using Op = Message::Op;
    switch (op) {
    case Op::files: case Op::folder: case Op::fileData: case Op::drop: case Op::progress: case Op::done:
    case Op::cancel: case Op::dragOffer: case Op::dragFetch:
        return true;
    default:
        return false;
    }
}

PropertyList namesList(const std::vector<std::string>& names) {
    PropertyList::Array array;
    for (const auto& name : names) array.emplace_back(name);
    return array;
}

// A required text array; none when missing or of a wrong type.
std::optional<std::vector<std::string>> texts(const PropertyList& root, std::string_view key) {
    const PropertyList* value = root.find(key);
    if (!value || !value->is(PropertyList::Kind::array)) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& entry : value->array()) {
        if (!entry.is(PropertyList::Kind::string)) return std::nullopt;
        list.push_back(entry.string());
    }
    return list;
}

const PropertyList* typed(const PropertyList& root, std::string_view key, PropertyList::Kind kind) {
    const PropertyList* value = root.find(key);
    return value && value->is(kind) ? value : nullptr;
}

bool writeAll(int descriptor, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(descriptor, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

bool readAll(int descriptor, uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(descriptor, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

const char* opName(Message::Op op) {
    for (const auto& [candidate, name] : opNames)
        if (candidate == op) return name;
    return "request";
}

bool isSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.size() <= 255;
}

bool isSafePath(const std::string& path) {
    if (path.size() > 4096) return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == ".." || component.size() >= 256) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

Message Message::clipboard(std::vector<Item> items) {
    Message m;
    m.op = Op::clipboard;
    m.items = std::move(items);
    return m;
}
Message Message::files(UUID folder, std::vector<std::string> names) {
    Message m;
    m.op = Op::files;
    m.folder = folder;
    m.names = std::move(names);
    return m;
}
Message Message::folderEntry(UUID folder, std::string path) {
    Message m;
    m.op = Op::folder;
    m.folder = folder;
    m.path = std::move(path);
    return m;
}
Message Message::fileData(UUID folder, std::string path, int64_t offset, std::vector<uint8_t> data) {
    Message m;
    m.op = Op::fileData;
    m.folder = folder;
    m.path = std::move(path);
    m.offset = offset;
    m.data = std::move(data);
    return m;
}
Message Message::drop(UUID folder, std::vector<std::string> names) {
    Message m = files(folder, std::move(names));
    m.op = Op::drop;
    return m;
}
Message Message::progress(UUID folder, double fraction) {
    Message m;
    m.op = Op::progress;
    m.folder = folder;
    m.fraction = fraction;
    return m;
}
Message Message::done(UUID folder, std::optional<std::string> problem) {
    Message m;
    m.op = Op::done;
    m.folder = folder;
    m.problem = std::move(problem);
    return m;
}
Message Message::cancel(UUID folder) {
    Message m;
    m.op = Op::cancel;
    m.folder = folder;
    return m;
}
Message Message::dragOffer(UUID folder, std::vector<std::string> names, std::vector<bool> folders, int64_t bytes) {
    Message m;
    m.op = Op::dragOffer;
    m.folder = folder;
    m.names = std::move(names);
    m.folders = std::move(folders);
    m.bytes = bytes;
    return m;
}
Message Message::dragFetch(UUID folder) {
    Message m;
    m.op = Op::dragFetch;
    m.folder = folder;
    return m;
}
Message Message::simple(Op op) {
    Message m;
    m.op = op;
    return m;
}

std::optional<std::vector<uint8_t>> encode(const Message& message) {
    using Op = Message::Op;
    try {
        PropertyList root;
        root["op"] = PropertyList(opName(message.op));
        if (hasFolder(message.op)) root["folder"] = PropertyList(message.folder ? message.folder->string() : std::string());
        switch (message.op) {
        case Op::clipboard: {
            PropertyList::Array items;
            for (const auto& item : message.items) {
                PropertyList::Dictionary entry;
                for (const auto& [type, data] : item) entry.emplace(type, PropertyList::Data{data});
                items.emplace_back(std::move(entry));
            }
            root["items"] = PropertyList(std::move(items));
            break;
        }
        case Op::files:
        case Op::drop:
            root["names"] = namesList(message.names);
            break;
        case Op::folder:
            root["path"] = PropertyList(message.path);
            break;
        case Op::fileData:
            root["path"] = PropertyList(message.path);
            root["offset"] = PropertyList(message.offset);
            root["data"] = PropertyList(PropertyList::Data{message.data});
            break;
        case Op::progress:
            root["fraction"] = PropertyList(message.fraction);
            break;
        case Op::done:
            if (message.problem) root["problem"] = PropertyList(*message.problem);
            break;
        case Op::dragOffer: {
            root["names"] = namesList(message.names);
            PropertyList::Array folders;
            for (bool isFolder : message.folders) folders.emplace_back(isFolder);
            root["folders"] = PropertyList(std::move(folders));
            root["bytes"] = PropertyList(message.bytes);
            break;
        }
        default:
            break;
        }
        auto bytes = root.encode(PropertyList::Format::binary);
        if (bytes.size() > maximumFrame) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Message> decode(std::span<const uint8_t> plist) {
    using Kind = PropertyList::Kind;
    using Op = Message::Op;
    try {
        PropertyList root = PropertyList::decode(plist, maximumFrame);
        if (!root.is(Kind::dictionary)) return std::nullopt;
        const PropertyList* opText = typed(root, "op", Kind::string);
        if (!opText) return std::nullopt;
        std::optional<Op> op;
        for (const auto& [candidate, name] : opNames)
            if (opText->string() == name) op = candidate;
        if (!op) return std::nullopt;
        Message message;
        message.op = *op;
        if (hasFolder(*op)) {
            const PropertyList* folder = typed(root, "folder", Kind::string);
            if (!folder) return std::nullopt;
            message.folder = UUID::parse(folder->string());
            if (!message.folder) return std::nullopt;
        }
        switch (*op) {
        case Op::clipboard: {
            const PropertyList* items = typed(root, "items", Kind::array);
            if (!items) return std::nullopt;
            for (const auto& entry : items->array()) {
                if (!entry.is(Kind::dictionary)) return std::nullopt;
                Item item;
                for (const auto& [type, data] : entry.dictionary()) {
                    if (!data.is(Kind::data)) return std::nullopt;
                    item.emplace(type, data.data().bytes);
                }
                message.items.push_back(std::move(item));
            }
            break;
        }
        case Op::files:
        case Op::drop: {
            auto names = texts(root, "names");
            if (!names) return std::nullopt;
            for (auto& name : *names)
                if (isSafeName(name)) message.names.push_back(std::move(name));
            break;
        }
        case Op::folder:
        case Op::fileData: {
            const PropertyList* path = typed(root, "path", Kind::string);
            if (!path || !isSafePath(path->string())) return std::nullopt;
            message.path = path->string();
            if (*op == Op::folder) break;
            const PropertyList* offset = typed(root, "offset", Kind::integer);
            const PropertyList* data = typed(root, "data", Kind::data);
            if (!offset || !data || offset->integer() < 0) return std::nullopt;
            message.offset = offset->integer();
            message.data = data->data().bytes;
            break;
        }
        case Op::progress: {
            const PropertyList* fraction = typed(root, "fraction", Kind::real);
            if (!fraction) return std::nullopt;
            message.fraction = fraction->real();
            break;
        }
        case Op::done:
            if (const PropertyList* problem = root.find("problem")) {
                if (!problem->is(Kind::string)) return std::nullopt;
                message.problem = problem->string();
            }
            break;
        case Op::dragOffer: {
            auto names = texts(root, "names");
            const PropertyList* folders = typed(root, "folders", Kind::array);
            const PropertyList* bytes = typed(root, "bytes", Kind::integer);
            if (!names || !folders || !bytes || bytes->integer() < 0) return std::nullopt;
            if (folders->array().size() != names->size()) return std::nullopt;
            for (const auto& name : *names)
                if (!isSafeName(name)) return std::nullopt;
            for (const auto& isFolder : folders->array()) {
                if (!isFolder.is(Kind::boolean)) return std::nullopt;
                message.folders.push_back(isFolder.boolean());
            }
            message.names = std::move(*names);
            message.bytes = bytes->integer();
            break;
        }
        default:
            break;
        }
        return message;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Message> read(int descriptor) {
    for (;;) {
        uint8_t header[4];
        if (!readAll(descriptor, header, sizeof header)) return std::nullopt;
        size_t length = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 | header[3];
        if (length > maximumFrame) return std::nullopt;
        std::vector<uint8_t> body(length);
        if (!readAll(descriptor, body.data(), length)) return std::nullopt;
        if (auto message = decode(body)) return message;
    }
}

bool write(const Message& message, int descriptor) {
    auto body = encode(message);
    if (!body) return true;
    std::vector<uint8_t> frame(4 + body->size());
    uint32_t length = uint32_t(body->size());
    frame[0] = uint8_t(length >> 24);
    frame[1] = uint8_t(length >> 16);
    frame[2] = uint8_t(length >> 8);
    frame[3] = uint8_t(length);
    std::copy(body->begin(), body->end(), frame.begin() + 4);
    return writeAll(descriptor, frame.data(), frame.size());
}

void fuzzMessage(std::span<const uint8_t> input) {
    if (auto message = decode(input)) (void)encode(*message);
}

}  // namespace brisel::GuestClipboard
