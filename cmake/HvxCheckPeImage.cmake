# Checks a Windows DLL's export and import tables, read with objdump -p:
#
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DIMAGE=QvDMFTIL.dll
#         "-DEXPORTS=DllGetClassObject;..." "-DIMPORTS=kernel32.dll;api-ms-win-crt-*.dll;..."
#         -P HvxCheckPeImage.cmake
#
# The exports must be exactly EXPORTS, each by name; every imported DLL must match one of
# IMPORTS (case-insensitive, `*` a wildcard); the image must have an entry point. A DLL
# the loader would have to find beside the module (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll) is not a Windows system DLL and fails the check.
cmake_minimum_required(VERSION 3.25)

foreach(_var IN ITEMS OBJDUMP IMAGE EXPORTS IMPORTS)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "HvxCheckPeImage: ${_var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${IMAGE}
                OUTPUT_VARIABLE _dump ERROR_VARIABLE _error RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed (${_result}): ${_error}")
endif()
get_filename_component(_name ${IMAGE} NAME)
string(REPLACE ";" "\\;" _dump "${_dump}")
string(REPLACE "\n" ";" _lines "${_dump}")

set(_problems "")
set(_exports "")
set(_imports "")
set(_entry "")
set(_address_count "")
set(_section "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^AddressOfEntryPoint[ \t]+([0-9a-fA-F]+)")
    set(_entry ${CMAKE_MATCH_1})
  elseif(_line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" _dll)
    list(APPEND _imports "${_dll}")
  elseif(_line MATCHES "^[ \t]*Export Address Table[ \t]+([0-9a-fA-F]+)$" AND _address_count STREQUAL "")
    math(EXPR _address_count "0x${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(_section names)
  elseif(_section STREQUAL "names" AND _line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
    list(APPEND _exports "${CMAKE_MATCH_1}")
  elseif(_section STREQUAL "names")
    set(_section "")
  endif()
endforeach()

if(_entry STREQUAL "" OR _entry MATCHES "^0+$")
  list(APPEND _problems "no entry point")
endif()

# Exports: exactly the expected names, and no export by ordinal only.
foreach(_export IN LISTS _exports)
  if(NOT _export IN_LIST EXPORTS)
    list(APPEND _problems "export not allowed: ${_export}")
  endif()
endforeach()
foreach(_export IN LISTS EXPORTS)
  if(NOT _export IN_LIST _exports)
    list(APPEND _problems "export missing: ${_export}")
  endif()
endforeach()
list(LENGTH _exports _name_count)
if(NOT _address_count STREQUAL "" AND NOT _address_count EQUAL _name_count)
  list(APPEND _problems "${_address_count} exported addresses for ${_name_count} names")
endif()

# Imports: each DLL must match an allowed pattern.
set(_patterns "")
foreach(_allowed IN LISTS IMPORTS)
  string(TOLOWER "${_allowed}" _allowed)
  string(REPLACE "." "\\." _allowed "${_allowed}")
  string(REPLACE "*" ".*" _allowed "${_allowed}")
  list(APPEND _patterns "^${_allowed}$")
endforeach()
foreach(_dll IN LISTS _imports)
  string(TOLOWER "${_dll}" _lower)
  set(_ok FALSE)
  foreach(_pattern IN LISTS _patterns)
    if(_lower MATCHES "${_pattern}")
      set(_ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT _ok)
    list(APPEND _problems "import not allowed: ${_dll}")
  endif()
endforeach()

list(JOIN _exports ", " _export_text)
list(JOIN _imports ", " _import_text)
message(STATUS "${_name}: exports ${_export_text}")
message(STATUS "${_name}: imports ${_import_text}")
if(_problems)
  foreach(_problem IN LISTS _problems)
    message("${_name}: ${_problem}")
  endforeach()
  list(LENGTH _problems _count)
  message(FATAL_ERROR "${_name}: ${_count} problem(s) in its export or import table")
endif()
