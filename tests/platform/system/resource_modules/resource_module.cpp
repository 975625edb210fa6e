// Modules whose resource sections the layer must read, or refuse, as written: one variant
// per RESOURCE_MODULE value (the layout is in cmake/HvxModuleResources.cpp.in).
#include "hvx/wintypes.h"

extern "C" HVX_API int HvxResourceModuleVariant() {
    return RESOURCE_MODULE;
}

#define SECTION_BEGIN                            \
    ".pushsection .hvx.rsrc, \"a\", @progbits\n" \
    ".balign 16\n"                               \
    ".Lstart:\n"
#define SECTION_END ".popsection\n"

#if RESOURCE_MODULE == 1
// Three resources of two types, the first on an unaligned size.
asm(SECTION_BEGIN R"(
    .ascii "HVXRSRC\0"
    .long 1, 3
    .long 10, 1, .Lfirst - .Lstart, .Lfirst_end - .Lfirst
    .long 10, 300, .Lsecond - .Lstart, .Lsecond_end - .Lsecond
    .long 2, 1, .Lthird - .Lstart, .Lthird_end - .Lthird
.Lfirst:
    .ascii "first"
.Lfirst_end:
    .balign 16
.Lsecond:
    .ascii "second resource"
.Lsecond_end:
    .balign 16
.Lthird:
    .byte 1, 2, 3
.Lthird_end:
)" SECTION_END);
#elif RESOURCE_MODULE == 2
// Another magic.
asm(SECTION_BEGIN R"(
    .ascii "HVXRSRX\0"
    .long 1, 1
    .long 10, 1, 32, 4
    .ascii "data"
)" SECTION_END);
#elif RESOURCE_MODULE == 3
// A later version of the layout.
asm(SECTION_BEGIN R"(
    .ascii "HVXRSRC\0"
    .long 2, 1
    .long 10, 1, 32, 4
    .ascii "data"
)" SECTION_END);
#elif RESOURCE_MODULE == 4
// More entries than the section holds.
asm(SECTION_BEGIN R"(
    .ascii "HVXRSRC\0"
    .long 1, 5
    .long 10, 1, 32, 4
    .ascii "data"
)" SECTION_END);
#elif RESOURCE_MODULE == 5
// Data past the section's end.
asm(SECTION_BEGIN R"(
    .ascii "HVXRSRC\0"
    .long 1, 1
    .long 10, 1, 32, 5
    .ascii "data"
)" SECTION_END);
#elif RESOURCE_MODULE == 6
// A directory in a section that is not loaded with the module.
asm(R"(
    .pushsection .hvx.rsrc, "", @progbits
    .ascii "HVXRSRC\0"
    .long 1, 1
    .long 10, 1, 32, 4
    .ascii "data"
    .popsection
)");
#elif RESOURCE_MODULE == 7
// No resource section at all.
#else
#error "unknown RESOURCE_MODULE"
#endif
