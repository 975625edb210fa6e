// Test-build instrumentation: a count of the module's live COM objects and of trace
// messages formatted.
//
// The module compiled for the unit tests (QVDMFT_TEST_HOOKS defined) counts every class
// factory, transform, pin and queue while it exists, so that a test fixture can end by
// checking that nothing of the module is still alive, and counts the trace messages it
// formats, so that a test can prove that disabled tracing formats nothing. The module that
// ships carries neither count: there CLiveObject is an empty member.
#pragma once

#include <windows.h>

#if defined(QVDMFT_TEST_HOOKS)

namespace dmft {

// A member that counts its owner: one more while it exists, copies included.
class CLiveObject {
  public:
    CLiveObject() noexcept;
    CLiveObject(const CLiveObject&) noexcept;
    CLiveObject& operator=(const CLiveObject&) noexcept = default;
    ~CLiveObject();
};

// Objects of the module alive now.
LONG LiveObjectCount() noexcept;

// Trace messages formatted since the process started.
LONG FormattedMessageCount() noexcept;

// Called by the trace writer each time it formats a message.
void CountFormattedMessage() noexcept;

}  // namespace dmft

#else

namespace dmft {

class CLiveObject {};

inline void CountFormattedMessage() noexcept {}

}  // namespace dmft

#endif
