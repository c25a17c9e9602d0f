// Feeds arbitrary bytes to the tokenizer, parser, qualifier and printer in all five dialects.
// Any text that parses must print to text that parses again and prints the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/lexer.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/plan/qualify.hpp"

namespace {

using namespace tarvix::sql;

// The model is built once, on the first call, and shared by every input. Its table name mixes a
// bracket, a double quote and a backtick, which dialects use to quote names. Columns "x" and "X"
// differ only in case.
const tarvix::Model& fuzz_model() {
    static const tarvix::Model model = [] {
        tarvix::Model m;
        m.table.name = "t]\"`";
        for (const char* name : {"x", "a", "amount", "status", "X"}) {
            m.columns.emplace_back();
            m.columns.back().name = name;
        }
        return m;
    }();
    return model;
}

// Both texts are printed with explicit lengths because neither view needs to end in NUL. The abort
// then makes the fuzzer keep the input as a crash.
[[noreturn]] void fail(const char* what, Dialect d, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s in %s\n--- first\n%.*s\n--- second\n%.*s\n", what,
                 std::string(dialect_info(d).print_name).c_str(), static_cast<int>(a.size()),
                 a.data(), static_cast<int>(b.size()), b.data());
    std::abort();
}

// The printed text must parse again in the same dialect and print back byte for byte. When it does
// not parse, the parse error's message fills the second slot of the report.
void check_fixed_point(const std::string& printed, Dialect d) {
    auto again = parse_expression(printed, d);
    if (!again) fail("printed text does not parse", d, printed, again.error().message);
    std::string twice = print(**again, d);
    if (twice != printed) fail("printing is not a fixed point", d, printed, twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Each dialect is judged on its own. Input that fails to parse in one dialect is skipped for
    // that dialect only. Tokenizing runs even on input that then fails to parse, and its result is
    // dropped.
    for (Dialect d : kAllDialects) {
        (void)tokenize(text, d);
        auto parsed = parse_expression(text, d);
        if (!parsed) continue;
        check_fixed_point(print(**parsed, d), d);

        // Qualifying reads the raw text again against the model. Because the text has already
        // parsed in this dialect, a qualify failure counts as a fault.
        auto qualified = qualify_expr(text, fuzz_model(), d);
        if (!qualified) fail("qualify fails where parse succeeds", d, text, "");
        // The two filter texts are fixed, so only the qualified expression varies here. Applying
        // them must succeed for any expression that qualified.
        if (auto applied = apply_metric_filters(**qualified, {"x > 0 OR a = 'q'", "status = 1"},
                                                fuzz_model(), d);
            !applied) {
            fail("metric filters do not apply", d, text, applied.error().message());
        }
        // The qualified tree is checked as a fixed point. The result of applying the filters is
        // not printed.
        check_fixed_point(print(**qualified, d), d);
    }
    return 0;
}
