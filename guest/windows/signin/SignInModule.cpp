#include "guest/windows/signin/SignInModule.h"

#include "guest/windows/signin/LineFormat.h"
#include "guest/windows/signin/PortClient.h"
#include "guest/windows/signin/Provider.h"

namespace signin {
namespace {

LONG volatile g_objects = 0;
HINSTANCE g_instance = nullptr;
WCHAR g_className[64];

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static: it is never counted or freed.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Provider::create(iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) objectMade();
        else objectEnded();
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

void objectMade() { InterlockedIncrement(&g_objects); }
void objectEnded() { InterlockedDecrement(&g_objects); }
LONG liveObjects() { return g_objects; }
HINSTANCE moduleInstance() { return g_instance; }

LPCWSTR resultWindowClass() {
    if (g_className[0] == 0) {
        // "BriselSignIn%p" with the address of the name itself, so that two copies of the module in
        // one process never share a class.
        char narrow[64];
        const size_t length = formatLine(narrow, sizeof narrow, "BriselSignIn%p", static_cast<void*>(g_className));
        for (size_t i = 0; i <= length && i < 64; ++i) g_className[i] = WCHAR(static_cast<unsigned char>(narrow[i]));
        g_className[63] = 0;
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = resultWindowProc;
        windowClass.hInstance = g_instance;
        windowClass.lpszClassName = g_className;
        RegisterClassW(&windowClass);  // a failure shows when the window is made
    }
    return g_className;
}

void* allocate(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

void release(void* memory, size_t size) {
    if (!memory) return;
    wipe(memory, size);
    HeapFree(GetProcessHeap(), 0, memory);
}

}  // namespace signin

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        signin::g_instance = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT DllGetClassObject(REFCLSID classId, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (classId != signin::providerClassId) return CLASS_E_CLASSNOTAVAILABLE;
    return signin::g_factory.QueryInterface(iid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return signin::liveObjects() > 0 ? S_FALSE : S_OK; }
