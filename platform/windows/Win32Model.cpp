#include "platform/windows/Win32Model.h"

#include "platform/dispatch/Clock.h"
#include "platform/windows/Win32.h"
#include "platform/windows/WindowsKernel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

namespace windowsmodel {
namespace {

// Every waitable object shares one lock and one condition: waits are few and short.
std::mutex g_lock;
std::condition_variable g_changed;

struct Object {
    virtual ~Object() = default;
    virtual bool signalled() const { return false; }
    virtual void taken() {}
};

struct Event final : Object {
    bool manual = true;
    bool state = false;
    bool signalled() const override { return state; }
    void taken() override {
        if (!manual) state = false;
    }
};

struct Thread final : Object {
    bool done = false;
    bool signalled() const override { return done; }
};

struct File final : Object {
    int fd = -1;
    bool socket = false;
    int cancel[2] = {-1, -1};
    std::thread reader;
    ~File() override {
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
        if (cancel[0] >= 0) close(cancel[0]);
        if (cancel[1] >= 0) close(cancel[1]);
    }
};

struct Lsa final : Object {};

std::set<Object*> g_objects;  // under g_lock

template <class T>
T* object(HANDLE handle) {
    std::lock_guard guard(g_lock);
    auto* o = static_cast<Object*>(handle);
    if (!g_objects.count(o)) return nullptr;
    return dynamic_cast<T*>(o);
}

HANDLE add(Object* o) {
    std::lock_guard guard(g_lock);
    g_objects.insert(o);
    return o;
}

thread_local DWORD t_lastError = 0;

// Settings
struct Settings {
    std::string consolePort;
    std::string windowsFolder = "/nonexistent";
    std::u16string computerName = u"BRISEL-PC";
    std::vector<std::u16string> fonts = {u"Segoe Fluent Icons", u"Segoe MDL2 Assets", u"Segoe UI"};
};
std::mutex g_settingsLock;
Settings g_settings;

// Heap records
struct Block {
    size_t size;
};
std::mutex g_heapLock;
std::map<void*, Block> g_blocks;
std::vector<std::string> g_secrets;  // byte patterns

bool holdsSecret(const void* memory, size_t size) {
    const auto* bytes = static_cast<const char*>(memory);
    for (const auto& secret : g_secrets)
        if (!secret.empty() && std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size)
            return true;
    return false;
}

void* allocateBlock(size_t size) {
    void* memory = std::malloc(size ? size : 1);
    if (!memory) return nullptr;
    std::lock_guard guard(g_heapLock);
    g_blocks[memory] = Block{size};
    return memory;
}

bool freeBlock(void* memory) {
    if (!memory) return true;
    {
        std::lock_guard guard(g_heapLock);
        auto found = g_blocks.find(memory);
        if (found == g_blocks.end()) {
            WindowsKernel::fault("memory was freed that the heap never gave out (or freed twice)");
            return false;
        }
        if (holdsSecret(memory, found->second.size))
            WindowsKernel::fault("a freed block still held the planted secret");
        g_blocks.erase(found);
    }
    std::free(memory);
    return true;
}

// Windows and messages
struct Window {
    WNDPROC procedure = nullptr;
    LONG_PTR userData = 0;
    std::thread::id owner;
    bool destroyed = false;
};
struct Message {
    Window* window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::map<std::u16string, WNDPROC> g_classes;         // under g_lock
std::vector<std::unique_ptr<Window>> g_windows;      // under g_lock
std::deque<Message> g_messages;                      // under g_lock

Window* windowOf(HWND handle) {
    auto* window = reinterpret_cast<Window*>(handle);
    for (const auto& w : g_windows)
        if (w.get() == window) return window;
    return nullptr;
}

// GDI
struct GdiObject {
    virtual ~GdiObject() = default;
};
struct Bitmap final : GdiObject {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};
struct Font final : GdiObject {
    std::u16string face;
};
struct DeviceContext {
    Bitmap* bitmap = nullptr;
    Font* font = nullptr;
    Bitmap stock;  // the one-pixel bitmap a new context starts with
    Font stockFont;
    COLORREF textColor = 0;
    int backgroundMode = 2;
};
std::mutex g_gdiLock;
std::set<void*> g_gdi;
Win32Model::Drawing g_lastDrawing;

// Waits on the shared condition until one of `objects` is signalled or the time is up.
DWORD waitFor(const std::vector<Object*>& objects, DWORD milliseconds) {
    auto clock = dispatch::currentClock();
    const dispatch::Time deadline = milliseconds == INFINITE
                                        ? dispatch::distantFuture
                                        : clock->uptime() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(g_lock);
    int found = -1;
    auto ready = [&] {
        for (size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->signalled()) {
                found = int(i);
                return true;
            }
        return false;
    };
    if (!clock->waitUntil(lock, g_changed, deadline, ready)) return WAIT_TIMEOUT;
    objects[size_t(found)]->taken();
    return WAIT_OBJECT_0 + DWORD(found);
}

void signal(Event* event) {
    {
        std::lock_guard guard(g_lock);
        event->state = true;
    }
    g_changed.notify_all();
}

std::u16string wide(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// "C:\Windows\…" on this host.
std::string hostPath(const std::u16string& path) {
    std::u16string rest;
    const std::u16string prefix = u"C:\\Windows\\";
    if (path.compare(0, prefix.size(), prefix) != 0) return {};
    rest = path.substr(prefix.size());
    std::string out;
    {
        std::lock_guard guard(g_settingsLock);
        out = g_settings.windowsFolder;
    }
    out += '/';
    for (char16_t c : rest) out += c == u'\\' ? '/' : char(c < 0x80 ? c : '?');
    return out;
}

// UTF-8 to UTF-16 as Windows converts without MB_ERR_INVALID_CHARS: a bad sequence becomes U+FFFD.
std::u16string decodeUTF8(const char* text, size_t length) {
    std::u16string out;
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        uint32_t c = b[i];
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= length + (extra == 0 ? 1 : 0)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        uint32_t value = extra == 0 ? c : c & (0x3F >> extra);
        bool bad = false;
        for (int k = 1; k <= extra; ++k) {
            if (i + size_t(k) >= length || (b[i + size_t(k)] & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            value = value << 6 | (b[i + size_t(k)] & 0x3F);
        }
        if (bad || (extra == 1 && value < 0x80) || (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000) ||
            value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (value >= 0x10000) {
            value -= 0x10000;
            out += char16_t(0xD800 + (value >> 10));
            out += char16_t(0xDC00 + (value & 0x3FF));
        } else {
            out += char16_t(value);
        }
        i += size_t(extra) + 1;
    }
    return out;
}

std::string encodeUTF8(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

const std::u16string protectedPrefix = u"@@model-protected@@";

}  // namespace

void Win32Model::reset() {
    {
        std::lock_guard guard(g_settingsLock);
        g_settings = Settings{};
    }
    {
        std::lock_guard guard(g_heapLock);
        g_secrets.clear();
    }
    // Window classes stay: a module registers its class once per process, as on Windows.
    std::lock_guard guard(g_lock);
    g_messages.clear();
}

void Win32Model::setConsolePort(std::string path) {
    std::lock_guard guard(g_settingsLock);
    g_settings.consolePort = std::move(path);
}

void Win32Model::setWindowsFolder(std::string folder) {
    std::lock_guard guard(g_settingsLock);
    g_settings.windowsFolder = std::move(folder);
}

void Win32Model::setComputerName(std::u16string name) {
    std::lock_guard guard(g_settingsLock);
    g_settings.computerName = std::move(name);
}

void Win32Model::setInstalledFonts(std::vector<std::u16string> faces) {
    std::lock_guard guard(g_settingsLock);
    g_settings.fonts = std::move(faces);
}

void Win32Model::plantSecret(const std::string& utf8) {
    std::lock_guard guard(g_heapLock);
    g_secrets.push_back(utf8);
    const std::u16string utf16 = decodeUTF8(utf8.data(), utf8.size());
    g_secrets.emplace_back(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
}

size_t Win32Model::liveBlocks() {
    std::lock_guard guard(g_heapLock);
    return g_blocks.size();
}

bool Win32Model::secretInLiveBlocks() {
    std::lock_guard guard(g_heapLock);
    for (const auto& [memory, block] : g_blocks)
        if (holdsSecret(memory, block.size)) return true;
    return false;
}

bool Win32Model::pumpMessages(std::chrono::milliseconds within, const std::function<bool()>& ready) {
    auto clock = dispatch::currentClock();
    const dispatch::Time deadline = clock->uptime() + within;
    const auto self = std::this_thread::get_id();
    for (;;) {
        if (ready()) return true;
        std::unique_lock lock(g_lock);
        auto mine = [&] {
            for (const auto& m : g_messages)
                if (m.window->owner == self) return true;
            return false;
        };
        if (!clock->waitUntil(lock, g_changed, deadline, mine)) {
            lock.unlock();
            return ready();
        }
        auto it = std::find_if(g_messages.begin(), g_messages.end(), [&](const Message& m) { return m.window->owner == self; });
        Message message = *it;
        g_messages.erase(it);
        const bool live = !message.window->destroyed;
        lock.unlock();
        if (live) message.window->procedure(reinterpret_cast<HWND>(message.window), message.message, message.wParam,
                                            message.lParam);
    }
}

Win32Model::Drawing Win32Model::lastDrawing() {
    std::lock_guard guard(g_gdiLock);
    return g_lastDrawing;
}

std::vector<uint8_t> Win32Model::bitmapPixels(void* handle, int* width) {
    std::lock_guard guard(g_gdiLock);
    auto* gdi = static_cast<GdiObject*>(handle);
    auto* bitmap = g_gdi.count(gdi) ? dynamic_cast<Bitmap*>(gdi) : nullptr;
    if (!bitmap) return {};
    if (width) *width = bitmap->width;
    return bitmap->pixels;
}

std::u16string Win32Model::protectedForm(const std::u16string& text) { return protectedPrefix + text; }

bool Win32Model::unprotect(const std::u16string& text, std::u16string& plain) {
    if (text.compare(0, protectedPrefix.size(), protectedPrefix) != 0) return false;
    plain = text.substr(protectedPrefix.size());
    return true;
}

}  // namespace windowsmodel

using namespace windowsmodel;

extern "C" {

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }
DWORD GetCurrentProcessId() { return DWORD(getpid()); }

void GetLocalTime(SYSTEMTIME* time) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    time->wYear = WORD(local.tm_year + 1900);
    time->wMonth = WORD(local.tm_mon + 1);
    time->wDayOfWeek = WORD(local.tm_wday);
    time->wDay = WORD(local.tm_mday);
    time->wHour = WORD(local.tm_hour);
    time->wMinute = WORD(local.tm_min);
    time->wSecond = WORD(local.tm_sec);
    time->wMilliseconds = WORD(now.tv_nsec / 1000000);
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    const std::u16string folder = u"C:\\Windows";
    if (size <= folder.size()) return UINT(folder.size() + 1);
    std::copy(folder.begin(), folder.end(), buffer);
    buffer[folder.size()] = 0;
    return UINT(folder.size());
}

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
    std::u16string name;
    {
        std::lock_guard guard(g_settingsLock);
        name = g_settings.computerName;
    }
    if (*size <= name.size()) {
        *size = DWORD(name.size() + 1);
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *size = DWORD(name.size());
    return TRUE;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE start, void* parameter, DWORD,
                    DWORD* threadId) {
    auto* thread = new Thread;
    add(thread);
    if (threadId) *threadId = 1;
    std::thread([thread, start, parameter] {
        start(parameter);
        {
            std::lock_guard guard(g_lock);
            thread->done = true;
        }
        g_changed.notify_all();
    }).detach();
    return thread;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR) {
    auto* event = new Event;
    event->manual = manualReset != 0;
    event->state = initialState != 0;
    return add(event);
}

BOOL SetEvent(HANDLE handle) {
    auto* event = object<Event>(handle);
    if (!event) return FALSE;
    signal(event);
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto* event = object<Event>(handle);
    if (!event) return FALSE;
    std::lock_guard guard(g_lock);
    event->state = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return WaitForMultipleObjects(1, &handle, FALSE, milliseconds); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL, DWORD milliseconds) {
    std::vector<Object*> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto* o = object<Object>(handles[i]);
        if (!o) {
            t_lastError = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        objects.push_back(o);
    }
    return waitFor(objects, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
    Object* o = nullptr;
    {
        std::lock_guard guard(g_lock);
        auto* candidate = static_cast<Object*>(handle);
        if (!g_objects.erase(candidate)) {
            t_lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        o = candidate;
    }
    // A thread's record is kept by its thread until it ends; the rest go now.
    if (auto* thread = dynamic_cast<Thread*>(o)) {
        (void)thread;  // detached: the small record is left behind
        return TRUE;
    }
    delete o;
    return TRUE;
}

void InitializeCriticalSection(CRITICAL_SECTION* section) { section->Opaque[0] = new std::recursive_mutex; }
void EnterCriticalSection(CRITICAL_SECTION* section) { static_cast<std::recursive_mutex*>(section->Opaque[0])->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* section) { static_cast<std::recursive_mutex*>(section->Opaque[0])->unlock(); }
void DeleteCriticalSection(CRITICAL_SECTION* section) {
    delete static_cast<std::recursive_mutex*>(section->Opaque[0]);
    section->Opaque[0] = nullptr;
}

LONG InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition, DWORD flags, HANDLE) {
    const std::u16string path = wide(name);
    auto file = std::make_unique<File>();
    if (path == u"\\\\.\\Global\\com.dravik.brisel.sign-in") {
        std::string socketPath;
        {
            std::lock_guard guard(g_settingsLock);
            socketPath = g_settings.consolePort;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
            t_lastError = ERROR_FILE_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        file->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (file->fd < 0 || connect(file->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            t_lastError = ERROR_FILE_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        file->socket = true;
        if (pipe2(file->cancel, O_CLOEXEC) != 0) return INVALID_HANDLE_VALUE;
        return add(file.release());
    }
    const std::string host = hostPath(path);
    if (host.empty()) {
        t_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    int mode = O_CLOEXEC;
    if ((access & GENERIC_READ) && (access & (GENERIC_WRITE | FILE_APPEND_DATA))) mode |= O_RDWR;
    else if (access & (GENERIC_WRITE | FILE_APPEND_DATA)) mode |= O_WRONLY;
    else mode |= O_RDONLY;
    if (access & FILE_APPEND_DATA) mode |= O_APPEND;
    if (disposition == OPEN_ALWAYS) mode |= O_CREAT;
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT) mode |= O_NOFOLLOW;
    file->fd = open(host.c_str(), mode, 0644);
    if (file->fd < 0) {
        t_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    return add(file.release());
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
    auto* file = object<File>(handle);
    if (!file) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!overlapped) {
        const ssize_t n = ::read(file->fd, buffer, size);
        if (n < 0) return FALSE;
        if (read) *read = DWORD(n);
        return TRUE;
    }
    if (file->reader.joinable()) file->reader.join();
    overlapped->Internal = 0x103;  // pending
    overlapped->InternalHigh = 0;
    auto* event = object<Event>(overlapped->hEvent);
    file->reader = std::thread([file, buffer, size, overlapped, event] {
        pollfd fds[2] = {{file->fd, POLLIN, 0}, {file->cancel[0], POLLIN, 0}};
        ULONG_PTR status = 0, bytes = 0;
        while (::poll(fds, 2, -1) < 0) {
        }
        if (fds[1].revents & POLLIN) {
            char drained;
            while (::read(file->cancel[0], &drained, 1) < 0) {
            }
            status = ERROR_OPERATION_ABORTED;
        } else {
            const ssize_t n = recv(file->fd, buffer, size, 0);
            if (n < 0) status = ERROR_BROKEN_PIPE;
            else bytes = ULONG_PTR(n);
        }
        {
            std::lock_guard guard(g_lock);
            overlapped->InternalHigh = bytes;
            overlapped->Internal = status;
        }
        if (event) signal(event);
    });
    t_lastError = ERROR_IO_PENDING;
    return FALSE;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) {
    auto* file = object<File>(handle);
    if (!file) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = file->socket ? send(file->fd, static_cast<const char*>(buffer) + done, size - done, MSG_NOSIGNAL)
                                       : ::write(file->fd, static_cast<const char*>(buffer) + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    const ULONG_PTR status = done == size ? 0 : ERROR_BROKEN_PIPE;
    if (written) *written = DWORD(done);
    if (overlapped) {
        {
            std::lock_guard guard(g_lock);
            overlapped->Internal = status;
            overlapped->InternalHigh = done;
        }
        if (auto* event = object<Event>(overlapped->hEvent)) signal(event);
    }
    if (status) {
        t_lastError = DWORD(status);
        return FALSE;
    }
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    auto* file = object<File>(handle);
    if (!file) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (wait && overlapped->hEvent) WaitForSingleObject(overlapped->hEvent, INFINITE);
    ULONG_PTR status, bytes;
    {
        std::lock_guard guard(g_lock);
        status = overlapped->Internal;
        bytes = overlapped->InternalHigh;
    }
    if (status == 0x103) {
        t_lastError = ERROR_IO_INCOMPLETE;
        return FALSE;
    }
    if (file->reader.joinable() && status != 0x103) file->reader.join();
    if (transferred) *transferred = DWORD(bytes);
    if (status) {
        t_lastError = DWORD(status);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIoEx(HANDLE handle, OVERLAPPED*) {
    auto* file = object<File>(handle);
    if (!file || file->cancel[1] < 0) return FALSE;
    const char one = 1;
    return ::write(file->cancel[1], &one, 1) == 1;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
    auto* file = object<File>(handle);
    struct stat st {};
    if (!file || fstat(file->fd, &st) != 0) return FALSE;
    size->QuadPart = st.st_size;
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    auto* file = object<File>(handle);
    struct stat st {};
    if (!file || fstat(file->fd, &st) != 0) return FALSE;
    *information = BY_HANDLE_FILE_INFORMATION{};
    information->dwFileAttributes = S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL;
    information->nNumberOfLinks = DWORD(st.st_nlink);
    information->nFileSizeLow = DWORD(st.st_size);
    information->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG*, DWORD) {
    auto* file = object<File>(handle);
    if (!file) return DWORD(-1);
    return DWORD(lseek(file->fd, distance, SEEK_SET));
}

BOOL SetEndOfFile(HANDLE handle) {
    auto* file = object<File>(handle);
    if (!file) return FALSE;
    return ftruncate(file->fd, lseek(file->fd, 0, SEEK_CUR)) == 0;
}

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(intptr_t(1)); }
void* HeapAlloc(HANDLE, DWORD, SIZE_T size) { return allocateBlock(size); }
BOOL HeapFree(HANDLE, DWORD, void* memory) { return freeBlock(memory); }
void* CoTaskMemAlloc(SIZE_T size) { return allocateBlock(size); }
void CoTaskMemFree(void* memory) { freeBlock(memory); }

HRESULT SHStrDupW(LPCWSTR text, LPWSTR* copy) {
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    if (!text) return E_INVALIDARG;
    const size_t length = std::char_traits<char16_t>::length(text);
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(text, text + length + 1, out);
    *copy = out;
    return S_OK;
}

HRESULT CoCreateGuid(GUID* guid) {
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard guard(lock);
    const uint64_t a = random(), b = random();
    std::memcpy(guid, &a, 8);
    std::memcpy(reinterpret_cast<char*>(guid) + 8, &b, 8);
    return S_OK;
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    std::lock_guard guard(g_lock);
    const std::u16string name = wide(windowClass->lpszClassName);
    if (g_classes.count(name)) return 0;
    g_classes[name] = windowClass->lpfnWndProc;
    return ATOM(g_classes.size());
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD, int, int, int, int, HWND, void*, HINSTANCE, void*) {
    std::lock_guard guard(g_lock);
    auto found = g_classes.find(wide(className));
    if (found == g_classes.end()) {
        t_lastError = 1407;  // no such window class
        return nullptr;
    }
    auto window = std::make_unique<Window>();
    window->procedure = found->second;
    window->owner = std::this_thread::get_id();
    g_windows.push_back(std::move(window));
    return reinterpret_cast<HWND>(g_windows.back().get());
}

BOOL DestroyWindow(HWND handle) {
    std::lock_guard guard(g_lock);
    Window* window = windowOf(handle);
    if (!window) return FALSE;
    window->destroyed = true;
    return TRUE;
}

LONG_PTR SetWindowLongPtrW(HWND handle, int index, LONG_PTR value) {
    std::lock_guard guard(g_lock);
    Window* window = windowOf(handle);
    if (!window || index != GWLP_USERDATA) return 0;
    return std::exchange(window->userData, value);
}

LONG_PTR GetWindowLongPtrW(HWND handle, int index) {
    std::lock_guard guard(g_lock);
    Window* window = windowOf(handle);
    if (!window || index != GWLP_USERDATA) return 0;
    return window->userData;
}

BOOL PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard guard(g_lock);
        Window* window = windowOf(handle);
        if (!window || window->destroyed) return FALSE;
        g_messages.push_back({window, message, wParam, lParam});
    }
    g_changed.notify_all();
    return TRUE;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

int MultiByteToWideChar(UINT codePage, DWORD, const char* text, int length, LPWSTR wideText, int wideLength) {
    if (codePage != CP_UTF8 || !text) return 0;
    const std::u16string out = decodeUTF8(text, length < 0 ? std::strlen(text) + 1 : size_t(length));
    if (wideLength == 0) return int(out.size());
    if (size_t(wideLength) < out.size()) {
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::copy(out.begin(), out.end(), wideText);
    return int(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wideText, int wideLength, char* text, int length, const char*,
                        BOOL*) {
    if (codePage != CP_UTF8 || !wideText) return 0;
    const size_t count = wideLength < 0 ? std::char_traits<char16_t>::length(wideText) + 1 : size_t(wideLength);
    std::string out = encodeUTF8(wideText, count);
    const int made = int(out.size());
    if (length == 0) {
        std::fill(out.begin(), out.end(), '\0');
        return made;
    }
    if (length < made) {
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        std::fill(out.begin(), out.end(), '\0');
        return 0;
    }
    std::copy(out.begin(), out.end(), text);
    std::fill(out.begin(), out.end(), '\0');  // the caller's copy is the only one left
    return made;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    auto fold = [](char16_t c) -> char16_t {
        if (c >= u'A' && c <= u'Z') return char16_t(c - u'A' + u'a');
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 0x20);
        return c;
    };
    for (;; ++a, ++b) {
        const char16_t x = fold(*a), y = fold(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

HDC CreateCompatibleDC(HDC) {
    auto* dc = new DeviceContext;
    dc->bitmap = &dc->stock;
    dc->font = &dc->stockFont;
    dc->stockFont.face = u"System";
    std::lock_guard guard(g_gdiLock);
    g_gdi.insert(dc);
    return reinterpret_cast<HDC>(dc);
}

BOOL DeleteDC(HDC handle) {
    std::lock_guard guard(g_gdiLock);
    auto* dc = reinterpret_cast<DeviceContext*>(handle);
    if (!g_gdi.erase(dc)) return FALSE;
    delete dc;
    return TRUE;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, HANDLE, DWORD) {
    const auto& header = info->bmiHeader;
    if (header.biBitCount != 32 || header.biWidth <= 0 || header.biHeight == 0) return nullptr;
    auto* bitmap = new Bitmap;
    bitmap->width = header.biWidth;
    bitmap->height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    bitmap->pixels.assign(size_t(bitmap->width) * size_t(bitmap->height) * 4, 0xAB);  // not zeroed, as on Windows
    *bits = bitmap->pixels.data();
    std::lock_guard guard(g_gdiLock);
    g_gdi.insert(static_cast<GdiObject*>(bitmap));
    return reinterpret_cast<HBITMAP>(static_cast<GdiObject*>(bitmap));
}

HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    std::lock_guard guard(g_gdiLock);
    auto* dc = reinterpret_cast<DeviceContext*>(handle);
    if (!g_gdi.count(dc)) return nullptr;
    auto* gdi = static_cast<GdiObject*>(object);
    if (auto* bitmap = dynamic_cast<Bitmap*>(gdi)) {
        Bitmap* previous = dc->bitmap;
        dc->bitmap = bitmap;
        return static_cast<GdiObject*>(previous);
    }
    if (auto* font = dynamic_cast<Font*>(gdi)) {
        Font* previous = dc->font;
        dc->font = font;
        return static_cast<GdiObject*>(previous);
    }
    return nullptr;
}

BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard guard(g_gdiLock);
    auto* gdi = static_cast<GdiObject*>(object);
    if (!g_gdi.erase(gdi)) return FALSE;
    delete gdi;
    return TRUE;
}

HFONT CreateFontW(int, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPCWSTR face) {
    auto* font = new Font;
    font->face = wide(face);
    std::lock_guard guard(g_gdiLock);
    g_gdi.insert(static_cast<GdiObject*>(font));
    return reinterpret_cast<HFONT>(static_cast<GdiObject*>(font));
}

int GetTextFaceW(HDC handle, int count, LPWSTR face) {
    std::u16string name;
    {
        std::lock_guard guard(g_gdiLock);
        auto* dc = reinterpret_cast<DeviceContext*>(handle);
        if (!g_gdi.count(dc)) return 0;
        name = dc->font->face;
    }
    {
        // A face that isn't installed is substituted, as the font mapper does.
        std::lock_guard guard(g_settingsLock);
        if (std::find(g_settings.fonts.begin(), g_settings.fonts.end(), name) == g_settings.fonts.end())
            name = u"Segoe UI";
    }
    const size_t n = std::min(name.size(), size_t(count - 1));
    std::copy(name.begin(), name.begin() + long(n), face);
    face[n] = 0;
    return int(n + 1);
}

COLORREF SetTextColor(HDC handle, COLORREF color) {
    auto* dc = reinterpret_cast<DeviceContext*>(handle);
    return std::exchange(dc->textColor, color);
}

int SetBkMode(HDC handle, int mode) {
    auto* dc = reinterpret_cast<DeviceContext*>(handle);
    return std::exchange(dc->backgroundMode, mode);
}

// Draws the text as the model's glyph: a filled square in the text colour with a half-tone ring,
// centred in the rectangle (enough to check what the caller does with the pixels).
int DrawTextW(HDC handle, LPCWSTR text, int count, RECT* rect, UINT) {
    std::lock_guard guard(g_gdiLock);
    auto* dc = reinterpret_cast<DeviceContext*>(handle);
    if (!g_gdi.count(dc) || !dc->bitmap) return 0;
    g_lastDrawing.text = count < 0 ? wide(text) : std::u16string(text, size_t(count));
    g_lastDrawing.face = dc->font->face;
    g_lastDrawing.color = dc->textColor;
    g_lastDrawing.backgroundMode = dc->backgroundMode;
    Bitmap& bitmap = *dc->bitmap;
    const int cx = (rect->left + rect->right) / 2, cy = (rect->top + rect->bottom) / 2;
    for (int y = cy - 21; y < cy + 21; ++y)
        for (int x = cx - 21; x < cx + 21; ++x) {
            if (x < 0 || y < 0 || x >= bitmap.width || y >= bitmap.height) continue;
            const bool ring = x == cx - 21 || x == cx + 20 || y == cy - 21 || y == cy + 20;
            uint8_t* pixel = &bitmap.pixels[(size_t(y) * size_t(bitmap.width) + size_t(x)) * 4];
            const uint32_t c = dc->textColor;
            const auto scale = [&](uint32_t v) { return uint8_t(ring ? v / 2 : v); };
            pixel[0] = scale(c >> 16 & 0xFF);
            pixel[1] = scale(c >> 8 & 0xFF);
            pixel[2] = scale(c & 0xFF);
        }
    return 42;
}

BOOL GdiFlush() { return TRUE; }

BOOL CredIsProtectedW(LPWSTR text, CRED_PROTECTION_TYPE* type) {
    std::u16string plain;
    *type = Win32Model::unprotect(wide(text), plain) ? CredUserProtection : CredUnprotected;
    return TRUE;
}

BOOL CredProtectW(BOOL, LPWSTR text, DWORD length, LPWSTR protectedText, DWORD* protectedLength,
                  CRED_PROTECTION_TYPE* type) {
    std::u16string plain(text, length ? length - 1 : 0);
    std::u16string out = Win32Model::protectedForm(plain);
    std::fill(plain.begin(), plain.end(), u'\0');
    if (!protectedText || *protectedLength < out.size() + 1) {
        *protectedLength = DWORD(out.size() + 1);
        std::fill(out.begin(), out.end(), u'\0');
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::copy(out.begin(), out.end(), protectedText);
    protectedText[out.size()] = 0;
    *protectedLength = DWORD(out.size() + 1);
    std::fill(out.begin(), out.end(), u'\0');
    if (type) *type = CredUserProtection;
    return TRUE;
}

NTSTATUS LsaConnectUntrusted(HANDLE* lsa) {
    *lsa = add(new Lsa);
    return STATUS_SUCCESS;
}

NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsa, LSA_STRING* name, ULONG* package) {
    if (!object<Lsa>(lsa)) return STATUS_INVALID_PARAMETER;
    if (name->Length == 9 && std::string(name->Buffer, 9) == "Negotiate") {
        *package = 0;
        return STATUS_SUCCESS;
    }
    return NTSTATUS(0xC00000FE);  // no such package
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE lsa) {
    CloseHandle(lsa);
    return STATUS_SUCCESS;
}

}  // extern "C"
