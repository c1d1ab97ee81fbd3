#include "guest/windows/signin/Credential.h"

#include "guest/windows/signin/LineFormat.h"
#include "guest/windows/signin/PortClient.h"
#include "guest/windows/signin/Provider.h"
#include "guest/windows/signin/SignInLog.h"
#include "guest/windows/signin/SignInModule.h"

namespace signin {

const WCHAR askingText[] = u"Use Touch ID on your Mac to sign in.";
const WCHAR refusedText[] =
    u"The password Brisel keeps for this account didn't work. Sign in with your password, then give Brisel "
    u"the new one in the VM's settings, under Account.";

namespace {

const WCHAR tileLabel[] = u"Touch ID";
const WCHAR tryAgainLabel[] = u"Try again";
const WCHAR refusedStatus[] = u"The password Brisel keeps didn't work.";
constexpr DWORD fieldCount = 4;

// The queued "withdrawn" line for the pending request, if any (the lock held).
void queueWithdrawnLocked(Provider& provider) {
    if (provider.requestId.isEmpty()) return;
    char line[96];
    const size_t length = formatLine(line, sizeof line, "withdrawn %s", provider.requestId.data());
    provider.outgoingLines.push(line, length);
}

// A new request id from a GUID, upper-case 8-4-4-4-12; empty when no GUID can be had.
void newRequestId(NarrowText& out) {
    out.clear();
    GUID guid;
    if (FAILED(CoCreateGuid(&guid))) return;
    char text[40];
    const size_t length =
        formatLine(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                   unsigned(guid.Data2), unsigned(guid.Data3), unsigned(guid.Data4[0]), unsigned(guid.Data4[1]),
                   unsigned(guid.Data4[2]), unsigned(guid.Data4[3]), unsigned(guid.Data4[4]),
                   unsigned(guid.Data4[5]), unsigned(guid.Data4[6]), unsigned(guid.Data4[7]));
    out.assign(text, length);
}

// The tile's picture: the fingerprint symbol in white on an opaque grey square of 96 × 96.
HBITMAP drawTileImage() {
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return nullptr;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 96;
    info.bmiHeader.biHeight = 96;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) {
        if (bitmap) DeleteObject(bitmap);
        DeleteDC(dc);
        return nullptr;
    }
    auto* pixels = static_cast<BYTE*>(bits);
    for (size_t i = 0; i < 96 * 96 * 4; ++i) pixels[i] = 0;
    HGDIOBJ previousBitmap = SelectObject(dc, bitmap);

    auto makeFont = [](LPCWSTR face) {
        return CreateFontW(-72, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
    };
    const WCHAR fluent[] = u"Segoe Fluent Icons";
    HFONT font = makeFont(fluent);
    HGDIOBJ previousFont = font ? SelectObject(dc, font) : nullptr;
    WCHAR face[32] = {0};
    if (font && (GetTextFaceW(dc, 32, face) == 0 || lstrcmpiW(face, fluent) != 0)) {
        // Older systems have the same symbol in the earlier icon font.
        HFONT older = makeFont(u"Segoe MDL2 Assets");
        if (older) {
            SelectObject(dc, older);
            DeleteObject(font);
            font = older;
        }
    }
    SetTextColor(dc, 0xFFFFFF);
    SetBkMode(dc, TRANSPARENT);
    const WCHAR fingerprint[] = {0xE928, 0};
    RECT rect{0, 0, 96, 96};
    DrawTextW(dc, fingerprint, 1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    GdiFlush();

    for (size_t i = 0; i < 96 * 96; ++i) {
        BYTE* pixel = pixels + 4 * i;
        BYTE c = pixel[0];
        if (pixel[1] > c) c = pixel[1];
        if (pixel[2] > c) c = pixel[2];
        const BYTE grey = BYTE(48 + unsigned(c) * 207 / 255);
        pixel[0] = pixel[1] = pixel[2] = grey;
        pixel[3] = 255;
    }
    if (font) {
        SelectObject(dc, previousFont);
        DeleteObject(font);
    }
    SelectObject(dc, previousBitmap);
    DeleteDC(dc);
    return bitmap;
}

}  // namespace

Credential* Credential::create(Provider* owner, ICredentialProviderUser* windowsUser) {
    void* memory = allocate(sizeof(Credential));
    if (!memory) return nullptr;
    auto* tile = new (memory, Place{}) Credential;
    tile->provider = owner;
    tile->user = windowsUser;
    windowsUser->AddRef();
    objectMade();
    LPWSTR name = nullptr;
    if (SUCCEEDED(windowsUser->GetStringValue(PKEY_Identity_QualifiedUserName, &name)) && name)
        tile->qualifiedUserName.assign(name, wideLength(name));
    if (name) CoTaskMemFree(name);
    tile->statusText.assign(askingText, wideLength(askingText));
    return tile;
}

HRESULT Credential::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ICredentialProviderCredential || iid == IID_ICredentialProviderCredential2) {
        *object = static_cast<ICredentialProviderCredential2*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG Credential::AddRef() { return ULONG(InterlockedIncrement(&refCount)); }

ULONG Credential::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count != 0) return ULONG(count);
    password.clear();
    if (events) events->Release();
    if (user) user->Release();
    objectEnded();
    this->~Credential();
    release(this, sizeof(Credential));
    return 0;
}

