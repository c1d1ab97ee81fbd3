#pragma once
// BriselSignIn's module: the in-process COM server that LogonUI loads. Its entry points, the one
// class it serves, the count of live objects that decides whether it may be unloaded, and the
// window class of the provider's result windows.
#include "platform/windows/CredentialProvider.h"

namespace signin {

// {7D180C7B-03AC-4CE3-9D46-50323D3C084A}
constexpr CLSID providerClassId = {0x7D180C7B, 0x03AC, 0x4CE3, {0x9D, 0x46, 0x50, 0x32, 0x3D, 0x3C, 0x08, 0x4A}};

void objectMade();
void objectEnded();
LONG liveObjects();
HINSTANCE moduleInstance();
// The result windows' class, registered once per process on first use; its name.
LPCWSTR resultWindowClass();

// Memory for the module's objects from the process heap: a failed allocation answers null.
void* allocate(size_t size);
void release(void* memory, size_t size);

}  // namespace signin

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, void* reserved);
extern "C" HRESULT DllGetClassObject(REFCLSID classId, REFIID iid, void** object);
extern "C" HRESULT DllCanUnloadNow();
