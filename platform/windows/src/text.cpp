// Text conversions over the platform's own: wchar_t is UTF-16 on Windows, so the registry's
// bytes are the wide text itself, and UTF-8 goes through the platform's code-page functions
// (which replace an unpaired surrogate or an invalid sequence by U+FFFD, as the layer does).
#include "hvx/text.h"

#include <climits>
#include <cstring>
#include <new>

namespace hvx {
namespace {

int Length(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) {
        throw std::bad_alloc();  // no text of ours is that long
    }
    return static_cast<int>(size);
}

}  // namespace

std::string WideToUtf16Bytes(std::wstring_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring Utf16BytesToWide(std::string_view bytes) {
    std::wstring out(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(wchar_t));
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    if (text.empty()) {
        return std::string();
    }
    const int units = Length(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int units = Length(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), units, nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), units, out.data(), size);
    return out;
}

}  // namespace hvx