HRESULT Credential::Advise(ICredentialProviderCredentialEvents* newEvents) {
    if (events) events->Release();
    events = newEvents;
    if (events) events->AddRef();
    return S_OK;
}

HRESULT Credential::UnAdvise() {
    if (events) events->Release();
    events = nullptr;
    return S_OK;
}

HRESULT Credential::SetSelected(BOOL* autoLogon) {
    if (!autoLogon) return E_INVALIDARG;
    *autoLogon = FALSE;
    if (provider) askForTouchId(provider, false);
    return S_OK;
}

HRESULT Credential::SetDeselected() {
    if (provider) withdrawRequest(provider);
    setStatus(askingText, false);
    return S_OK;
}

HRESULT Credential::GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
    if (field >= fieldCount || !state || !interactive) return E_INVALIDARG;
    static const CREDENTIAL_PROVIDER_FIELD_STATE states[] = {CPFS_DISPLAY_IN_BOTH, CPFS_HIDDEN,
                                                             CPFS_DISPLAY_IN_SELECTED_TILE, CPFS_HIDDEN};
    *state = field == 3 && tryAgainShown ? CPFS_DISPLAY_IN_SELECTED_TILE : states[field];
    *interactive = CPFIS_NONE;
    return S_OK;
}

HRESULT Credential::GetStringValue(DWORD field, LPWSTR* text) {
    if (!text) return E_INVALIDARG;
    switch (field) {
    case 0:
    case 1: return duplicate(tileLabel, text);
    case 2: return duplicate(statusText.data(), text);
    case 3: return duplicate(tryAgainLabel, text);
    default: *text = nullptr; return E_INVALIDARG;
    }
}

HRESULT Credential::GetBitmapValue(DWORD field, HBITMAP* bitmap) {
    if (field != 0 || !bitmap) return E_INVALIDARG;
    *bitmap = drawTileImage();
    return *bitmap ? S_OK : E_FAIL;
}

HRESULT Credential::GetCheckboxValue(DWORD, BOOL*, LPWSTR*) { return E_NOTIMPL; }
HRESULT Credential::GetSubmitButtonValue(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT Credential::GetComboBoxValueCount(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT Credential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) { return E_NOTIMPL; }
HRESULT Credential::SetStringValue(DWORD, LPCWSTR) { return E_NOTIMPL; }
HRESULT Credential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
HRESULT Credential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }

HRESULT Credential::CommandLinkClicked(DWORD field) {
    if (field != 3) return E_INVALIDARG;
    if (provider) askForTouchId(provider, true);
    return S_OK;
}

HRESULT Credential::GetUserSid(LPWSTR* sid) { return user->GetSid(sid); }

bool Credential::matchesAccount(const WideText& name) const {
    if (name.isEmpty()) return false;
    const WCHAR* qualified = qualifiedUserName.data();
    for (size_t i = 0; i < qualifiedUserName.length(); ++i) {
        if (qualified[i] == u'\\') {
            if (lstrcmpiW(qualified + i + 1, name.data()) == 0) return true;
            break;
        }
    }
    return lstrcmpiW(qualified, name.data()) == 0;
}

