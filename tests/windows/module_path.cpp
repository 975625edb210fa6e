// Where the Windows tests find the module: the copy of QvDMFTIL.dll the build puts beside
// the test program, named by its full path as the pipeline would load it.
#include <windows.h>

#include <string>

#include "module_path.h"

const wchar_t* TestModulePath() {
    static const std::wstring path = [] {
        std::wstring program(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length =
                GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
            if (length < program.size()) {
                program.resize(length);
                break;
            }
            program.resize(program.size() * 2);
        }
        return program.substr(0, program.find_last_of(L'\\') + 1) + L"QvDMFTIL.dll";
    }();
    return path.c_str();
}
