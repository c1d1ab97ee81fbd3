#include "guest/windows/signin/SignInFuzzing.h"

#include "guest/windows/signin/PortClient.h"
#include "guest/windows/signin/Provider.h"

namespace signin {

int fuzzPortLines(const uint8_t* data, size_t size) {
    if (size > 65536) size = 65536;
    ICredentialProvider* made = nullptr;
    if (FAILED(Provider::create(IID_ICredentialProvider, reinterpret_cast<void**>(&made)))) return 0;
    auto* provider = static_cast<Provider*>(made);
    PortState* state = PortState::create(provider, "logon");
    if (state) {
        const char* bytes = reinterpret_cast<const char*>(data);
        size_t start = 0;
        for (size_t i = 0; i <= size; ++i) {
            if (i < size && bytes[i] != '\n') continue;
            NarrowText line;
            line.assign(bytes + start, i - start);
            EnterCriticalSection(&provider->lock);
            handleHostLine(*state, line.data(), line.length());
            NarrowText touch;
            makeTouchIdLine(*provider, touch);
            LeaveCriticalSection(&provider->lock);
            start = i + 1;
        }
        state->abandon();
    }
    provider->Release();
    return 0;
}

}  // namespace signin
