# The Windows version resource (VS_VERSION_INFO) of a module, from the project's version
# (HVX_VERSION_FOUR, cmake/HvxVersion.cmake), so that the DLL, the INF's DriverVer and the
# tests all take one number.
#
#   hvx_add_version_resource(<target>)
#       Gives the Windows module <target> a version resource naming its file
#       (<target>.dll) as internal and original name. The Linux module has no such
#       resource: nothing there reads one.
#
# Include this file at directory scope: it enables the resource compiler, which CMake
# allows only outside functions.
include_guard(DIRECTORY)

if(WIN32)
  enable_language(RC)
endif()

function(hvx_add_version_resource target)
  if(NOT WIN32)
    message(FATAL_ERROR "hvx_add_version_resource: a Windows build's resource")
  endif()
  if(NOT HVX_VERSION_FOUR MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "HVX_VERSION_FOUR is not four numbers: '${HVX_VERSION_FOUR}'")
  endif()
  # Each number is a 16-bit half of VS_FIXEDFILEINFO's version fields.
  string(REPLACE "." ";" _numbers ${HVX_VERSION_FOUR})
  foreach(_number IN LISTS _numbers)
    if(_number GREATER 65535)
      message(FATAL_ERROR "HVX_VERSION_FOUR has a number above 65535: '${HVX_VERSION_FOUR}'")
    endif()
  endforeach()
  list(JOIN _numbers "," HVX_VERSION_COMMAS)
  set(HVX_VERSION_INFO_FILE ${target}.dll)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}/${target}_version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/HvxVersionInfo.rc.in ${_script} @ONLY)
  target_sources(${target} PRIVATE ${_script})
endfunction()
