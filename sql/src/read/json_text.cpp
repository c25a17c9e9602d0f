/*
 * Parses one strict JSON text into an nlohmann::json value without recursion. Reader walks the
 * text once, keeping a byte position and a stack of open containers. run reads a value, pushes a
 * Frame for each '[' or '{', stores each finished value in the top frame (under the key member_key
 * left there), and pops frames as their closing brackets arrive. Strings, numbers and the three
 * literals are read by helpers that return either a value or a JsonSyntaxError. Every error goes
 * through fail, which turns a byte offset into a line and column, and the first error ends the
 * parse.
 */
#include "sql/src/read/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/src/base/text.hpp"

namespace tarvix::sql {
namespace {

using nlohmann::json;

// One open array or object; `key` is the member name waiting for its value.
struct Frame {
    json value;
    std::string key;
};

// Single-use: run consumes text_ from pos_ and leaves the stack in whatever state the first error
// found, so each parse builds a fresh Reader.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::expected<json, JsonSyntaxError> run();

  private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Precondition: !at_end(). Every caller checks at_end first, or reaches here only after such a
    // check.
    char peek() const { return text_[pos_]; }
    void skip_whitespace() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // An error pointing at the byte at `at` (or just past the text when it ended).
    std::unexpected<JsonSyntaxError> fail(std::string message, std::size_t at) const;
    std::unexpected<JsonSyntaxError> fail_here(std::string message) const {
        return fail(std::move(message), pos_);
    }
    std::unexpected<JsonSyntaxError> fail_at_end(std::string message) const {
        return fail(std::move(message), text_.empty() ? 0 : text_.size() - 1);
    }

    std::expected<json, JsonSyntaxError> scalar();
    std::expected<std::string, JsonSyntaxError> string();
    std::expected<json, JsonSyntaxError> number();
    std::expected<json, JsonSyntaxError> literal(std::string_view word, json value);
    std::expected<std::uint32_t, JsonSyntaxError> hex4();
    // Reads `"name"` and the colon after it into the top frame's key.
    std::expected<void, JsonSyntaxError> member_key();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Frame> stack_;
};

std::unexpected<JsonSyntaxError> Reader::fail(std::string message, std::size_t at) const {
    JsonSyntaxError error{std::move(message), 1, 0};
    const std::size_t end = std::min(at + 1, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++error.line;
            error.column = 0;
        } else {
            ++error.column;
        }
    }
    return std::unexpected(std::move(error));
}

// Matches `word` byte by byte, advancing pos_, so a mismatch is reported at the first differing
// byte and a truncated literal at the last byte of the text.
std::expected<json, JsonSyntaxError> Reader::literal(std::string_view word, json value) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
        if (at_end()) return fail_at_end("EOF while parsing a value");
        if (peek() != word[i]) return fail_here(i == 0 ? "expected value" : "expected ident");
    }
    return value;
}

