/*
 * Stress tests that parse, print, clone, qualify and filter expressions of 100,000 terms, or
 * nested right at the parser's depth limit. Everything runs on a thread with a deliberately small
 * stack, so a pass that recursed once per node would overflow it instead of passing. chain and
 * nest build the input text, and model supplies a table t with one column x that qualify_expr
 * resolves each bare x against. Qualified output is therefore the input with every x written
 * "t"."x".
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/plan/qualify.hpp"

namespace tarvix::sql {
namespace {

// Also used as the oversized nesting count that must fail with the depth error.
constexpr int kTerms = 100'000;

// chain("x", " + ", 3) gives "x + x + x"; with n of 0 the result is empty.
std::string chain(std::string_view term, std::string_view op, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += op;
        out += term;
    }
    return out;
}

// nest("(", "x", ")", 2) gives "((x))".
std::string nest(std::string_view open, std::string_view inner, std::string_view close, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += open;
    out += inner;
    for (int i = 0; i < n; ++i) out += close;
    return out;
}

// x is the only name the inputs use, so every reference qualifies against this one column.
tarvix::Model model() {
    tarvix::Model m;
    m.table.name = std::string(1, 't');
    m.columns.resize(1);
    m.columns[0].name = std::string(1, 'x');
    return m;
}

std::string concat(std::string_view a, std::string_view b) {
    std::string out(a);
    out += b;
    return out;
}

// AddressSanitizer adds redzones to every frame; with inlining that multiplies the stack cost
// of one parser level, so instrumented builds get proportionally more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = std::size_t{8} << 20;
#else
// One MiB is 1 << 20 bytes; sanitized builds use 8 << 20.
constexpr std::size_t kSmallStack = std::size_t{1} << 20;
#endif

// Runs `body` on a thread with a 1 MiB stack, the smallest an embedding host might give us.
void on_small_stack(const std::function<void()>& body) {
    // body travels through pthread's void* argument, hence the const_cast, and the capture-less
    // lambda converts to the plain function pointer pthread_create needs. Joining before returning
    // keeps body alive while the thread runs it.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Long flat chains build left-deep trees; every pass over them must work without recursion.
TEST(SqlLongInput, HundredThousandTermChainsGoThroughEveryPass) {
    // The cases cover a left-deep binary chain, AND and OR chains, 100,000 stacked postfix casts,
    // and one call with 100,000 flat arguments.
    struct Case {
        std::string input;
        std::string qualified;
    };
    const Case cases[] = {
        {chain("x", " + ", kTerms), chain("\"t\".\"x\"", " + ", kTerms)},
        {chain("x > 0", " AND ", kTerms), chain("\"t\".\"x\" > 0", " AND ", kTerms)},
        {chain("x = 1", " OR ", kTerms), chain("\"t\".\"x\" = 1", " OR ", kTerms)},
        {concat("x", chain("::INT", "", kTerms)),
         concat("\"t\".\"x\"", chain("::INT", "", kTerms))},
        {concat(concat("f(", chain("x", ", ", kTerms)), ")"),
         concat(concat("f(", chain("\"t\".\"x\"", ", ", kTerms)), ")")},
    };
    // Per case: printing must reproduce the input exactly, clone copies the whole tree, and reset
    // destroys the parsed tree, so destruction is exercised too; copy is destroyed at the end of
    // the iteration. Qualification then starts again from the text.
    on_small_stack([&] {
        for (const Case& c : cases) {
            auto parsed = parse_expression(c.input, Dialect::DuckDb);
            ASSERT_TRUE(parsed.has_value()) << c.input.substr(0, 40);
            EXPECT_EQ(print(**parsed, Dialect::DuckDb), c.input) << c.input.substr(0, 40);
            Expr copy = clone(**parsed);
            parsed->reset();

            auto qualified = qualify_expr(c.input, model(), Dialect::DuckDb);
            ASSERT_TRUE(qualified.has_value()) << c.input.substr(0, 40);
            EXPECT_EQ(print(**qualified, Dialect::DuckDb), c.qualified) << c.input.substr(0, 40);
        }
    });
}

// Ten SUM(x) terms receive a 100,000-term filter plus a short OR filter, and apply_metric_filters
// edits q in place. Only the tail is compared: for DuckDb it closes with the OR filter and two
// parentheses, and for SQL Server the filter sits inside CASE ... THEN [t].[x] END.
TEST(SqlLongInput, LongFiltersApplyToLongMetrics) {
    const std::string metric = chain("SUM(x)", " + ", 10);
    const std::vector<std::string> filters{chain("x > 0", " AND ", kTerms), "x = 1 OR x = 2"};
    on_small_stack([&] {
        for (Dialect d : {Dialect::DuckDb, Dialect::SqlServer}) {
            auto q = qualify_expr(metric, model(), d);
            ASSERT_TRUE(q.has_value());
            ASSERT_TRUE(apply_metric_filters(**q, filters, model(), d).has_value());
            std::string printed = print(**q, d);
            const std::string tail = d == Dialect::DuckDb
                                         ? "(\"t\".\"x\" = 1 OR \"t\".\"x\" = 2))"
                                         : "([t].[x] = 1 OR [t].[x] = 2) THEN [t].[x] END)";
            EXPECT_TRUE(printed.ends_with(tail)) << printed.substr(printed.size() - 80);
        }
    });
}

// Deep input is bounded by the depth limit: the deepest accepted form of each construct runs
// through every pass on a 1 MiB stack, and one level more is an ordinary parse error.
TEST(SqlLongInput, NestingIsBoundedByTheDepthLimit) {
    // levels_per_depth is how many parser levels one repetition costs; IN (SELECT and x + ( cost
    // two each.
    struct Case {
        std::string_view open, inner, close;
        int levels_per_depth;  // parser levels each repetition costs
    };
    const Case cases[] = {
        {"(", "x", ")", 1},
        {"f(", "x", ")", 1},
        {"NOT ", "x", "", 1},
        {"- ", "x", "", 1},
        {"CASE WHEN ", "x", " THEN 1 END", 1},
        {"x IN (SELECT ", "x", ")", 2},
        {"x + (", "x", ")", 2},
        {"[", "x", "]", 1},
        {"CAST(", "x", " AS INT)", 1},
        {"SUM(x) OVER (PARTITION BY ", "x", ")", 1},
        {"{'a': ", "x", "}", 1},
    };
    const std::string limit_error = "sql parser error: recursion limit exceeded";
    on_small_stack([&] {
        for (const Case& c : cases) {
            // One level is left for the outermost parse. For example, if kMaxParseDepth were 101,
            // parentheses would nest 100 deep and x + ( 50.
            const int deepest = (kMaxParseDepth - 1) / c.levels_per_depth;
            const std::string ok = nest(c.open, c.inner, c.close, deepest);
            auto q = qualify_expr(ok, model(), Dialect::DuckDb);
            ASSERT_TRUE(q.has_value()) << c.open << " x" << deepest << ": " << q.error().message();
            // The deepest accepted form must also survive printing and reparsing, with the second
            // print equal to the first.
            std::string printed = print(**q, Dialect::DuckDb);
            auto again = parse_expression(printed, Dialect::DuckDb);
            ASSERT_TRUE(again.has_value()) << c.open;
            EXPECT_EQ(print(**again, Dialect::DuckDb), printed) << c.open;

            // One level past the deepest and 100,000 levels must both fail with exactly the limit
            // message, not crash the small stack.
            for (int n : {deepest + 1, kTerms}) {
                auto deep = parse_expression(nest(c.open, c.inner, c.close, n), Dialect::DuckDb);
                ASSERT_FALSE(deep.has_value()) << c.open << " x" << n;
                EXPECT_EQ(deep.error().message, limit_error) << c.open << " x" << n;
            }
        }
    });
}

}  // namespace
}  // namespace tarvix::sql
