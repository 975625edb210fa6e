# Header-only libraries of the build machine for the Windows cross-build. The toolchain looks
# for packages under MinGW-w64's root only, and the machine's /usr/include must not join a
# Windows program's include path (its C library headers would stand in for MinGW-w64's), so
# each library's own folder is copied into the build tree and used from there.
set(HVX_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)

find_path(HVX_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT HVX_NLOHMANN_JSON_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found (install nlohmann-json3-dev)")
endif()
file(COPY ${HVX_NLOHMANN_JSON_DIR}/nlohmann DESTINATION ${HVX_THIRD_PARTY_INCLUDE})
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${HVX_THIRD_PARTY_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
