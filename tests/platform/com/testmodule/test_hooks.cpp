/*
 * Hands every caller the same hook object, built on first use.
 */
#include "test_hooks.h"

TestModuleHooks* HvxTestModuleHooks() {
    static TestModuleHooks hooks;
    return &hooks;
}
