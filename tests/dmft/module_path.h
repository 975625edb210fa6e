// Where the module under test lies, for tests that reach it only through the Windows API.
// Each build defines it: the Linux tests in module_path_linux.cpp, the Windows test program
// beside its own sources.
#pragma once

// The module's path, for LoadLibraryW: valid for the whole run.
const wchar_t* TestModulePath();
