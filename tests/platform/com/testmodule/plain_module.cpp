// A module with no entry point and no COM exports.
#include "hvx/wintypes.h"

extern "C" HVX_API int HvxPlainModuleAnswer() {
    return 42;
}