void Credential::setStatus(LPCWSTR text, bool showTryAgain) {
    statusText.assign(text, wideLength(text));
    tryAgainShown = showTryAgain;
    if (!events) return;
    events->SetFieldString(this, 2, statusText.data());
    events->SetFieldState(this, 3, showTryAgain ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
}

HRESULT Credential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                     LPWSTR* statusTextOut, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
    if (!response || !serialization) return E_INVALIDARG;
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (statusTextOut) *statusTextOut = nullptr;
    if (statusIcon) *statusIcon = CPSI_NONE;
    if (!provider) return S_OK;
    if (password.isEmpty()) {
        // Submitted before the host answered: the request stands (or is made).
        askForTouchId(provider, false);
        return S_OK;
    }
    const HRESULT result = pack(serialization);
    if (FAILED(result)) {
        writeLog("can't make the sign-in (0x%08lX)", uint32_t(result));
        return result;
    }
    *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    return S_OK;
}

HRESULT Credential::pack(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) {
    // Domain and user from the qualified name; a bare name without an at sign is a local account.
    const WCHAR* qualified = qualifiedUserName.data();
    size_t split = qualifiedUserName.length();
    for (size_t i = 0; i < qualifiedUserName.length(); ++i)
        if (qualified[i] == u'\\') {
            split = i;
            break;
        }
    WideText domain, userName;
    if (split < qualifiedUserName.length()) {
        domain.assign(qualified, split);
        userName.assign(qualified + split + 1, qualifiedUserName.length() - split - 1);
    } else {
        userName.assign(qualified, qualifiedUserName.length());
        bool hasAt = false;
        for (size_t i = 0; i < userName.length(); ++i) hasAt = hasAt || userName.data()[i] == u'@';
        if (!hasAt) {
            WCHAR computer[16];
            DWORD size = 16;
            if (GetComputerNameW(computer, &size)) domain.assign(computer, size);
        }
    }

    // Each password is packed once: it leaves the tile now.
    WideText secret;
    secret.take(password);

    CRED_PROTECTION_TYPE protection = CredUnprotected;
    if (!CredIsProtectedW(secret.data(), &protection) || protection == CredUnprotected) {
        DWORD size = 0;
        if (!CredProtectW(FALSE, secret.data(), DWORD(secret.length() + 1), nullptr, &size, nullptr) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER && size != 0) {
            auto* protectedText = static_cast<WCHAR*>(allocate(size_t(size) * sizeof(WCHAR)));
            if (protectedText) {
                for (DWORD i = 0; i < size; ++i) protectedText[i] = 0;
                if (CredProtectW(FALSE, secret.data(), DWORD(secret.length() + 1), protectedText, &size, nullptr))
                    secret.assign(protectedText, wideLength(protectedText));
                release(protectedText, size_t(size) * sizeof(WCHAR));
            }
        }
    }

    const size_t domainBytes = domain.length() * sizeof(WCHAR);
    const size_t userBytes = userName.length() * sizeof(WCHAR);
    const size_t passwordBytes = secret.length() * sizeof(WCHAR);
    const size_t total = 64 + domainBytes + userBytes + passwordBytes;
    auto* record = static_cast<BYTE*>(CoTaskMemAlloc(total));
    if (!record) return E_OUTOFMEMORY;
    for (size_t i = 0; i < total; ++i) record[i] = 0;
    auto put16 = [&](size_t at, size_t value) {
        record[at] = BYTE(value);
        record[at + 1] = BYTE(value >> 8);
    };
    auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) record[at + size_t(i)] = BYTE(value >> (8 * i));
    };
    auto put64 = [&](size_t at, uint64_t value) {
        for (int i = 0; i < 8; ++i) record[at + size_t(i)] = BYTE(value >> (8 * i));
    };
    auto putText = [&](size_t at, const WCHAR* text, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            record[at + 2 * i] = BYTE(text[i]);
            record[at + 2 * i + 1] = BYTE(text[i] >> 8);
        }
    };
    const bool unlock = provider->usageScenario == CPUS_UNLOCK_WORKSTATION;
    put32(0, unlock ? 7 : 2);
    put16(8, domainBytes);
    put16(10, domainBytes);
    put64(16, 64);
    put16(24, userBytes);
    put16(26, userBytes);
    put64(32, 64 + domainBytes);
    put16(40, passwordBytes);
    put16(42, passwordBytes);
    put64(48, 64 + domainBytes + userBytes);
    putText(64, domain.data(), domain.length());
    putText(64 + domainBytes, userName.data(), userName.length());
    putText(64 + domainBytes + userBytes, secret.data(), secret.length());
    secret.clear();

    auto fail = [&](HRESULT result) {
        wipe(record, total);
        CoTaskMemFree(record);
        serialization->rgbSerialization = nullptr;
        return result;
    };
    HANDLE lsa = nullptr;
    if (LsaConnectUntrusted(&lsa) < 0) return fail(E_FAIL);
    char negotiate[] = "Negotiate";
    LSA_STRING packageName{9, 10, negotiate};
    ULONG package = 0;
    const NTSTATUS found = LsaLookupAuthenticationPackage(lsa, &packageName, &package);
    LsaDeregisterLogonProcess(lsa);
    if (found < 0) return fail(HRESULT_FROM_NT(found));

    serialization->ulAuthenticationPackage = package;
    serialization->clsidCredentialProvider = providerClassId;
    serialization->cbSerialization = ULONG(total);
    serialization->rgbSerialization = record;
    return S_OK;
}

