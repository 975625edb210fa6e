# Cross-build for 64-bit Windows with Debian's clang 14 and lld 14, against MinGW-w64's
# headers, C runtime (msvcrt) and its GCC's libstdc++ (posix threads variant): the second
# Windows compiler, and the build whose DLL carries its debug information as a PDB.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(_gcc_dir /usr/lib/gcc/${_triple}/12-posix)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${_triple})
set(CMAKE_CXX_COMPILER_TARGET ${_triple})
set(CMAKE_SYSROOT /usr/${_triple})
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
# The PE checks read tables with binutils' objdump; the DLL's DWARF is stripped with
# llvm-objcopy, which keeps the debug directory pointing at the PDB.
set(CMAKE_OBJDUMP ${_triple}-objdump CACHE FILEPATH "")
set(CMAKE_OBJCOPY llvm-objcopy-14 CACHE FILEPATH "")
set(HVX_PDBUTIL llvm-pdbutil-14 CACHE FILEPATH "Reads a PDB's header (llvm-14)")

# clang does not find the libstdc++ of a GCC whose folder is named "12-posix", and would
# otherwise put the build machine's /usr/include on the path.
set(_cxx_includes "-nostdinc++ -isystem ${_gcc_dir}/include/c++ -isystem ${_gcc_dir}/include/c++/${_triple}")
set(CMAKE_CXX_FLAGS_INIT "${_cxx_includes}")
# CodeView, not DWARF: the linker gathers it into a PDB where a target asks for one.
set(CMAKE_C_FLAGS_INIT "-gcodeview")
string(APPEND CMAKE_CXX_FLAGS_INIT " -gcodeview")
# libstdc++'s threads are winpthreads (-pthread links it; -static, as every target of ours
# has, takes the archive). The compile flags reach the link line too, where they mean nothing.
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${_gcc_dir} -pthread -Qunused-arguments")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