// Folds four hex digits into a code unit, most significant first, so "00e9" gives 0xE9. pos_ ends
// just past the fourth digit.
std::expected<std::uint32_t, JsonSyntaxError> Reader::hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
        if (at_end()) return fail_at_end("EOF while parsing a string");
        const int digit = hex_digit_value(peek());
        if (digit < 0) return fail_here("invalid escape");
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Unescaped bytes are copied in runs from run_start rather than one by one; each run is flushed at
// a backslash or at the closing quote.
std::expected<std::string, JsonSyntaxError> Reader::string() {
    ++pos_;  // the opening quote
    std::string out;
    std::size_t run_start = pos_;
    for (;;) {
        if (at_end()) return fail_at_end("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            out.append(text_.substr(run_start, pos_ - run_start));
            ++pos_;
            break;
        }
        // Raw bytes below 0x20 must be escaped; bytes from 0x80 up pass through here and are
        // checked as UTF-8 at the end.
        if (c < 0x20)
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // Flush the run before the backslash, then append the escape's decoded form; run_start
        // restarts after the escape.
        out.append(text_.substr(run_start, pos_ - run_start));
        ++pos_;
        if (at_end()) return fail_at_end("EOF while parsing a string");
        const char escape = peek();
        ++pos_;
        switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto first = hex4();
                if (!first) return std::unexpected(first.error());
                std::uint32_t cp = *first;
                // pos_ - 1 is the last hex digit, so the error points inside the offending escape.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone trailing surrogate in hex escape", pos_ - 1);
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return fail("lone leading surrogate in hex escape", pos_ - 1);
                    }
                    pos_ += 2;
                    auto second = hex4();
                    if (!second) return std::unexpected(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF) {
                        return fail("lone leading surrogate in hex escape", pos_ - 1);
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail("invalid escape", pos_ - 1);
        }
        run_start = pos_;
    }
    // Raw multibyte input is only checked here, on the whole decoded string, with the error placed
    // at the closing quote.
    if (!is_valid_utf8(out)) return fail("invalid unicode code point", pos_ - 1);
    return out;
}

// The power of ten just above the number's magnitude (1.5 gives 1, 0.05 gives -1), saturated;
// it tells an overflowing literal from one too small to represent.
long long decimal_magnitude(std::string_view number) {
    // Skips a leading minus, counts integer digits from the first nonzero one, then counts leading
    // fraction zeros downward. The text was already validated by Reader::number, so the exponent
    // loop sees only digits.
    std::size_t i = number.empty() || number[0] != '-' ? 0 : 1;
    long long magnitude = 0;
    bool significant = false;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
        significant = significant || number[i] != '0';
        if (significant) ++magnitude;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
            if (significant) continue;
            if (number[i] != '0')
                significant = true;
            else
                --magnitude;
        }
    }
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        const bool minus = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
        long long exponent = 0;
        for (; i < number.size(); ++i)
            exponent = std::min(exponent * 10 + (number[i] - '0'), 1LL << 40);
        magnitude += minus ? -exponent : exponent;
    }
    return magnitude;
}

// Checks the grammar first, moving pos_ across the literal, then converts the validated span
// [start, pos_) with from_chars.
std::expected<json, JsonSyntaxError> Reader::number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    auto digits = [&] {
        const std::size_t from = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ - from;
    };
    if (at_end()) return fail_at_end("EOF while parsing a value");
    // A leading zero may stand alone ("0", "0.5") but "01" is refused at the second digit.
    if (peek() == '0') {
        ++pos_;
        if (!at_end() && peek() >= '0' && peek() <= '9') return fail_here("invalid number");
    } else if (digits() == 0) {
        return fail_here("invalid number");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
        integral = false;
        ++pos_;
        // "1." at the end of the text is an EOF error; "1.e5" is refused at the 'e'.
        if (digits() == 0) {
            return at_end() ? fail_at_end("EOF while parsing a value")
                            : fail_here("invalid number");
        }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        integral = false;
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        if (digits() == 0) {
            return at_end() ? fail_at_end("EOF while parsing a value")
                            : fail_here("invalid number");
        }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Integers try an exact 64-bit read first: signed for a minus sign, so "-0" becomes signed 0,
    // and unsigned otherwise. When the value does not fit, it falls through to a double.
    if (integral) {
        if (negative) {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) return json(value);
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) return json(value);
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // from_chars reports out_of_range both for overflow and for underflow. A non-positive decimal
    // magnitude marks underflow, e.g. "1e-400", which becomes a zero with the literal's sign.
    // "1e400" has magnitude 401 and fails below.
    if (ec == std::errc::result_out_of_range &&
        decimal_magnitude(std::string_view(first, last)) <= 0) {
        return json(negative ? -0.0 : 0.0);  // too small to represent: reads as zero
    }
    if (ec != std::errc{} || end != last || !std::isfinite(value)) {
        return fail("number out of range", pos_ - 1);
    }
    return json(value);
}

