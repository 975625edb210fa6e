/*
 * Counts live objects with interlocked steps, so that threads may create and destroy them
 * concurrently.
 */
#include "transform/modulelifetime.h"

LONG g_lModuleObjects = 0;

CDMFTModuleLifeTimeManager::CDMFTModuleLifeTimeManager() noexcept {
    InterlockedIncrement(&g_lModuleObjects);
}

CDMFTModuleLifeTimeManager::~CDMFTModuleLifeTimeManager() {
    InterlockedDecrement(&g_lModuleObjects);
}
