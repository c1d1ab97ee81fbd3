#include "platform/windows/SignInScreen.h"

#include "platform/windows/Win32Model.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace windowsmodel {
namespace {

// COM objects of the screen live as long as the screen; their counts are only checked, not obeyed.
class User final : public ICredentialProviderUser {
public:
    explicit User(SignInScreen::Account account) : m_account(std::move(account)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++references); }
    ULONG Release() override { return ULONG(--references); }
    HRESULT GetSid(LPWSTR* sid) override { return SHStrDupW(m_account.sid.c_str(), sid); }
    HRESULT GetProviderID(GUID* provider) override {
        *provider = GUID_NULL;
        return S_OK;
    }
    HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* value) override {
        if (!(key.fmtid == PKEY_Identity_QualifiedUserName.fmtid) || key.pid != PKEY_Identity_QualifiedUserName.pid)
            return E_INVALIDARG;
        return SHStrDupW(m_account.qualifiedName.c_str(), value);
    }
    HRESULT GetValue(REFPROPERTYKEY, void*) override { return E_NOTIMPL; }
    std::atomic<int> references{1};

private:
    SignInScreen::Account m_account;
};

class UserArray final : public ICredentialProviderUserArray {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = iid == IID_IUnknown ? this : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ULONG(++references); }
    ULONG Release() override { return ULONG(--references); }
    HRESULT SetProviderFilter(REFGUID) override { return S_OK; }
    HRESULT GetAccountOptions(int* options) override {
        *options = 0;
        return S_OK;
    }
    HRESULT GetCount(DWORD* count) override {
        *count = DWORD(users.size());
        return S_OK;
    }
    HRESULT GetAt(DWORD index, ICredentialProviderUser** user) override {
        ++asked;
        if (index >= users.size()) return E_INVALIDARG;
        users[index]->AddRef();
        *user = users[index].get();
        return S_OK;
    }
    std::vector<std::unique_ptr<User>> users;
    std::atomic<int> references{1};
    int asked = 0;
};

}  // namespace

struct SignInScreen::State final : ICredentialProviderEvents, ICredentialProviderCredentialEvents {
    HRESULT QueryInterface(REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CredentialsChanged(UINT_PTR context) override {
        std::lock_guard guard(lock);
        if (context == adviseContext) ++changed;
        return S_OK;
    }
    HRESULT SetFieldState(ICredentialProviderCredential*, DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE state) override {
        std::lock_guard guard(lock);
        changes.push_back({field, {}, int(state)});
        return S_OK;
    }
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
        return S_OK;
    }
    HRESULT SetFieldString(ICredentialProviderCredential*, DWORD field, LPCWSTR text) override {
        std::lock_guard guard(lock);
        changes.push_back({field, text ? std::u16string(text) : std::u16string(), -1});
        return S_OK;
    }
    HRESULT SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL, LPCWSTR) override { return S_OK; }
    HRESULT SetFieldBitmap(ICredentialProviderCredential*, DWORD, HBITMAP) override { return S_OK; }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, LPCWSTR) override { return S_OK; }
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
    HRESULT OnCreatingWindow(HWND* window) override {
        *window = nullptr;
        return S_OK;
    }

    mutable std::mutex lock;
    UINT_PTR adviseContext = 0x5EED;
    int changed = 0;
    std::vector<FieldChange> changes;
    UserArray users;
    std::vector<Account> accounts;
    ICredentialProviderCredential* advisedTile = nullptr;
};

SignInScreen::SignInScreen(Module module, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, std::vector<Account> users)
    : m_state(std::make_unique<State>()), m_module(module), m_scenario(scenario) {
    m_state->accounts = users;
    for (auto& account : users) m_state->users.users.push_back(std::make_unique<User>(std::move(account)));
}

SignInScreen::~SignInScreen() { unload(); }

HRESULT SignInScreen::load() {
    m_module.dllMain(reinterpret_cast<HINSTANCE>(this), DLL_PROCESS_ATTACH, nullptr);
    IClassFactory* factory = nullptr;
    HRESULT result = m_module.getClassObject(m_module.classId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(result)) return result;
    result = factory->CreateInstance(nullptr, IID_ICredentialProvider, reinterpret_cast<void**>(&m_provider));
    factory->Release();
    if (FAILED(result)) return result;
    result = m_provider->SetUsageScenario(m_scenario, 0);
    if (FAILED(result)) return result;
    ICredentialProviderSetUserArray* setter = nullptr;
    result = m_provider->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setter));
    if (FAILED(result)) return result;
    setter->SetUserArray(&m_state->users);
    setter->Release();
    return m_provider->Advise(m_state.get(), m_state->adviseContext);
}

