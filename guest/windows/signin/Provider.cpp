#include "guest/windows/signin/Provider.h"

#include "guest/windows/signin/Credential.h"
#include "guest/windows/signin/PortClient.h"
#include "guest/windows/signin/SignInLog.h"
#include "guest/windows/signin/SignInModule.h"

namespace signin {
namespace {

struct FieldRow {
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const WCHAR* label;
    GUID kind;
};
const FieldRow fieldRows[] = {
    {CPFT_TILE_IMAGE, u"Touch ID", CPFG_CREDENTIAL_PROVIDER_LOGO},
    {CPFT_SMALL_TEXT, u"Touch ID", CPFG_CREDENTIAL_PROVIDER_LABEL},
    {CPFT_SMALL_TEXT, u"Status", GUID_NULL},
    {CPFT_COMMAND_LINK, u"Try again", GUID_NULL},
};
constexpr DWORD fieldCount = 4;

}  // namespace

Provider::Provider() {
    InitializeCriticalSection(&lock);
    objectMade();
}

Provider::~Provider() { DeleteCriticalSection(&lock); }

HRESULT Provider::create(REFIID iid, void** object) {
    void* memory = allocate(sizeof(Provider));
    if (!memory) return E_OUTOFMEMORY;
    Provider* provider = new (memory, Place{}) Provider;
    const HRESULT result = provider->QueryInterface(iid, object);
    provider->Release();
    return result;
}

HRESULT Provider::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ICredentialProvider) {
        *object = static_cast<ICredentialProvider*>(this);
    } else if (iid == IID_ICredentialProviderSetUserArray) {
        *object = static_cast<ICredentialProviderSetUserArray*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG Provider::AddRef() { return ULONG(InterlockedIncrement(&refCount)); }

ULONG Provider::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count != 0) return ULONG(count);
    UnAdvise();
    if (credential) {
        credential->detach();
        credential->Release();
        credential = nullptr;
    }
    if (userArray) {
        userArray->Release();
        userArray = nullptr;
    }
    objectEnded();
    hostPassword.clear();
    dropMemory();
    return 0;
}

void Provider::holdMemory() { InterlockedIncrement(&m_memoryHolders); }

void Provider::dropMemory() {
    if (InterlockedDecrement(&m_memoryHolders) != 0) return;
    this->~Provider();
    release(this, sizeof(Provider));
}

HRESULT Provider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD) {
    if (scenario != CPUS_LOGON && scenario != CPUS_UNLOCK_WORKSTATION) return E_NOTIMPL;
    usageScenario = scenario;
    return S_OK;
}

HRESULT Provider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) { return E_NOTIMPL; }

HRESULT Provider::Advise(ICredentialProviderEvents* newEvents, UINT_PTR context) {
    if (events) events->Release();
    events = newEvents;
    if (events) events->AddRef();
    adviseContext = context;
    if (portState) return S_OK;

    HWND window = CreateWindowExW(0, resultWindowClass(), u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  moduleInstance(), nullptr);
    if (!window) {
        writeLog("can't make the window (error %lu)", GetLastError());
        return S_OK;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    EnterCriticalSection(&lock);
    resultWindow = window;
    LeaveCriticalSection(&lock);

    portState = PortState::create(this, usageScenario == CPUS_UNLOCK_WORKSTATION ? "unlock" : "logon");
    if (portState && !portState->start()) {
        portState->abandon();
        portState = nullptr;
    }
    return S_OK;
}

void Provider::endPortThread() {
    if (!portState) return;
    withdrawRequest(this);
    if (!portState->stop(5000)) writeLog("the port's thread didn't end");
    portState->abandon();
    portState = nullptr;
}

HRESULT Provider::UnAdvise() {
    endPortThread();
    EnterCriticalSection(&lock);
    HWND window = resultWindow;
    resultWindow = nullptr;
    LeaveCriticalSection(&lock);
    if (window) DestroyWindow(window);
    if (events) {
        events->Release();
        events = nullptr;
    }
    return S_OK;
}

HRESULT Provider::GetFieldDescriptorCount(DWORD* count) {
    if (!count) return E_INVALIDARG;
    *count = fieldCount;
    return S_OK;
}

HRESULT Provider::GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) {
    if (!descriptor || index >= fieldCount) return E_INVALIDARG;
    *descriptor = nullptr;
    auto* made = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
        CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
    if (!made) return E_OUTOFMEMORY;
    made->dwFieldID = index;
    made->cpft = fieldRows[index].type;
    made->guidFieldType = fieldRows[index].kind;
    made->pszLabel = nullptr;
    const HRESULT result = duplicate(fieldRows[index].label, &made->pszLabel);
    if (FAILED(result)) {
        CoTaskMemFree(made);
        return result;
    }
    *descriptor = made;
    return S_OK;
}

HRESULT Provider::GetCredentialCount(DWORD* count, DWORD* defaultCredential, BOOL* autoLogon) {
    if (!count || !defaultCredential || !autoLogon) return E_INVALIDARG;
    if (credential) {
        *count = 1;
        *defaultCredential = 0;
        *autoLogon = credential->password.isEmpty() ? FALSE : TRUE;
    } else {
        *count = 0;
        *defaultCredential = CREDENTIAL_PROVIDER_NO_DEFAULT;
        *autoLogon = FALSE;
    }
    return S_OK;
}

HRESULT Provider::GetCredentialAt(DWORD index, ICredentialProviderCredential** out) {
    if (index != 0 || !out || !credential) return E_INVALIDARG;
    credential->AddRef();
    *out = credential;
    return S_OK;
}

HRESULT Provider::SetUserArray(ICredentialProviderUserArray* users) {
    if (userArray) userArray->Release();
    userArray = users;
    if (userArray) userArray->AddRef();
    rebuildCredential();
    return S_OK;
}

void Provider::rebuildCredential() {
    WideText name;
    EnterCriticalSection(&lock);
    if (accountKnown) name.assign(accountName);
    LeaveCriticalSection(&lock);

    if (credential) {
        if (credential->matchesAccount(name)) return;
        credential->detach();
        credential->Release();
        credential = nullptr;
    }
    if (name.isEmpty() || !userArray) return;
    DWORD count = 0;
    if (FAILED(userArray->GetCount(&count))) return;
    for (DWORD i = 0; !credential && i < count; ++i) {
        ICredentialProviderUser* user = nullptr;
        if (FAILED(userArray->GetAt(i, &user)) || !user) continue;
        Credential* tile = Credential::create(this, user);
        user->Release();
        if (!tile) continue;
        if (tile->matchesAccount(name)) {
            credential = tile;
        } else {
            tile->detach();
            tile->Release();
        }
    }
    writeLog(credential ? "Touch ID is offered" : "Brisel's account isn't among Windows' users here");
}

}  // namespace signin
