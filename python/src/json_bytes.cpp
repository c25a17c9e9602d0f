// A JSON value written as the compact text Python's json.dumps gives for its objects.
#include "json_bytes.hpp"

#include "core/src/base/text.hpp"

namespace tarvix::python {

// A key has already written its member's comma, so the value right after it writes none; clearing
// the flag lets the next key in the same object separate as usual.
void JsonBytes::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // With nothing open, the value is the whole text and gets no comma.
    if (first_.empty()) return;
    // In `[1,2]` the first element finds its flag true and writes nothing before it; the flag then
    // turns false, so the second element writes the ','.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

void JsonBytes::quoted(std::string_view text) {
    if (!tarvix::is_valid_utf8(text)) valid_ = false;
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    // Each run of plain bytes is copied with one append. Only bytes below 0x20, `"` and `\` end a
    // run, so bytes 0x80 and up pass through unchanged.
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
        }
    }
    out_.append(text.substr(plain));
    out_ += '"';
}

void JsonBytes::null() {
    separate();
    out_ += "null";
}

void JsonBytes::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
}

void JsonBytes::number(std::uint64_t value) {
    separate();
    out_ += std::to_string(value);
}

void JsonBytes::string(std::string_view value) {
    separate();
    quoted(value);
}

void JsonBytes::begin_array() {
    separate();
    out_ += '[';
    first_.push_back(true);
}

void JsonBytes::end_array() {
    // There is no separate() here: closing writes no comma, and it drops the flag that begin_array
    // pushed.
    out_ += ']';
    first_.pop_back();
}

void JsonBytes::begin_object() {
    separate();
    out_ += '{';
    first_.push_back(true);
}

void JsonBytes::key(std::string_view name) {
    separate();
    quoted(name);
    out_ += ':';
    after_key_ = true;
}

void JsonBytes::end_object() {
    out_ += '}';
    first_.pop_back();
}

}  // namespace tarvix::python
