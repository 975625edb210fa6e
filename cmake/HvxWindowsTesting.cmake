# Test helpers of the Windows cross-build: GoogleTest built from Debian's sources with the
# same MinGW-w64 toolchain, test programs that need no MinGW DLL and declare Windows 10, and
# CTest entries that run them under Wine (scripts/wine-run, a fresh prefix per run).

enable_language(RC)

# GoogleTest from Debian's googletest package, compiled like our own code but with its own
# warnings left as warnings: they are not ours to fix.
set(HVX_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${HVX_GOOGLETEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${HVX_GOOGLETEST_SOURCE_DIR} (install googletest)")
endif()
if(NOT TARGET gtest)
  set(GOOGLETEST_VERSION 1.12.1)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # Windows threads, not winpthreads: nothing of GoogleTest needs the POSIX layer.
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${HVX_GOOGLETEST_SOURCE_DIR}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_target IN ITEMS gtest gtest_main)
    get_target_property(_options ${_target} COMPILE_OPTIONS)
    if(_options)
      list(REMOVE_ITEM _options -Werror)
      set_target_properties(${_target} PROPERTIES COMPILE_OPTIONS "${_options}")
    endif()
  endforeach()
endif()

# The compatibility manifest every program of ours that hosts the module carries: without
# it GetVersionExW answers 6.2 (Windows 8), and the module's build check skips the
# platform policies; the camera pipeline's host declares Windows 10.
set(HVX_WINDOWS_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows10.manifest)
set(HVX_WINDOWS_MANIFEST_RC ${CMAKE_BINARY_DIR}/hvx_windows10_manifest.rc)
# Resource 1 of type 24 (RT_MANIFEST): the manifest the loader reads for a process.
file(CONFIGURE OUTPUT ${HVX_WINDOWS_MANIFEST_RC} CONTENT "1 24 \"${HVX_WINDOWS_MANIFEST}\"\n")
set_source_files_properties(${HVX_WINDOWS_MANIFEST_RC} PROPERTIES OBJECT_DEPENDS ${HVX_WINDOWS_MANIFEST})

set(HVX_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run)
set(HVX_WINE_TIMEOUT 300 CACHE STRING "Seconds one Wine run of a test program may take")

# hvx_add_windows_executable(NAME SOURCES... [LIBS libs...])
# A Windows program with the Windows 10 manifest, linked so that it needs no MinGW DLL.
function(hvx_add_windows_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS} ${HVX_WINDOWS_MANIFEST_RC})
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# hvx_add_windows_gtest(NAME SOURCES... [LIBS libs...] [ARGS args...] [LABELS labels...])
# A GoogleTest program run under Wine as one CTest entry: all its cases in one Wine start,
# because a fresh prefix costs seconds. Label "windows" (and LABELS). The helpers of
# tests/common are on its include path.
function(hvx_add_windows_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ARGS;LABELS" ${ARGN})
  hvx_add_windows_executable(${name} SOURCES ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS}
                             LIBS gtest gtest_main hvx_test_common ${ARG_LIBS})
  add_test(NAME ${name}
           COMMAND ${HVX_WINE_RUN} --timeout ${HVX_WINE_TIMEOUT} $<TARGET_FILE:${name}> ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "windows;${ARG_LABELS}")
endfunction()
