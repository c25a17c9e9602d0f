#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "dialect.hpp"

namespace tarvix::sql {

// Operator groups; each dialect gives every group a binding strength (higher binds tighter).
enum class OpGroup : std::uint8_t {
    Or,
    And,
    Not,
    Is,
    Comparison,
    Pattern,
    Other,
    Concat,
    BitOr,
    BitXor,
    BitAnd,
    Shift,
    Additive,
    Multiplicative,
    Power,
    AtTimeZone,
    Collate,
    Unary,
    Postfix,
};

int precedence(Dialect dialect, OpGroup group);

// A binary operator spelled by one symbol or one keyword, as the dialect reads it.
struct BinaryOperator {
    std::string_view spelling;  // upper case for keywords
    OpGroup group;
    bool keyword;
};

// The binary operator `spelling` denotes in `dialect`, if any. Keywords match case-insensitively.
std::optional<BinaryOperator> find_binary_operator(Dialect dialect, std::string_view spelling,
                                                   bool is_word);

}  // namespace tarvix::sql
