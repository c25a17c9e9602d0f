// Printing an expression tree as SQL.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"

namespace tarvix::sql {

// Prints the canonical SQL form: one space around binary operators, ", " between list items,
// keywords in upper case, names as written, parentheses only where the tree has them.
// Works with an explicit stack, so a chain of any length prints without recursion.
std::string print(const Node& expr, Dialect dialect);

// Nodes printed as given text instead of as themselves.
using Replacements = std::unordered_map<const Node*, std::string>;

// print, with each node in `replaced` (and everything below it) printed as its text there.
std::string print(const Node& expr, Dialect dialect, const Replacements& replaced);

// A string literal in single quotes, escaped so that the dialect reads back `value`.
void append_string_literal(std::string& out, std::string_view value, Dialect dialect);

}  // namespace tarvix::sql
