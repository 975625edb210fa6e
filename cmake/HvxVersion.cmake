# The project's version in the four parts Windows wants (a driver package's DriverVer, a
# DLL's version resource), and the driver package's date. Included right after project().
set(HVX_VERSION_FOUR "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

# HVX_DRIVER_DATE, MM/DD/YYYY as DriverVer writes it: the same sources must give the same
# package, so the date is SOURCE_DATE_EPOCH's when set (the reproducible-builds convention),
# else the last commit's, and only outside a git checkout the day of configuring.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself.
  string(TIMESTAMP HVX_DRIVER_DATE "%m/%d/%Y" UTC)
else()
  find_package(Git QUIET)
  set(_hvx_commit_date "")
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _hvx_commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _hvx_git_status)
  endif()
  if(_hvx_commit_date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(HVX_DRIVER_DATE "${CMAKE_MATCH_2}/${CMAKE_MATCH_3}/${CMAKE_MATCH_1}")
  else()
    string(TIMESTAMP HVX_DRIVER_DATE "%m/%d/%Y" UTC)
  endif()
endif()
