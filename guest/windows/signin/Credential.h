#pragma once
// The "Touch ID" tile: it asks the host for Touch ID when the user selects it, packs the password
// the host sends into a Negotiate logon for LogonUI, and reports the logon's outcome to the host.
#include "guest/windows/signin/Text.h"
#include "platform/windows/CredentialProvider.h"

namespace signin {

class Provider;

class Credential final : public ICredentialProviderCredential2 {
public:
    // A tile for `user` (which it holds a reference on); null when out of memory.
    static Credential* create(Provider* provider, ICredentialProviderUser* user);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Advise(ICredentialProviderCredentialEvents* events) override;
    HRESULT UnAdvise() override;
    HRESULT SetSelected(BOOL* autoLogon) override;
    HRESULT SetDeselected() override;
    HRESULT GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
    HRESULT GetStringValue(DWORD field, LPWSTR* text) override;
    HRESULT GetBitmapValue(DWORD field, HBITMAP* bitmap) override;
    HRESULT GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) override;
    HRESULT GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) override;
    HRESULT GetComboBoxValueCount(DWORD field, DWORD* items, DWORD* selected) override;
    HRESULT GetComboBoxValueAt(DWORD field, DWORD item, LPWSTR* text) override;
    HRESULT SetStringValue(DWORD field, LPCWSTR text) override;
    HRESULT SetCheckboxValue(DWORD field, BOOL checked) override;
    HRESULT SetComboBoxSelectedValue(DWORD field, DWORD selected) override;
    HRESULT CommandLinkClicked(DWORD field) override;
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* statusText,
                             CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;
    HRESULT ReportResult(NTSTATUS status, NTSTATUS substatus, LPWSTR* statusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;
    HRESULT GetUserSid(LPWSTR* sid) override;

    // Whether the tile's Windows user is the host's account: "domain\name" matches "name" and
    // "domain\name" in any case; a name without a backslash matches only itself.
    bool matchesAccount(const WideText& name) const;
    void setStatus(LPCWSTR text, bool showTryAgain);
    // The provider let go of the tile: what needs the provider does nothing from now on.
    void detach() { provider = nullptr; }

    LONG volatile refCount = 1;
    Provider* provider = nullptr;
    ICredentialProviderUser* user = nullptr;
    ICredentialProviderCredentialEvents* events = nullptr;
    WideText qualifiedUserName;
    WideText statusText;
    bool tryAgainShown = false;
    WideText password;

private:
    Credential() = default;
    ~Credential() = default;
    HRESULT pack(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization);
};

// The tile's operations on the provider's request state.
void askForTouchId(Provider* provider, bool force);
void withdrawRequest(Provider* provider);

extern const WCHAR askingText[];   // "Use Touch ID on your Mac to sign in."
extern const WCHAR refusedText[];  // the text after a refused password

}  // namespace signin
