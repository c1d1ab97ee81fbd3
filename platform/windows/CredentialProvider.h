#pragma once
// The COM interfaces between LogonUI and a credential provider, declared by us in their slot order
// (an interface is an abstract class whose virtual table is the COM one), with the records and
// enumerations they carry.
#include "platform/windows/Win32.h"

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

enum CREDENTIAL_PROVIDER_USAGE_SCENARIO {
    CPUS_INVALID = 0,
    CPUS_LOGON,
    CPUS_UNLOCK_WORKSTATION,
    CPUS_CHANGE_PASSWORD,
    CPUS_CREDUI,
    CPUS_PLAP,
};
enum CREDENTIAL_PROVIDER_FIELD_TYPE {
    CPFT_INVALID = 0,
    CPFT_LARGE_TEXT,
    CPFT_SMALL_TEXT,
    CPFT_COMMAND_LINK,
    CPFT_EDIT_TEXT,
    CPFT_PASSWORD_TEXT,
    CPFT_TILE_IMAGE,
    CPFT_CHECKBOX,
    CPFT_COMBOBOX,
    CPFT_SUBMIT_BUTTON,
};
enum CREDENTIAL_PROVIDER_FIELD_STATE {
    CPFS_HIDDEN = 0,
    CPFS_DISPLAY_IN_SELECTED_TILE,
    CPFS_DISPLAY_IN_DESELECTED_TILE,
    CPFS_DISPLAY_IN_BOTH,
};
enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE {
    CPFIS_NONE = 0,
    CPFIS_READONLY,
    CPFIS_DISABLED,
    CPFIS_FOCUSED,
};
enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE {
    CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
    CPGSR_NO_CREDENTIAL_FINISHED,
    CPGSR_RETURN_CREDENTIAL_FINISHED,
    CPGSR_RETURN_NO_CREDENTIAL_FINISHED,
};
enum CREDENTIAL_PROVIDER_STATUS_ICON {
    CPSI_NONE = 0,
    CPSI_ERROR,
    CPSI_WARNING,
    CPSI_SUCCESS,
};
constexpr DWORD CREDENTIAL_PROVIDER_NO_DEFAULT = DWORD(-1);

struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
    DWORD dwFieldID;
    CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
    LPWSTR pszLabel;
    GUID guidFieldType;
};
struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
    ULONG ulAuthenticationPackage;
    CLSID clsidCredentialProvider;
    ULONG cbSerialization;
    BYTE* rgbSerialization;
};
struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;

struct ICredentialProviderEvents : IUnknown {
    virtual HRESULT CredentialsChanged(UINT_PTR adviseContext) = 0;
};

struct ICredentialProviderUser : IUnknown {
    virtual HRESULT GetSid(LPWSTR* sid) = 0;
    virtual HRESULT GetProviderID(GUID* provider) = 0;
    virtual HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* value) = 0;
    virtual HRESULT GetValue(REFPROPERTYKEY key, void* value) = 0;  // a PROPVARIANT, not used here
};

struct ICredentialProviderUserArray : IUnknown {
    virtual HRESULT SetProviderFilter(REFGUID provider) = 0;
    virtual HRESULT GetAccountOptions(int* options) = 0;
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetAt(DWORD index, ICredentialProviderUser** user) = 0;
};

struct ICredentialProviderCredential;

struct ICredentialProviderCredentialEvents : IUnknown {
    virtual HRESULT SetFieldState(ICredentialProviderCredential* credential, DWORD field,
                                  CREDENTIAL_PROVIDER_FIELD_STATE state) = 0;
    virtual HRESULT SetFieldInteractiveState(ICredentialProviderCredential* credential, DWORD field,
                                             CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) = 0;
    virtual HRESULT SetFieldString(ICredentialProviderCredential* credential, DWORD field, LPCWSTR text) = 0;
    virtual HRESULT SetFieldCheckbox(ICredentialProviderCredential* credential, DWORD field, BOOL checked,
                                     LPCWSTR label) = 0;
    virtual HRESULT SetFieldBitmap(ICredentialProviderCredential* credential, DWORD field, HBITMAP bitmap) = 0;
    virtual HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* credential, DWORD field,
                                                 DWORD item) = 0;
    virtual HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* credential, DWORD field, DWORD item) = 0;
    virtual HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* credential, DWORD field,
                                            LPCWSTR item) = 0;
    virtual HRESULT SetFieldSubmitButton(ICredentialProviderCredential* credential, DWORD field,
                                         DWORD adjacentTo) = 0;
    virtual HRESULT OnCreatingWindow(HWND* window) = 0;
};