bool SignInScreen::unload() {
    if (m_tile) {
        m_tile->UnAdvise();
        m_tile->Release();
        m_tile = nullptr;
    }
    if (m_provider) {
        m_provider->UnAdvise();
        m_provider->Release();
        m_provider = nullptr;
    }
    return m_module.canUnloadNow() == S_OK;
}

SignInScreen::Offer SignInScreen::offer() const {
    Offer offer;
    if (m_provider) m_provider->GetCredentialCount(&offer.count, &offer.defaultIndex, &offer.autoLogon);
    return offer;
}

ICredentialProviderCredential* SignInScreen::tile() {
    if (m_tile) {
        m_tile->UnAdvise();
        m_tile->Release();
        m_tile = nullptr;
    }
    if (!m_provider || FAILED(m_provider->GetCredentialAt(0, &m_tile))) return nullptr;
    m_tile->Advise(m_state.get());
    return m_tile;
}

bool SignInScreen::pump(std::chrono::milliseconds within, const std::function<bool()>& ready) {
    return Win32Model::pumpMessages(within, ready);
}

SignInScreen::Logon SignInScreen::submit() {
    Logon logon;
    ICredentialProviderCredential* credential = m_tile ? m_tile : tile();
    if (!credential) return logon;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR statusText = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    logon.serialization = credential->GetSerialization(&logon.response, &serialization, &statusText, &icon);
    if (statusText) CoTaskMemFree(statusText);
    if (FAILED(logon.serialization) || logon.response != CPGSR_RETURN_CREDENTIAL_FINISHED) return logon;

    // Unpack as the authority does: every string at the offset its Buffer field gives.
    const BYTE* record = serialization.rgbSerialization;
    auto u16 = [&](size_t at) { return uint32_t(record[at] | record[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(record[at]) | uint32_t(record[at + 1]) << 8 | uint32_t(record[at + 2]) << 16 | uint32_t(record[at + 3]) << 24; };
    auto u64 = [&](size_t at) { return uint64_t(u32(at)) | uint64_t(u32(at + 4)) << 32; };
    auto text = [&](size_t lengthAt, size_t bufferAt) {
        const size_t length = u16(lengthAt), offset = size_t(u64(bufferAt));
        std::u16string out;
        if (offset + length > serialization.cbSerialization) return out;
        for (size_t i = 0; i + 1 < length + 1 && i < length; i += 2) out += char16_t(record[offset + i] | record[offset + i + 1] << 8);
        return out;
    };
    logon.messageType = u32(0);
    logon.domain = text(8, 16);
    logon.user = text(24, 32);
    std::u16string password = text(40, 48);
    logon.package = serialization.ulAuthenticationPackage;
    logon.provider = serialization.clsidCredentialProvider;
    std::u16string plain;
    logon.passwordProtected = Win32Model::unprotect(password, plain);
    if (!logon.passwordProtected) plain = password;

    const std::u16string qualified = logon.domain.empty() ? logon.user : logon.domain + u"\\" + logon.user;
    logon.status = NTSTATUS(0xC000006D);
    for (const auto& account : m_state->accounts)
        if (account.qualifiedName == qualified || (logon.domain.empty() && account.qualifiedName == logon.user))
            logon.status = account.password == plain ? 0 : STATUS_WRONG_PASSWORD;
    std::fill(password.begin(), password.end(), u'\0');
    std::fill(plain.begin(), plain.end(), u'\0');
    std::memset(serialization.rgbSerialization, 0, serialization.cbSerialization);
    CoTaskMemFree(serialization.rgbSerialization);
    logon.loggedOn = true;

    LPWSTR reported = nullptr;
    credential->ReportResult(logon.status, 0, &reported, &logon.reportedIcon);
    if (reported) {
        logon.reportedText = reported;
        CoTaskMemFree(reported);
    }
    return logon;
}

int SignInScreen::credentialsChanged() const {
    std::lock_guard guard(m_state->lock);
    return m_state->changed;
}

std::vector<SignInScreen::FieldChange> SignInScreen::fieldChanges() const {
    std::lock_guard guard(m_state->lock);
    return m_state->changes;
}

std::u16string SignInScreen::fieldText(DWORD field) {
    if (!m_tile && !tile()) return {};
    LPWSTR text = nullptr;
    if (FAILED(m_tile->GetStringValue(field, &text)) || !text) return {};
    std::u16string out(text);
    CoTaskMemFree(text);
    return out;
}

void SignInScreen::setPassword(const std::u16string& qualifiedName, const std::u16string& password) {
    for (auto& account : m_state->accounts)
        if (account.qualifiedName == qualifiedName) account.password = password;
}

}  // namespace windowsmodel
