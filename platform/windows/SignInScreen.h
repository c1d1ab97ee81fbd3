#pragma once
// LogonUI of the Windows model: it loads a credential provider the way the sign-in screen does
// (class object, usage scenario, the Windows users, Advise), runs the provider's window messages on
// its own thread, shows what the tile says, and logs on with what the tile serializes, checking the
// password against its table of accounts.
#include "platform/windows/CredentialProvider.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace windowsmodel {

class SignInScreen {
public:
    struct Account {
        std::u16string qualifiedName;  // "PC\\User"
        std::u16string sid;
        std::u16string password;
    };
    // The provider module's exports.
    struct Module {
        BOOL (*dllMain)(HINSTANCE, DWORD, void*);
        HRESULT (*getClassObject)(REFCLSID, REFIID, void**);
        HRESULT (*canUnloadNow)();
        CLSID classId;
    };

    SignInScreen(Module module, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, std::vector<Account> users);
    ~SignInScreen();
    SignInScreen(const SignInScreen&) = delete;
    SignInScreen& operator=(const SignInScreen&) = delete;

    // Makes the provider and advises it; the HRESULT of the first step that failed.
    HRESULT load();
    // UnAdvise and the last Release; whether the module may be unloaded afterwards.
    bool unload();
    ICredentialProvider* provider() const { return m_provider; }

    struct Offer {
        DWORD count = 0;
        DWORD defaultIndex = 0;
        BOOL autoLogon = FALSE;
    };
    Offer offer() const;
    // The tile (held by the screen until the next call or unload), or null.
    ICredentialProviderCredential* tile();

    // Runs the provider's posted messages until `ready` or the time is up.
    bool pump(std::chrono::milliseconds within, const std::function<bool()>& ready);

    // LogonUI's side of a submitted tile: GetSerialization, then the logon, then ReportResult.
    struct Logon {
        HRESULT serialization = E_FAIL;
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        NTSTATUS status = 0;          // what the logon gave (and what was reported), when it ran
        bool loggedOn = false;        // the logon ran
        uint32_t messageType = 0;
        std::u16string domain, user;
        bool passwordProtected = false;
        ULONG package = 0xFFFFFFFF;
        CLSID provider{};
        std::u16string reportedText;  // the status text ReportResult gave back
        CREDENTIAL_PROVIDER_STATUS_ICON reportedIcon = CPSI_NONE;
    };
    Logon submit();

    // What the provider told the screen.
    int credentialsChanged() const;
    struct FieldChange {
        DWORD field;
        std::u16string text;  // SetFieldString
        int state = -1;       // SetFieldState
    };
    std::vector<FieldChange> fieldChanges() const;
    std::u16string fieldText(DWORD field);  // GetStringValue of the current tile

    // The account table the logon checks (changeable: a password changed in the guest).
    void setPassword(const std::u16string& qualifiedName, const std::u16string& password);

    struct State;

private:
    std::unique_ptr<State> m_state;
    Module m_module;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO m_scenario;
    ICredentialProvider* m_provider = nullptr;
    ICredentialProviderCredential* m_tile = nullptr;
};

}  // namespace windowsmodel
