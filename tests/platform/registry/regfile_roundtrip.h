// What the fuzz target and the corpus replay check on any input: the .reg parser never fails
// unsafely, and whatever values it accepts, the writer writes back so that parsing the written
// text gives the same values again.
#pragma once

#include <string_view>
#include <vector>

#include "regfile.h"

namespace hvx_test {

struct RoundTrip {
    bool parsed = false;  // the input was a valid .reg file
    bool stable = true;   // writing and parsing again reproduced the values
};

inline bool SameValue(const hvxreg::RegOperation& a, const hvxreg::RegOperation& b) {
    return a.key.root == b.key.root && a.key.subkey == b.key.subkey &&
           a.value.name == b.value.name && a.value.type == b.value.type &&
           a.value.data == b.value.data;
}

// Writes the values of `operations` in `encoding` and parses them again: the same values
// must come back.
inline bool WritesBack(const std::vector<hvxreg::RegOperation>& operations,
                       hvxreg::RegFileEncoding encoding) {
    std::vector<hvxreg::RegOperation> values;
    hvxreg::RegFileWriter writer(encoding);
    std::string reason;
    for (const auto& op : operations) {
        if (op.kind != hvxreg::RegOperation::Kind::kSetValue) {
            continue;
        }
        // What the parser accepts, the writer must carry: import refuses the names export
        // could not write back.
        if (!writer.AddKey(op.key, &reason) || !writer.AddValue(op.value, &reason)) {
            return false;
        }
        values.push_back(op);
    }
    writer.Finish();
    std::vector<hvxreg::RegOperation> again;
    hvxreg::ParseError error;
    if (!hvxreg::ParseRegFile(writer.text(), &again, &error)) {
        return false;
    }
    size_t next = 0;
    for (const auto& op : again) {
        if (op.kind != hvxreg::RegOperation::Kind::kSetValue) {
            continue;
        }
        if (next >= values.size() || !SameValue(op, values[next])) {
            return false;
        }
        ++next;
    }
    return next == values.size();
}

inline RoundTrip ParseAndRoundTrip(std::string_view bytes) {
    RoundTrip result;
    std::vector<hvxreg::RegOperation> operations;
    hvxreg::ParseError error;
    result.parsed = hvxreg::ParseRegFile(bytes, &operations, &error);
    if (!result.parsed) {
        return result;
    }
    // Both forms the writer has: the platform tool's UTF-16LE with CRLF, and UTF-8 with LF.
    for (const auto encoding : {hvxreg::RegFileEncoding::kUtf16, hvxreg::RegFileEncoding::kUtf8}) {
        result.stable = result.stable && WritesBack(operations, encoding);
    }
    return result;
}

}  // namespace hvx_test
