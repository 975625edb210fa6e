// The count of the module's transforms, which keeps the module loaded.
//
// DllCanUnloadNow answers S_OK only while no transform exists, so every transform (and the
// plug-in connection point, which needs the module's code until its last release) derives
// from CDMFTModuleLifeTimeManager, which counts it in g_lModuleObjects from construction to
// destruction. The module's entry points read the count; the class lives here, beside the
// transform, so that the transform does not include the module's export header.
#pragma once

#include <windows.h>

// Live transform objects (interlocked).
extern LONG g_lModuleObjects;

// A base of every transform: counts the object in g_lModuleObjects from construction to
// destruction.
class CDMFTModuleLifeTimeManager {
  protected:
    CDMFTModuleLifeTimeManager() noexcept;
    ~CDMFTModuleLifeTimeManager();

  public:
    CDMFTModuleLifeTimeManager(const CDMFTModuleLifeTimeManager&) = delete;
    CDMFTModuleLifeTimeManager& operator=(const CDMFTModuleLifeTimeManager&) = delete;
};
