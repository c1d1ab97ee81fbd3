#include "guest/windows/signin/PortClient.h"

#include "guest/windows/signin/Credential.h"
#include "guest/windows/signin/LineFormat.h"
#include "guest/windows/signin/Provider.h"
#include "guest/windows/signin/SignInLog.h"
#include "guest/windows/signin/SignInModule.h"

namespace signin {
namespace {

constexpr UINT resultMessage = WM_APP + 1;
constexpr size_t readSize = 4096;
constexpr size_t unfinishedLimit = 65536;

const WCHAR portPath[] = u"\\\\.\\Global\\com.dravik.brisel.sign-in";

// Splits a line at spaces (runs of spaces count as one; leading and trailing ones don't count).
// The words point into the line, which is cut with zeros.
int splitWords(char* line, size_t length, char** words, int most) {
    int count = 0;
    size_t i = 0;
    while (i < length) {
        while (i < length && line[i] == ' ') line[i++] = 0;
        if (i >= length) break;
        if (count == most) return most + 1;  // too many for any line of the host's
        words[count++] = line + i;
        while (i < length && line[i] != ' ') ++i;
    }
    if (i < length) line[i] = 0;
    return count;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

bool decodeText(const char* base64, WideText& out) {
    NarrowText bytes;
    if (!decodeBase64(base64, narrowLength(base64), bytes)) return false;
    return fromUTF8(bytes.data(), bytes.length(), out);
}

void destroy(PortState* state) {
    if (state->thread) CloseHandle(state->thread);
    if (state->stopEvent) CloseHandle(state->stopEvent);
    if (state->readEvent) CloseHandle(state->readEvent);
    if (state->writeEvent) CloseHandle(state->writeEvent);
    state->~PortState();
    release(state, sizeof(PortState));
}

}  // namespace

PortState* PortState::create(Provider* owner, const char* scenario) {
    void* memory = allocate(sizeof(PortState));
    if (!memory) return nullptr;
    auto* state = new (memory, Place{}) PortState;
    state->provider = owner;
    state->providerLock = &owner->lock;
    state->scenarioText = scenario;
    state->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return state;
}

bool PortState::start() {
    if (!stopEvent || !readEvent || !writeEvent) return false;
    InterlockedIncrement(&holders);
    provider->holdMemory();
    thread = CreateThread(nullptr, 0, portThread, this, 0, nullptr);
    if (thread) return true;
    InterlockedDecrement(&holders);
    provider->dropMemory();
    return false;
}

bool PortState::stop(DWORD milliseconds) {
    if (!thread) return true;
    SetEvent(stopEvent);
    return WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0;
}

void PortState::abandon() {
    if (InterlockedDecrement(&holders) == 0) destroy(this);
}

bool makeTouchIdLine(const Provider& provider, NarrowText& out) {
    out.clear();
    if (provider.requestId.isEmpty()) return false;
    NarrowText account, encoded;
    if (!toUTF8(provider.accountName.data(), provider.accountName.length(), account)) return false;
    if (!encodeBase64(account.data(), account.length(), encoded)) return false;
    return out.append("touch-id ", 9) && out.append(provider.requestId.data(), provider.requestId.length()) &&
           out.append(' ') && out.append(encoded.data(), encoded.length());
}

void queueTouchIdRequest(PortState& state) {
    EnterCriticalSection(state.providerLock);
    NarrowText line;
    if (makeTouchIdLine(*state.provider, line) && !state.provider->outgoingLines.contains(line.data(), line.length()))
        state.provider->outgoingLines.push(line.data(), line.length());
    LeaveCriticalSection(state.providerLock);
}

bool popQueuedLine(PortState& state, NarrowText& out) {
    EnterCriticalSection(state.providerLock);
    const bool popped = state.provider->outgoingLines.pop(out);
    LeaveCriticalSection(state.providerLock);
    return popped;
}

bool writePortLine(PortState& state, const char* line, size_t length) {
    NarrowText copy;
    if (!copy.assign(line, length) || !copy.append('\n')) return false;
    ResetEvent(state.writeEvent);
    OVERLAPPED overlapped{};
    overlapped.hEvent = state.writeEvent;
    DWORD written = 0;
    if (!WriteFile(state.port, copy.data(), DWORD(copy.length()), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        writeLog("can't write to the port (error %lu)", GetLastError());
        return false;
    }
    if (WaitForSingleObject(state.writeEvent, 5000) == WAIT_TIMEOUT) {
        CancelIoEx(state.port, &overlapped);
        GetOverlappedResult(state.port, &overlapped, &written, TRUE);
        writeLog("Brisel didn't take a line");
        return false;
    }
    return GetOverlappedResult(state.port, &overlapped, &written, FALSE) != 0;
}

bool handleHostLine(PortState& state, char* line, size_t length) {
    char* words[4];
    const int count = splitWords(line, length, words, 3);
    if (count == 0) return false;
    Provider& p = *state.provider;
    bool changed = false;
    WideText text;
    if (same(words[0], "account")) {
        if (count != 2 || !decodeText(words[1], text)) return false;
        if (!(p.accountKnown && p.accountName.equals(text))) {
            p.accountName.take(text);
            p.accountKnown = p.accountChanged = true;
            p.lastCancelled = false;
            changed = true;
        }
    } else if (same(words[0], "account-off")) {
        if (!p.accountKnown || !p.accountName.isEmpty()) {
            p.accountName.clear();
            p.accountKnown = p.accountChanged = true;
            p.lastCancelled = false;
            changed = true;
        }
    } else if (same(words[0], "credentials")) {
        if (count != 3 || p.requestId.isEmpty() || !p.requestId.equals(words[1], narrowLength(words[1]))) return false;
        if (!decodeText(words[2], text)) return false;
        p.hostPassword.take(text);
        p.passwordArrived = true;
        changed = true;
    } else if (same(words[0], "sign-in")) {
        if (count != 3 || !decodeText(words[2], text)) return false;
        p.requestId.assign(words[1], narrowLength(words[1]));
        p.hostPassword.take(text);
        p.passwordArrived = true;
        p.lastCancelled = p.announceCancel = false;
        changed = true;
    } else if (same(words[0], "cancelled")) {
        if (count != 3 || p.requestId.isEmpty() || !p.requestId.equals(words[1], narrowLength(words[1]))) return false;
        if (!decodeText(words[2], text)) return false;
        p.requestId.clear();
        p.cancelText.take(text);
        p.lastCancelled = p.announceCancel = true;
        changed = true;
    }
    return changed;
}

namespace {

// Handles the whole lines in `received`; false when an answer could not be written.
bool handleReceived(PortState& state) {
    for (;;) {
        size_t end = 0;
        while (end < state.received.length() && state.received.data()[end] != '\n') ++end;
        if (end == state.received.length()) break;
        // One CR right before the LF is dropped.
        const size_t length = end && state.received.data()[end - 1] == '\r' ? end - 1 : end;
        NarrowText line;
        line.assign(state.received.data(), length);
        state.received.erase(end + 1);

        NarrowText answer;
        if (line.equals("hello", 5)) {
            queueTouchIdRequest(state);
            char hello[32];
            answer.assign(hello, formatLine(hello, sizeof hello, "hello 2 %s", state.scenarioText));
        } else if (line.equals("poll", 4)) {
            if (!popQueuedLine(state, answer)) answer.assign("idle", 4);
        } else {
            EnterCriticalSection(state.providerLock);
            const bool changed = handleHostLine(state, line.data(), length);
            HWND window = state.provider->resultWindow;
            LeaveCriticalSection(state.providerLock);
            line.clear();
            if (changed && window) PostMessageW(window, resultMessage, 0, 0);
        }
        if (!answer.isEmpty() && !writePortLine(state, answer.data(), answer.length())) return false;
    }
    if (state.received.length() > unfinishedLimit) state.received.clear();
    return true;
}

void closePort(PortState& state) {
    CloseHandle(state.port);
    state.port = INVALID_HANDLE_VALUE;
}

}  // namespace

DWORD portThread(void* parameter) {
    PortState& state = *static_cast<PortState*>(parameter);
    Provider* provider = state.provider;
    DWORD failures = 0;
    char buffer[readSize];
    while (WaitForSingleObject(state.stopEvent, 0) != WAIT_OBJECT_0) {
        state.port = CreateFileW(portPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        if (state.port == INVALID_HANDLE_VALUE) {
            if (failures % 30 == 0) writeLog("can't open the port (error %lu)", GetLastError());
            ++failures;
            WaitForSingleObject(state.stopEvent, 2000);
            continue;
        }
        writeLog("connected (%s)", state.scenarioText);
        state.received.clear();
        char hello[32];
        bool open = writePortLine(state, hello, formatLine(hello, sizeof hello, "hello 2 %s", state.scenarioText));
        if (open) queueTouchIdRequest(state);
        while (open) {
            ResetEvent(state.readEvent);
            OVERLAPPED overlapped{};
            overlapped.hEvent = state.readEvent;
            if (!ReadFile(state.port, buffer, DWORD(readSize), nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                writeLog("can't read the port (error %lu)", GetLastError());
                break;
            }
            HANDLE waits[2] = {state.stopEvent, state.readEvent};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
                DWORD ignored = 0;
                CancelIoEx(state.port, &overlapped);
                GetOverlappedResult(state.port, &overlapped, &ignored, TRUE);
                // What is queued still goes out before the port closes.
                NarrowText line;
                while (popQueuedLine(state, line)) writePortLine(state, line.data(), line.length());
                break;
            }
            DWORD read = 0;
            if (!GetOverlappedResult(state.port, &overlapped, &read, FALSE)) {
                writeLog("the port closed (error %lu)", GetLastError());
                break;
            }
            if (read == 0) {
                if (WaitForSingleObject(state.stopEvent, 500) == WAIT_OBJECT_0) break;
                continue;
            }
            state.received.append(buffer, read);
            wipe(buffer, sizeof buffer);
            open = handleReceived(state);
        }
        closePort(state);
        failures = 0;
        WaitForSingleObject(state.stopEvent, 1000);
    }
    state.received.clear();
    state.abandon();
    provider->dropMemory();
    return 0;
}

LRESULT resultWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != resultMessage) return DefWindowProcW(window, message, wParam, lParam);
    auto* provider = reinterpret_cast<Provider*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!provider) return 0;

