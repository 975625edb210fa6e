/*
 * Keeps a separate last-error code for each thread, zero until set.
 */
#include "hvx/lasterror.h"

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }
