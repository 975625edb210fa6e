# Turns the subscriber CSV into a header with a constexpr table, refusing what the lookup
# could not use as intended.
#
#   cmake -DIN=<subscribers.csv> -DOUT=<subscribertable.h> -P gensubscribers.cmake
#
# Format: lines starting with '#' and blank lines are skipped; the first other line is the
# header "VID,PID,class"; every row holds three hexadecimal numbers with a 0x prefix: a
# 16-bit vendor id, a 16-bit product id and the class (main subscriber in bits 32 to 39,
# subclass in bits 0 to 31, every other bit zero). A VID/PID pair may appear only once.
# Any fault ends the script with an error naming the file and line; no header is written.
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "gensubscribers: usage: cmake -DIN=<csv> -DOUT=<header> -P gensubscribers.cmake")
endif()
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "gensubscribers: ${IN}: no such file")
endif()

# Returns in `out` the hexadecimal digits of `value` without the prefix and leading zeros,
# upper-cased ("0" for zero), or fails with `what` when `value` is not 0x<hex digits>.
function(_subscriber_hex value what where out)
  if(NOT value MATCHES "^0[xX]([0-9A-Fa-f]+)$")
    message(FATAL_ERROR "${where}: ${what} '${value}' is not a hexadecimal number with a 0x prefix")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" _digits)
  string(REGEX REPLACE "^0+" "" _digits "${_digits}")
  if(_digits STREQUAL "")
    set(_digits "0")
  endif()
  set(${out} "${_digits}" PARENT_SCOPE)
endfunction()

# Left-pads hexadecimal `digits` with zeros to `width`.
function(_subscriber_pad digits width out)
  string(LENGTH "${digits}" _len)
  math(EXPR _fill "${width} - ${_len}")
  string(REPEAT "0" ${_fill} _zeros)
  set(${out} "${_zeros}${digits}" PARENT_SCOPE)
endfunction()

file(STRINGS "${IN}" _lines)
set(_line_no 0)
set(_header_seen FALSE)
set(_rows "")
set(_count 0)
foreach(_raw IN LISTS _lines)
  math(EXPR _line_no "${_line_no} + 1")
  string(STRIP "${_raw}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  set(_where "${IN}:${_line_no}")
  string(REPLACE "," ";" _fields "${_line}")
  list(LENGTH _fields _nfields)
  if(NOT _nfields EQUAL 3)
    message(FATAL_ERROR "${_where}: expected 3 columns (VID,PID,class), found ${_nfields}")
  endif()
  list(GET _fields 0 _vid)
  list(GET _fields 1 _pid)
  list(GET _fields 2 _class)
  string(STRIP "${_vid}" _vid)
  string(STRIP "${_pid}" _pid)
  string(STRIP "${_class}" _class)
  if(NOT _header_seen)
    if(NOT (_vid STREQUAL "VID" AND _pid STREQUAL "PID" AND _class STREQUAL "class"))
      message(FATAL_ERROR "${_where}: the first line must be the header VID,PID,class")
    endif()
    set(_header_seen TRUE)
    continue()
  endif()

  _subscriber_hex("${_vid}" "VID" "${_where}" _vid_hex)
  _subscriber_hex("${_pid}" "PID" "${_where}" _pid_hex)
  _subscriber_hex("${_class}" "class" "${_where}" _class_hex)
  string(LENGTH "${_vid_hex}" _len)
  if(_len GREATER 4)
    message(FATAL_ERROR "${_where}: VID ${_vid} does not fit in 16 bits")
  endif()
  string(LENGTH "${_pid_hex}" _len)
  if(_len GREATER 4)
    message(FATAL_ERROR "${_where}: PID ${_pid} does not fit in 16 bits")
  endif()
  # Ten hexadecimal digits are bits 0 to 39: subclass and main subscriber, nothing above.
  string(LENGTH "${_class_hex}" _len)
  if(_len GREATER 10)
    message(FATAL_ERROR "${_where}: class ${_class} has bits set above bit 39 "
                        "(main subscriber in bits 32 to 39, subclass in bits 0 to 31)")
  endif()

  _subscriber_pad("${_vid_hex}" 4 _vid_hex)
  _subscriber_pad("${_pid_hex}" 4 _pid_hex)
  _subscriber_pad("${_class_hex}" 16 _class_hex)
  set(_key "${_vid_hex}_${_pid_hex}")
  if(DEFINED _seen_${_key})
    message(FATAL_ERROR "${_where}: duplicate VID/PID pair 0x${_vid_hex}/0x${_pid_hex} "
                        "(first at line ${_seen_${_key}})")
  endif()
  set(_seen_${_key} ${_line_no})
  string(APPEND _rows "    {0x${_vid_hex}, 0x${_pid_hex}, 0, 0x${_class_hex}ULL},\n")
  math(EXPR _count "${_count} + 1")
endforeach()

if(NOT _header_seen)
  message(FATAL_ERROR "${IN}: no header line VID,PID,class")
endif()

file(WRITE "${OUT}" "// Generated from ${IN} by gensubscribers.cmake: do not edit.
#pragma once

#include <array>

#include \"vendor/subscribers.h\"

inline constexpr std::array<SubscriberRow, ${_count}> kSubscriberTable = {{
${_rows}}};
")
