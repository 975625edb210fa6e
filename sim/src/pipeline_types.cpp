// Stream type wishes of the simulated pipeline and the names of the simulated subtypes
// (see hvxsim/pipeline.h).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <mfapi.h>
#include <objbase.h>

#include "hvx/text.h"
#include "hvxsim/pipeline.h"

namespace hvx::sim {
namespace {

// Parses a stream type wish such as "NV12@640x480,30", tests media formats against it and gives
// subtypes printable names. ParseStreamTypeRequest cuts the text into fields and ParseToken tells
// each field's kind by its form, so their order is free. A field left out stays unset, and Matches
// lets an unset field accept anything.
struct SubtypeNameRow {
    const GUID* subtype;  // the platform's identifiers need not be constants, only their addresses
    const char* name;
};
// Serves both parsing and naming. The error text in ParseToken lists these names by hand and has
// to be kept in step.
constexpr SubtypeNameRow kSubtypeNames[] = {
    {&MFVideoFormat_NV12, "NV12"},
    {&MFVideoFormat_YUY2, "YUY2"},
    {&MFVideoFormat_RGB32, "RGB32"},
};

bool EqualIgnoringCase(const std::string& a, const char* b) {
    // The lengths are compared first because std::equal reads as many characters from b as a has.
    const size_t length = std::strlen(b);
    return a.size() == length && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string GuidText(const GUID& guid) {
    // The braced form takes 38 characters and a terminator, so 40 is enough.
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return hvx::WideToUtf8(text);
}

bool ParseUnsigned(const std::string& text, uint32_t* value) {
    // Nine digits reach 999999999 at most, which fits 32 bits, so std::stoul cannot throw here.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    *value = static_cast<uint32_t>(std::stoul(text));
    return *value > 0;
}

bool ParseToken(const std::string& token, StreamTypeRequest* out, std::string* reason) {
    for (const SubtypeNameRow& row : kSubtypeNames) {
        if (EqualIgnoringCase(token, row.name)) {
            out->subtype = *row.subtype;
            return true;
        }
    }
    // "640x480" splits at the first x; "640x480x2" fails because "480x2" is not all digits.
    if (const size_t x = token.find_first_of("xX"); x != std::string::npos) {
        uint32_t width = 0;
        uint32_t height = 0;
        if (!ParseUnsigned(token.substr(0, x), &width) ||
            !ParseUnsigned(token.substr(x + 1), &height)) {
            *reason = "\"" + token + "\" is not a frame size such as 640x480";
            return false;
        }
        out->width = width;
        out->height = height;
        return true;
    }
    // Without a slash, substr takes the whole token and the denominator stays 1, so "30" means
    // 30/1.
    const size_t slash = token.find('/');
    uint32_t numerator = 0;
    uint32_t denominator = 1;
    if (!ParseUnsigned(token.substr(0, slash), &numerator) ||
        (slash != std::string::npos && !ParseUnsigned(token.substr(slash + 1), &denominator))) {
        *reason = "\"" + token + "\" is neither a size (640x480), a subtype (NV12, YUY2, RGB32)" +
                  " nor a rate (30 or 30000/1001)";
        return false;
    }
    out->fps_numerator = numerator;
    out->fps_denominator = denominator;
    return true;
}

}  // namespace

bool StreamTypeRequest::Matches(const MediaFormat& format) const noexcept {
    if ((width && *width != format.width) || (height && *height != format.height) ||
        (subtype && *subtype != format.subtype)) {
        return false;
    }
    // Cross-multiplying in 64 bits avoids both rounding and overflow: 30000/1001 against 30/1
    // compares 30000 with 30030 and does not match.
    if (fps_numerator) {
        // 30/1 and 60/2 are one rate.
        return uint64_t{*fps_numerator} * format.fps_denominator ==
               uint64_t{format.fps_numerator} * fps_denominator.value_or(1);
    }
    return true;
}

bool ParseStreamTypeRequest(const std::string& text, StreamTypeRequest* out, std::string* reason) {
    // Filled locally, so the caller's request is untouched when a later field fails. Of two fields
    // of one kind the later wins: "NV12,YUY2" asks for YUY2.
    StreamTypeRequest request;
    size_t start = 0;
    bool any = false;
    // The <= lets a trailing separator be seen as an empty field: after "NV12," start is 5, the
    // text's size, and the text is rejected.
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of(",@", start), text.size());
        const std::string token = text.substr(start, end - start);
        if (token.empty()) {
            *reason = "empty field in \"" + text + "\"";
            return false;
        }
        if (!ParseToken(token, &request, reason)) {
            return false;
        }
        any = true;
        start = end + 1;
    }
    if (!any) {
        *reason = "no stream type given";
        return false;
    }
    *out = request;
    return true;
}

std::string SubtypeName(const GUID& subtype) {
    for (const SubtypeNameRow& row : kSubtypeNames) {
        if (*row.subtype == subtype) {
            return row.name;
        }
    }
    return GuidText(subtype);
}

}  // namespace hvx::sim
