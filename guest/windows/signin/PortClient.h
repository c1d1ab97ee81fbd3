#pragma once
// The guest's side of the sign-in port: a thread keeps the console port "com.dravik.brisel.sign-in"
// open, greets the host, answers its "hello" and "poll" lines and acts on the lines that name the
// account, bring a password or cancel a request; the result window turns what arrived into tile
// changes on LogonUI's thread.
#include "guest/windows/signin/Text.h"
#include "platform/windows/Win32.h"

namespace signin {

class Provider;

struct PortState {
    static PortState* create(Provider* provider, const char* scenarioText);
    // Starts the port thread; false when it could not be started.
    bool start();
    // Asks the thread to end and waits up to `milliseconds`; true when it ended.
    bool stop(DWORD milliseconds);
    // The provider lets go: the state is freed once the thread (if any) has let go as well.
    void abandon();

    CRITICAL_SECTION* providerLock = nullptr;
    Provider* provider = nullptr;
    const char* scenarioText = "logon";
    HANDLE thread = nullptr;
    HANDLE stopEvent = nullptr;
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;
    HANDLE port = INVALID_HANDLE_VALUE;
    NarrowText received;
    LONG volatile holders = 1;  // the provider, and the thread while it runs
};

DWORD portThread(void* state);
bool writePortLine(PortState& state, const char* line, size_t length);
void queueTouchIdRequest(PortState& state);
bool popQueuedLine(PortState& state, NarrowText& out);
// Acts on one line from the host (not "hello" or "poll"); true when the result window is to look.
bool handleHostLine(PortState& state, char* line, size_t length);
LRESULT resultWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// "touch-id <request id> <base64 of the account>", for the pending request (the lock held).
bool makeTouchIdLine(const Provider& provider, NarrowText& out);

}  // namespace signin
