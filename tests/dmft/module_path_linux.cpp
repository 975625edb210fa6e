// The module under test on Linux: the QvDMFTIL.so this build made.
#include "module_path.h"

#include <string>

#include "hvx/text.h"

const wchar_t* TestModulePath() {
    static const std::wstring path = hvx::Utf8ToWide(QVDMFT_MODULE_PATH);
    return path.c_str();
}
