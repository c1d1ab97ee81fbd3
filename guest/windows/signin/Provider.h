#pragma once
// The credential provider LogonUI makes: at most one tile, "Touch ID", for the one Windows account
// whose password the host keeps. It owns the state that the port thread, the result window and the
// tile share (the fields after `lock`, touched only while holding it).
#include "guest/windows/signin/LineQueue.h"
#include "guest/windows/signin/Text.h"
#include "platform/windows/CredentialProvider.h"

namespace signin {

class Credential;
struct PortState;

class Provider final : public ICredentialProvider, public ICredentialProviderSetUserArray {
public:
    // A new provider answering `iid`, the caller holding the only reference.
    static HRESULT create(REFIID iid, void** object);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) override;
    HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) override;
    HRESULT Advise(ICredentialProviderEvents* events, UINT_PTR context) override;
    HRESULT UnAdvise() override;
    HRESULT GetFieldDescriptorCount(DWORD* count) override;
    HRESULT GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override;
    HRESULT GetCredentialCount(DWORD* count, DWORD* defaultCredential, BOOL* autoLogon) override;
    HRESULT GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) override;

    HRESULT SetUserArray(ICredentialProviderUserArray* users) override;

    // Makes, keeps or drops the tile for the account the host named.
    void rebuildCredential();

    // The port thread holds the provider's memory (not a COM reference) until it has ended, so
    // that a thread that outlives UnAdvise still finds the lock and the state.
    void holdMemory();
    void dropMemory();

    LONG volatile refCount = 1;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO usageScenario = CPUS_INVALID;
    ICredentialProviderUserArray* userArray = nullptr;
    ICredentialProviderEvents* events = nullptr;
    UINT_PTR adviseContext = 0;
    Credential* credential = nullptr;
    CRITICAL_SECTION lock;
    HWND resultWindow = nullptr;
    bool accountKnown = false;
    WideText accountName;
    bool accountChanged = false;
    NarrowText requestId;
    WideText hostPassword;
    bool passwordArrived = false;
    WideText cancelText;
    bool announceCancel = false;
    bool lastCancelled = false;
    LineQueue outgoingLines;
    PortState* portState = nullptr;

private:
    Provider();
    ~Provider();
    void endPortThread();
    LONG volatile m_memoryHolders = 1;
};

}  // namespace signin
