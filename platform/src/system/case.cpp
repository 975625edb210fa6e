#include "system/case.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace hvx::internal {
namespace {

// The C library's upper-case table for all of Unicode, without touching the process's
// own locale. Falls back to ASCII when no UTF-8 locale is installed.
locale_t UnicodeLocale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_CTYPE_MASK, "C", nullptr);
    }();
    return locale;
}

}  // namespace

wchar_t UpperCase(wchar_t c) {
    if (c < 0x80) {
        return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }
    const locale_t locale = UnicodeLocale();
    return locale != static_cast<locale_t>(nullptr)
               ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), locale))
               : c;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return x == y || UpperCase(x) == UpperCase(y); });
}

bool LessIgnoreCase(std::wstring_view a, std::wstring_view b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
            return static_cast<uint32_t>(UpperCase(x)) < static_cast<uint32_t>(UpperCase(y));
        });
}

}  // namespace hvx::internal
