// A DLL with the faults the export and import check must find: built without the static
// runtime, so that it imports the C++ runtime and unwinder DLLs, and exporting DllMain.
#include <windows.h>

#include <stdexcept>

extern "C" HRESULT __stdcall DllCanUnloadNow() {
    try {
        throw std::runtime_error("sample");
    } catch (const std::exception&) {
        return S_FALSE;
    }
}

extern "C" HRESULT __stdcall DllRegisterServer() { return S_OK; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
