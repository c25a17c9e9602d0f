// A JSON value written as the compact text Python's json.dumps gives for its objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/report/json_sink.hpp"

namespace tarvix::python {

// Writes the value handed over piece by piece as the UTF-8 bytes of
// `json.dumps(value, ensure_ascii=False, separators=(",", ":"))` for the Python objects that
// PyBuilder makes of it: members in the order they come, `"` and `\` escaped, \b \f \n \r \t
// by name, the other controls as \u00XX, everything else as it is. A text that is not UTF-8
// (which no str holds) spoils the whole: `valid()` turns false.
class JsonBytes final : public tarvix::JsonSink {
  public:
    void null() override;
    void boolean(bool value) override;
    void number(std::uint64_t value) override;
    void string(std::string_view value) override;
    void begin_array() override;
    void end_array() override;
    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;

    bool valid() const { return valid_; }
    const std::string& text() const { return out_; }

  private:
    // Before a value: a comma unless it is the first of its array (a member's comma comes
    // before its key).
    void separate();
    void quoted(std::string_view text);

    std::string out_;
    std::vector<bool> first_;  // per open array or object: nothing written in it yet
    bool after_key_ = false;
    bool valid_ = true;
};

}  // namespace tarvix::python