HRESULT Credential::ReportResult(NTSTATUS status, NTSTATUS substatus, LPWSTR* statusTextOut,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
    if (statusTextOut) *statusTextOut = nullptr;
    if (statusIcon) *statusIcon = CPSI_NONE;
    if (!provider) return S_OK;
    NarrowText id;
    EnterCriticalSection(&provider->lock);
    id.assign(provider->requestId);
    LeaveCriticalSection(&provider->lock);
    if (id.isEmpty()) return S_OK;

    char line[128];
    const size_t length = formatLine(line, sizeof line, "result %s %lX %lX", id.data(), uint32_t(status),
                                     uint32_t(substatus));
    EnterCriticalSection(&provider->lock);
    provider->outgoingLines.push(line, length);
    provider->requestId.clear();
    LeaveCriticalSection(&provider->lock);
    writeLog("%s", line);

    if (status == STATUS_LOGON_FAILURE || status == STATUS_WRONG_PASSWORD) {
        setStatus(refusedText, false);
        if (statusTextOut) duplicate(refusedStatus, statusTextOut);
        if (statusIcon) *statusIcon = CPSI_ERROR;
    }
    return S_OK;
}

void askForTouchId(Provider* provider, bool force) {
    Credential* tile = provider->credential;
    if (!tile) return;
    WideText cancelled;
    bool lastCancelled;
    EnterCriticalSection(&provider->lock);
    if (force) {
        provider->announceCancel = false;
        provider->lastCancelled = false;
    }
    cancelled.assign(provider->cancelText);
    lastCancelled = provider->lastCancelled;
    if (!lastCancelled && (force || provider->requestId.isEmpty())) {
        queueWithdrawnLocked(*provider);
        newRequestId(provider->requestId);
        provider->cancelText.clear();
        provider->announceCancel = false;
        NarrowText line;
        if (makeTouchIdLine(*provider, line)) provider->outgoingLines.push(line.data(), line.length());
        writeLog("asked for Touch ID (%s)", provider->requestId.data());
    }
    LeaveCriticalSection(&provider->lock);
    if (lastCancelled) {
        // No new request: the user has to use "Try again".
        tile->setStatus(cancelled.data(), true);
        return;
    }
    tile->setStatus(askingText, false);
}

void withdrawRequest(Provider* provider) {
    EnterCriticalSection(&provider->lock);
    if (!provider->requestId.isEmpty()) {
        queueWithdrawnLocked(*provider);
        writeLog("withdrew %s", provider->requestId.data());
        provider->requestId.clear();
    }
    provider->hostPassword.clear();
    provider->passwordArrived = false;
    LeaveCriticalSection(&provider->lock);
    if (provider->credential) provider->credential->password.clear();
}

}  // namespace signin