// Dispatches on the first byte, which run has already checked exists.
std::expected<json, JsonSyntaxError> Reader::scalar() {
    const char c = peek();
    if (c == '"') {
        auto text = string();
        if (!text) return std::unexpected(text.error());
        return json(std::move(*text));
    }
    if (c == 't') return literal("true", json(true));
    if (c == 'f') return literal("false", json(false));
    if (c == 'n') return literal("null", json(nullptr));
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail_here("expected value");
}

// Only called when an object expects a member next: after '{' or after a comma inside an object.
std::expected<void, JsonSyntaxError> Reader::member_key() {
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (peek() != '"') return fail_here("key must be a string");
    auto key = string();
    if (!key) return std::unexpected(key.error());
    stack_.back().key = std::move(*key);
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (peek() != ':') return fail_here("expected `:`");
    ++pos_;
    return {};
}

// The outer loop reads one value. The inner loop then climbs the stack: it stores that value and,
// at each closing bracket, turns the finished container into the next value to store in its
// parent.
std::expected<json, JsonSyntaxError> Reader::run() {
    for (;;) {
        // A value is expected here: open a container or read a scalar.
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing a value");
        std::optional<json> done;
        const char c = peek();
        if (c == '[' || c == '{') {
            // With 127 frames open, a 128th container is refused, so at most 127 can nest.
            if (stack_.size() + 1 >= kMaxJsonDepth) return fail_here("recursion limit exceeded");
            ++pos_;
            stack_.push_back({c == '[' ? json::array() : json::object(), {}});
            skip_whitespace();
            const char close = c == '[' ? ']' : '}';
            // An empty container is finished at once and goes straight to storing. Otherwise an
            // array loops back to read its first element, and an object first reads its first key.
            if (!at_end() && peek() == close) {
                ++pos_;
                done = std::move(stack_.back().value);
                stack_.pop_back();
            } else if (c == '{') {
                if (auto key = member_key(); !key) return std::unexpected(key.error());
                continue;
            } else {
                continue;
            }
        } else {
            auto value = scalar();
            if (!value) return std::unexpected(value.error());
            done = std::move(*value);
        }

        // Store the finished value in its container; close containers that end here.
        for (;;) {
            // The outermost value is complete; only whitespace may follow it.
            if (stack_.empty()) {
                skip_whitespace();
                if (!at_end()) return fail_here("trailing characters");
                return std::move(*done);
            }
            Frame& top = stack_.back();
            const bool is_array = top.value.is_array();
            if (is_array) {
                top.value.push_back(std::move(*done));
            } else {
                top.value[top.key] = std::move(*done);
            }
            skip_whitespace();
            if (at_end()) {
                return fail_at_end(is_array ? "EOF while parsing a list"
                                            : "EOF while parsing an object");
            }
            const char next = peek();
            if (next == ',') {
                ++pos_;
                skip_whitespace();
                // A comma must be followed by another element, so "[1,]" and "{\"a\":1,}" are
                // refused at the bracket.
                if (!at_end() && peek() == (is_array ? ']' : '}'))
                    return fail_here("trailing comma");
                if (!is_array) {
                    if (auto key = member_key(); !key) return std::unexpected(key.error());
                }
                break;  // read the next element
            }
            if (next != (is_array ? ']' : '}')) {
                return fail_here(is_array ? "expected `,` or `]`" : "expected `,` or `}`");
            }
            ++pos_;
            // The container just closed becomes the value to store in its parent; the loop repeats
            // for the next frame up.
            done = std::move(top.value);
            stack_.pop_back();
        }
    }
}

}  // namespace

std::string JsonSyntaxError::display() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<nlohmann::json, JsonSyntaxError> parse_json_text(std::string_view text) {
    return Reader(text).run();
}

}  // namespace tarvix::sql
