# The module's resource 200 (RCDATA): a 1000 x 1000, 24-bit bitmap of a camera with a
# crossed-out eye, drawn at build time by tools/camera-bitmap, and attached to a module on
# both builds.
#
#   hvx_camera_bitmap(<out-var>)
#       Sets <out-var> to the path of the generated .bmp; the target hvx_camera_bitmap makes
#       it. The generator runs on the build machine, so a cross-build compiles it with the
#       host's C++ compiler (HVX_HOST_CXX), not with the cross compiler.
#
#   hvx_add_module_resource(<target>)
#       Gives the module <target> the resource. Windows: a resource script that windres
#       compiles into the module's .rsrc. Linux: an allocated ELF section ".hvx.rsrc" with a
#       small directory and the bytes, where the platform layer's FindResourceW finds it
#       (the layout is in HvxModuleResources.cpp.in and docs/platform.md).
#
# Include this file at directory scope: it enables the resource compiler on Windows, which
# CMake allows only outside functions.
include_guard(DIRECTORY)

if(WIN32)
  enable_language(RC)
endif()

function(hvx_camera_bitmap out_var)
  set(_bitmap ${CMAKE_BINARY_DIR}/generated/camera-resource.bmp)
  set(${out_var} ${_bitmap} PARENT_SCOPE)
  if(TARGET hvx_camera_bitmap)
    return()
  endif()
  set(_source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/camera-bitmap/camera_bitmap.cpp)
  cmake_path(NORMAL_PATH _source)
  if(CMAKE_CROSSCOMPILING)
    find_program(HVX_HOST_CXX NAMES c++ g++ clang++ REQUIRED
                 DOC "The build machine's C++ compiler, for the tools the build runs")
    set(_tool ${CMAKE_BINARY_DIR}/host-tools/camera_bitmap)
    add_custom_command(
      OUTPUT ${_tool}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
      COMMAND ${HVX_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -o ${_tool} ${_source}
      DEPENDS ${_source}
      COMMENT "Compiling the camera bitmap generator for the build machine"
      VERBATIM)
  else()
    add_executable(camera_bitmap ${_source})
    set(_tool camera_bitmap)
  endif()
  add_custom_command(
    OUTPUT ${_bitmap}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${_tool} ${_bitmap}
    DEPENDS ${_tool}
    COMMENT "Drawing the camera bitmap (resource 200)"
    VERBATIM)
  # One target owns the file, so that modules in any folder can wait for it.
  add_custom_target(hvx_camera_bitmap DEPENDS ${_bitmap})
endfunction()

function(hvx_add_module_resource target)
  hvx_camera_bitmap(HVX_RESOURCE_BITMAP)
  if(HVX_RESOURCE_BITMAP MATCHES "[\"\\\\]")
    message(FATAL_ERROR "The build folder's path may not hold quotes or backslashes: "
                        "${HVX_RESOURCE_BITMAP}")
  endif()
  set(_folder ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  if(WIN32)
    set(_script ${_folder}/${target}_resources.rc)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/HvxModuleResources.rc.in ${_script} @ONLY)
  else()
    set(_script ${_folder}/${target}_resources.cpp)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/HvxModuleResources.cpp.in ${_script} @ONLY)
  endif()
  target_sources(${target} PRIVATE ${_script})
  # Neither windres nor the assembler reports the file it embeds as a dependency.
  set_source_files_properties(${_script} TARGET_DIRECTORY ${target}
                              PROPERTIES OBJECT_DEPENDS ${HVX_RESOURCE_BITMAP})
  add_dependencies(${target} hvx_camera_bitmap)
endfunction()