struct ICredentialProviderCredential : IUnknown {
    virtual HRESULT Advise(ICredentialProviderCredentialEvents* events) = 0;
    virtual HRESULT UnAdvise() = 0;
    virtual HRESULT SetSelected(BOOL* autoLogon) = 0;
    virtual HRESULT SetDeselected() = 0;
    virtual HRESULT GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) = 0;
    virtual HRESULT GetStringValue(DWORD field, LPWSTR* text) = 0;
    virtual HRESULT GetBitmapValue(DWORD field, HBITMAP* bitmap) = 0;
    virtual HRESULT GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) = 0;
    virtual HRESULT GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) = 0;
    virtual HRESULT GetComboBoxValueCount(DWORD field, DWORD* items, DWORD* selected) = 0;
    virtual HRESULT GetComboBoxValueAt(DWORD field, DWORD item, LPWSTR* text) = 0;
    virtual HRESULT SetStringValue(DWORD field, LPCWSTR text) = 0;
    virtual HRESULT SetCheckboxValue(DWORD field, BOOL checked) = 0;
    virtual HRESULT SetComboBoxSelectedValue(DWORD field, DWORD selected) = 0;
    virtual HRESULT CommandLinkClicked(DWORD field) = 0;
    virtual HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* statusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;
    virtual HRESULT ReportResult(NTSTATUS status, NTSTATUS substatus, LPWSTR* statusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;
};

struct ICredentialProviderCredential2 : ICredentialProviderCredential {
    virtual HRESULT GetUserSid(LPWSTR* sid) = 0;
};

struct ICredentialProvider : IUnknown {
    virtual HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) = 0;
    virtual HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) = 0;
    virtual HRESULT Advise(ICredentialProviderEvents* events, UINT_PTR context) = 0;
    virtual HRESULT UnAdvise() = 0;
    virtual HRESULT GetFieldDescriptorCount(DWORD* count) = 0;
    virtual HRESULT GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) = 0;
    virtual HRESULT GetCredentialCount(DWORD* count, DWORD* defaultCredential, BOOL* autoLogon) = 0;
    virtual HRESULT GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) = 0;
};

struct ICredentialProviderSetUserArray : IUnknown {
    virtual HRESULT SetUserArray(ICredentialProviderUserArray* users) = 0;
};

// Interface identifiers.
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_ICredentialProvider = {0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
constexpr IID IID_ICredentialProviderSetUserArray = {
    0x095C1484, 0x1C0C, 0x4388, {0x9C, 0x6D, 0x50, 0x0E, 0x61, 0xBF, 0x84, 0xBD}};
constexpr IID IID_ICredentialProviderCredential = {
    0x63913A93, 0x40C1, 0x481A, {0x81, 0x8D, 0x40, 0x72, 0xFF, 0x8C, 0x70, 0xCC}};
constexpr IID IID_ICredentialProviderCredential2 = {
    0xFD672C54, 0x40EA, 0x4D6E, {0x9B, 0x49, 0xCF, 0xB1, 0xA7, 0x50, 0x7B, 0xD7}};

// Field kinds of tile fields, and the user property that holds a user's qualified name.
constexpr GUID CPFG_CREDENTIAL_PROVIDER_LOGO = {
    0x2D837775, 0xF6CD, 0x464E, {0xA7, 0x45, 0x48, 0x2F, 0xD0, 0xB4, 0x74, 0x93}};
constexpr GUID CPFG_CREDENTIAL_PROVIDER_LABEL = {
    0x286BBFF3, 0xBAD4, 0x438F, {0xB0, 0x07, 0x79, 0xB7, 0x26, 0x7C, 0x3D, 0x48}};
constexpr PROPERTYKEY PKEY_Identity_QualifiedUserName = {
    {0xDA520E51, 0xF4E9, 0x4739, {0xAC, 0x82, 0x02, 0xE0, 0xA9, 0x5C, 0x90, 0x30}}, 100};
