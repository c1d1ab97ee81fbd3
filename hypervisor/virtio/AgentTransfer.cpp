#include "hypervisor/virtio/AgentTransfer.h"

#include "foundation/Base64.h"
#include "hypervisor/virtio/UTF8.h"
#include "foundation/FoundationError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <variant>

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::string systemMessage(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

std::optional<int64_t> decimal(std::string_view text) {
    int64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string lastComponent(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

void closeFile(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct AgentTransfer::Entry {
    std::string url;
    std::string path;
    bool isFolder = false;
    int64_t size = 0;
    int64_t modified = 0;
};

struct AgentTransfer::Operation {
    struct PutState {
        std::vector<std::string> items;
        Purpose purpose = Purpose::clipboard;
        std::vector<Entry> entries;
        size_t next = 0;
        int file = -1;
        int64_t sent = 0;
        int64_t total = 0;
        bool ended = false;
        std::optional<Failure> failure;
    };
    struct GetState {
        std::string offer;
        std::string folder;
        int file = -1;
        std::optional<std::string> fileURL;
        int64_t fileModified = 0;
        std::vector<std::string> top;
        int64_t received = 0;
        int64_t total = 0;
        bool cancelSent = false;
        std::optional<Failure> failure;
    };

    int64_t id = 0;
    std::variant<std::monostate, PutState, GetState> kind;
    Progress progress;
    std::function<void(std::optional<Failure>, std::vector<std::string>)> completion;
    bool isFinished = false;
    bool cancelRequested = false;
    bool completed = false;

    PutState* put() { return std::get_if<PutState>(&kind); }
    GetState* get() { return std::get_if<GetState>(&kind); }
    int& file() { return put() ? put()->file : get()->file; }
    void report(int64_t done, int64_t total) {
        if (progress) progress(done, total);
    }
    // Completion runs exactly once, whatever path ends the operation.
    void complete(std::optional<Failure> failure, std::vector<std::string> top = {}) {
        if (completed) return;
        completed = true;
        if (completion) completion(std::move(failure), std::move(top));
    }
};

std::string AgentTransfer::Failure::description() const {
    switch (kind) {
    case Kind::refused: return "Windows refused the files: " + text;
    case Kind::badPath: return "a file had an unusable name: " + text;
    case Kind::file: return text;
    case Kind::disconnected: return "Brisel Tools disconnected";
    case Kind::timedOut: return "Brisel Tools stopped answering";
    case Kind::cancelled: return "cancelled";
    case Kind::gone: return "the files are no longer on Windows' clipboard";
    }
    return text;
}

std::string_view AgentTransfer::rawValue(Purpose purpose) { return purpose == Purpose::clipboard ? "clipboard" : "drop"; }

std::shared_ptr<AgentTransfer> AgentTransfer::create(std::function<void(const std::string&)> send) {
    return std::shared_ptr<AgentTransfer>(new AgentTransfer(std::move(send)));
}

AgentTransfer::AgentTransfer(std::function<void(const std::string&)> send) : m_send(std::move(send)) {}

AgentTransfer::~AgentTransfer() {
    if (m_current) closeFile(m_current->file());
    for (auto& operation : m_waiting) closeFile(operation->file());
}

int64_t AgentTransfer::takeID() {
    std::lock_guard guard(m_ids);
    return m_nextID++;
}

std::shared_ptr<AgentTransfer::Handle> AgentTransfer::put(std::vector<std::string> items, Purpose purpose,
                                                          Progress progress, PutCompletion completion) {
    auto operation = std::make_shared<Operation>();
    operation->id = takeID();
    Operation::PutState state;
    state.items = std::move(items);
    state.purpose = purpose;
    operation->kind = std::move(state);
    operation->progress = std::move(progress);
    operation->completion = [completion = std::move(completion)](std::optional<Failure> failure, std::vector<std::string>) {
        if (completion) completion(std::move(failure));
    };
    auto handle = std::make_shared<Handle>(weak_from_this(), operation->id);
    m_queue.async([self = shared_from_this(), operation] { self->enqueue(operation); });
    return handle;
}

std::shared_ptr<AgentTransfer::Handle> AgentTransfer::get(std::string offer, std::string folder, Progress progress,
                                                          int64_t total, GetCompletion completion) {
    auto operation = std::make_shared<Operation>();
    operation->id = takeID();
    Operation::GetState state;
    state.offer = std::move(offer);
    state.folder = std::move(folder);
    state.total = total;
    operation->kind = std::move(state);
    operation->progress = std::move(progress);
    operation->completion = [completion = std::move(completion)](std::optional<Failure> failure, std::vector<std::string> top) {
        if (completion) completion(failure ? std::vector<std::string>{} : std::move(top), std::move(failure));
    };
    auto handle = std::make_shared<Handle>(weak_from_this(), operation->id);
    m_queue.async([self = shared_from_this(), operation] { self->enqueue(operation); });
    return handle;
}

void AgentTransfer::Handle::cancel() {
    if (auto owner = m_owner.lock()) {
        int64_t id = m_id;
        owner->m_queue.async([owner, id] { owner->cancelOperation(id); });
    }
}

void AgentTransfer::enqueue(OperationPointer operation) {
    m_waiting.push_back(std::move(operation));
    startNextIfIdle();
}

void AgentTransfer::startNextIfIdle() {
    if (m_current || m_waiting.empty()) return;
    OperationPointer next = m_waiting.front();
    m_waiting.pop_front();
    start(*next);
    afterStep(next);
}

void AgentTransfer::afterStep(OperationPointer operation) {
    while (operation) {
        if (!operation->isFinished) {
            m_current = operation;
            return;
        }
        m_current = nullptr;
        if (m_waiting.empty()) return;
        operation = m_waiting.front();
        m_waiting.pop_front();
        start(*operation);
    }
}

void AgentTransfer::start(Operation& operation) {
    if (auto* get = operation.get()) {
        operation.report(0, get->total);
        sendWatched("get-begin " + get->offer, operation.id, 30);
        return;
    }
    auto* put = operation.put();
    prepareEntries(operation);
    int64_t count = 0;
    for (const Entry& entry : put->entries)
        if (entry.path.find('/') == std::string::npos) ++count;
    operation.report(0, put->total);
    sendWatched("put-begin " + std::to_string(operation.id) + " " + std::string(rawValue(put->purpose)) + " " +
                    std::to_string(count) + " " + std::to_string(put->total),
                operation.id, 30);
}

void AgentTransfer::prepareEntries(Operation& operation) {
    auto* put = operation.put();
    auto examine = [](const std::string& url, std::string path) -> std::optional<Entry> {
        struct stat st {};
        if (::lstat(url.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
        Entry entry;
        entry.url = url;
        entry.path = std::move(path);
        entry.isFolder = S_ISDIR(st.st_mode);
        entry.size = entry.isFolder ? 0 : int64_t(st.st_size);
        entry.modified = int64_t(st.st_mtim.tv_sec);
        return entry;
    };
    for (const std::string& item : put->items) {
        std::string name = lastComponent(item);
        auto entry = examine(item, name);
        if (!entry) continue;
        put->entries.push_back(*entry);
        if (!entry->isFolder) continue;
        std::error_code error;
        fs::recursive_directory_iterator it(item, error), end;
        while (!error && it != end) {
            std::string relative = it->path().lexically_relative(item).generic_string();
            if (auto inner = examine(it->path().string(), name + "/" + relative)) put->entries.push_back(*inner);
            it.increment(error);
        }
    }
    for (const Entry& entry : put->entries)
        if (!entry.isFolder) put->total += entry.size;
}

void AgentTransfer::sendWatched(const std::string& line, int64_t id, int seconds) {
    m_send(line);
    int64_t noted = m_answers;
    std::weak_ptr<AgentTransfer> weak = weak_from_this();
    m_queue.asyncAfter(std::chrono::seconds(seconds), [weak, noted, id] {
        if (auto self = weak.lock()) self->checkStalled(noted, id);
    });
}

void AgentTransfer::checkStalled(int64_t noted, int64_t id) {
    if (m_answers != noted || !m_current || m_current->id != id || m_current->isFinished) return;
    fail(*m_current, {Failure::Kind::timedOut, {}});
    m_current = nullptr;
    startNextIfIdle();
}

void AgentTransfer::handleReply(const std::string& line) {
    ++m_answers;
    if (!m_current) return;
    OperationPointer operation = m_current;
    if (operation->put())
        handlePutReply(*operation, line);
    else
        handleGetReply(*operation, line);
    afterStep(operation);
}

void AgentTransfer::handlePutReply(Operation& operation, const std::string& line) {
    auto* put = operation.put();
    if (line.rfind("no ", 0) == 0) {
        closeFile(put->file);
        operation.isFinished = true;
        operation.complete(Failure{Failure::Kind::refused, line.substr(3)});
        return;
    }
    if (line != "ok") return;
    if (put->ended) {
        operation.isFinished = true;
        operation.complete(put->failure);
        return;
    }
    if (operation.cancelRequested) {
        cancelPut(operation, {Failure::Kind::cancelled, {}});
        return;
    }
    if (put->file >= 0) {
        std::vector<uint8_t> chunk(chunkSize);
        ssize_t n;
        do {
            n = ::read(put->file, chunk.data(), chunk.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            cancelPut(operation, {Failure::Kind::file, systemMessage(errno)});
            return;
        }
        if (n > 0) {
            chunk.resize(size_t(n));
            put->sent += n;
            operation.report(put->sent, put->total);
            sendWatched("put-data " + brisel::base64Encode(chunk), operation.id, 30);
            return;
        }
        int result = ::close(put->file);
        put->file = -1;
        if (result != 0) {
            cancelPut(operation, {Failure::Kind::file, systemMessage(errno)});
            return;
        }
    }
    takeNextEntries(operation);
}

void AgentTransfer::takeNextEntries(Operation& operation) {
    auto* put = operation.put();
    while (put->next < put->entries.size()) {
        const Entry& entry = put->entries[put->next++];
        if (entry.isFolder) {
            sendWatched("put-dir " + encodePath(entry.path), operation.id, 30);
            return;
        }
        int fd = ::open(entry.url.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            put->total -= entry.size;
            continue;
        }
        put->file = fd;
        sendWatched("put-file " + encodePath(entry.path) + " " + std::to_string(entry.size) + " " +
                        std::to_string(entry.modified),
                    operation.id, 30);
        return;
    }
    put->ended = true;
    sendWatched("put-end " + std::to_string(operation.id), operation.id, 120);
}

void AgentTransfer::cancelPut(Operation& operation, Failure failure) {
    auto* put = operation.put();
    closeFile(put->file);
    put->ended = true;
    put->failure = std::move(failure);
    sendWatched("put-cancel " + std::to_string(operation.id), operation.id, 30);
}

void AgentTransfer::cancelGet(Operation& operation, Failure failure) {
    auto* get = operation.get();
    closeFile(get->file);
    get->cancelSent = true;
    get->failure = std::move(failure);
    sendWatched("get-cancel", operation.id, 30);
}

void AgentTransfer::finishFile(Operation& operation) {
    auto* get = operation.get();
    closeFile(get->file);
    if (get->fileURL) {
        if (get->fileModified >= 1) {
            struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(get->fileModified), 0}};
            (void)::utimensat(AT_FDCWD, get->fileURL->c_str(), times, 0);
        }
        get->fileURL.reset();
    }
}

void AgentTransfer::handleGetReply(Operation& operation, const std::string& line) {
    auto* get = operation.get();
    if (line.rfind("get-", 0) != 0) return;
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < 3) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) break;
        fields.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    fields.push_back(line.substr(at));
    const std::string& verb = fields[0];

    if (operation.cancelRequested && !get->cancelSent && verb != "get-end" && verb != "get-none") {
        cancelGet(operation, {Failure::Kind::cancelled, {}});
        return;
    }
    if (verb == "get-none") {
        operation.isFinished = true;
        operation.complete(Failure{Failure::Kind::gone, {}});
    } else if (verb == "get-fail") {
        finishFile(operation);
        operation.isFinished = true;
        std::string message = line.size() > 9 ? line.substr(9) : std::string();
        operation.complete(Failure{Failure::Kind::file, message});
    } else if (verb == "get-end") {
        finishFile(operation);
        operation.isFinished = true;
        if (get->failure) {
            operation.complete(get->failure);
        } else if (fields.size() >= 2 && fields[1] == get->offer) {
            operation.complete(std::nullopt, get->top);
        } else {
            get->failure = operation.cancelRequested ? Failure{Failure::Kind::cancelled, {}}
                                                     : Failure{Failure::Kind::file, "the copy was interrupted"};
            operation.complete(get->failure);
        }
    } else if (verb == "get-dir" || verb == "get-file") {
        finishFile(operation);
        if (fields.size() < 2) {
            cancelGet(operation, {Failure::Kind::badPath, {}});
            return;
        }
        auto relative = decodePath(fields[1]);
        if (!relative) {
            cancelGet(operation, {Failure::Kind::badPath, fields[1]});
            return;
        }
        fs::path target = fs::path(get->folder);
        size_t start = 0;
        for (;;) {
            size_t slash = relative->find('/', start);
            target /= relative->substr(start, slash - start);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        std::error_code error;
        fs::create_directories(verb == "get-dir" ? target : target.parent_path(), error);
        if (error) {
            cancelGet(operation, {Failure::Kind::file, fs::filesystem_error("couldn't create a folder", target, error).what()});
            return;
        }
        if (verb == "get-file") {
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                cancelGet(operation, {Failure::Kind::file, "couldn't create " + target.filename().string()});
                return;
            }
            get->file = fd;
            get->fileURL = target.string();
            get->fileModified = 0;
            if (fields.size() >= 4)
                if (auto modified = decimal(fields[3])) get->fileModified = *modified;
        }
        if (relative->find('/') == std::string::npos) get->top.push_back(target.string());
        sendWatched("get-next", operation.id, 30);
    } else if (verb == "get-data") {
        std::optional<std::vector<uint8_t>> bytes;
        if (fields.size() >= 2) {
            try {
                bytes = brisel::base64Decode(fields[1]);
            } catch (const brisel::FoundationError&) {
                bytes.reset();
            }
        }
        if (!bytes || get->file < 0) {
            cancelGet(operation, {Failure::Kind::file, "a damaged chunk"});
            return;
        }
        // A copy out of the guest never grows past the size the guest announced.
        if (int64_t(bytes->size()) > get->total - get->received) {
            cancelGet(operation, {Failure::Kind::file, "Windows sent more than the files it announced"});
            return;
        }
        size_t written = 0;
        while (written < bytes->size()) {
            ssize_t n = ::write(get->file, bytes->data() + written, bytes->size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                cancelGet(operation, {Failure::Kind::file, systemMessage(errno)});
                return;
            }
            written += size_t(n);
        }
        get->received += int64_t(bytes->size());
        operation.report(get->received, std::max(get->total, get->received));
        sendWatched("get-next", operation.id, 30);
    }
}

void AgentTransfer::fail(Operation& operation, Failure failure) {
    closeFile(operation.file());
    operation.complete(std::move(failure));
}

void AgentTransfer::cancelOperation(int64_t id) {
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if ((*it)->id == id) {
            OperationPointer operation = *it;
            m_waiting.erase(it);
            operation->complete(Failure{Failure::Kind::cancelled, {}});
            return;
        }
    }
    if (m_current && m_current->id == id) m_current->cancelRequested = true;
}

void AgentTransfer::connectionLost() {
    m_queue.async([self = shared_from_this()] {
        if (self->m_current) {
            self->fail(*self->m_current, {Failure::Kind::disconnected, {}});
            self->m_current = nullptr;
        }
        auto waiting = std::move(self->m_waiting);
        self->m_waiting.clear();
        for (auto& operation : waiting) self->fail(*operation, {Failure::Kind::disconnected, {}});
    });
}

std::optional<AgentTransfer::FilesOffer> AgentTransfer::parseFilesLine(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at <= line.size()) {
        size_t space = line.find(' ', at);
        std::string_view field = line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
        if (!field.empty()) fields.push_back(field);
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    if (fields.size() != 4 || fields[0] != "files") return std::nullopt;
    auto count = decimal(fields[2]);
    auto bytes = decimal(fields[3]);
    if (!count || !bytes) return std::nullopt;
    return FilesOffer{std::string(fields[1]), *count, *bytes};
}

std::string AgentTransfer::encodePath(std::string_view path) { return brisel::base64Encode(path); }

std::optional<std::string> AgentTransfer::decodePath(std::string_view field) {
    std::vector<uint8_t> bytes;
    try {
        bytes = brisel::base64Decode(field);
    } catch (const brisel::FoundationError&) {
        return std::nullopt;
    }
    std::string text = repairUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!text.empty() && text.front() == '/') return std::nullopt;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        std::string_view piece = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return text;
}

}  // namespace korvane
