/*
 * Keeps two counters for test builds, changed by interlocked operations so that threads may update
 * them concurrently; without QVDMFT_TEST_HOOKS nothing here is compiled.
 */
#include "diag/liveobjects.h"

#include "diag/interlockedread.h"

#if defined(QVDMFT_TEST_HOOKS)

namespace dmft {
namespace {

LONG g_liveObjects = 0;
LONG g_formattedMessages = 0;

}  // namespace

CLiveObject::CLiveObject() noexcept {
    InterlockedIncrement(&g_liveObjects);
}

// A copy will run the destructor's decrement too, so it has to count itself.
CLiveObject::CLiveObject(const CLiveObject&) noexcept {
    InterlockedIncrement(&g_liveObjects);
}

CLiveObject::~CLiveObject() {
    InterlockedDecrement(&g_liveObjects);
}

LONG LiveObjectCount() noexcept {
    return InterlockedRead(&g_liveObjects);
}

LONG FormattedMessageCount() noexcept {
    return InterlockedRead(&g_formattedMessages);
}

void CountFormattedMessage() noexcept {
    InterlockedIncrement(&g_formattedMessages);
}

}  // namespace dmft

#endif