    WideText cancelled, arrived;
    EnterCriticalSection(&provider->lock);
    cancelled.assign(provider->cancelText);
    const bool accountChanged = provider->accountChanged;
    const bool passwordArrived = provider->passwordArrived;
    const bool announceCancel = provider->announceCancel;
    if (passwordArrived) arrived.take(provider->hostPassword);
    provider->accountChanged = provider->passwordArrived = provider->announceCancel = false;
    LeaveCriticalSection(&provider->lock);

    if (accountChanged) {
        provider->rebuildCredential();
        if (provider->events) provider->events->CredentialsChanged(provider->adviseContext);
    }
    if (passwordArrived) {
        if (provider->credential) {
            writeLog("the password came: signing in");
            provider->credential->password.take(arrived);
            if (provider->events) provider->events->CredentialsChanged(provider->adviseContext);
        } else {
            EnterCriticalSection(&provider->lock);
            char line[96];
            const size_t length = formatLine(line, sizeof line, "unavailable %s", provider->requestId.data());
            provider->outgoingLines.push(line, length);
            provider->requestId.clear();
            LeaveCriticalSection(&provider->lock);
            writeLog("the password came for an account Windows doesn't list here");
        }
    }
    arrived.clear();
    if (announceCancel && provider->credential) {
        writeLog("Brisel didn't sign in");
        provider->credential->setStatus(cancelled.data(), true);
    }
    return 0;
}

}  // namespace signin
