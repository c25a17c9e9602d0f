/*
 * Turns an expression tree into SQL text without recursion. run keeps a stack of Pieces and pops
 * one at a time: text, names, aliases and string literals go straight into out_, while an Expr
 * piece is replaced by the pieces its node expands to. Those pieces are pushed in reverse so that
 * they pop in reading order. The expand_* functions only choose layout and write nothing
 * themselves. A replacement map, when given, is checked before each expansion, so a replaced
 * node's subtree is never visited. Each print call builds its own Printer, because run moves its
 * buffer out.
 */
#include "sql/src/expr/printer.hpp"

#include <vector>

namespace tarvix::sql {

// If the dialect reads neither backslash escapes nor backslash-quote, the plain append_quoted path
// is used. Otherwise each character is copied with its escape. For a dialect with both, a\b'c is
// written as 'a\\b\'c'. With backslash escapes but no kBackslashQuote, it's becomes 'it''s'.
void append_string_literal(std::string& out, std::string_view value, Dialect dialect) {
    // Spark reads '' as two adjacent literals, so it gets \' instead; Snowflake and Spark
    // both read a backslash as an escape.
    const bool backslash = dialect_info(dialect).string_escapes != EscapeStyle::None;
    const bool escaped_quote = has(dialect, kBackslashQuote);
    if (!backslash && !escaped_quote) {
        append_quoted(out, value, '\'');
        return;
    }
    out += '\'';
    for (char c : value) {
        if (c == '\'') {
            out += escaped_quote ? "\\'" : "''";
        } else if (c == '\\' && backslash) {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    out += '\'';
}

namespace {

// One unit of pending output, and its type says which field is read. Str text is escaped with the
// dialect when popped, while Text is appended as it stands. The views and pointers refer into the
// tree or into string literals, so the tree must outlive the run.
struct Piece {
    enum Type { Text, Expr, Name, Alias, Str } type;
    std::string_view text;         // Text, Str
    const Node* node = nullptr;    // Expr, Alias
    const Ident* ident = nullptr;  // Name
};

class Printer {
  public:
    explicit Printer(Dialect dialect, const Replacements* replaced = nullptr)
        : d_(dialect), replaced_(replaced) {}

    // For a Binary a + b, the stack starts as [Expr(bin)]. Expanding it gives [Expr(a), " ", "+",
    // " ", Expr(b)], pushed reversed, so a pops first and the output is "a + b". Nesting depth is
    // bounded by the stack vector, not by the call stack.
    std::string run(const Node& root) {
        std::vector<Piece> stack{expr(&root)};
        // Reused for every expansion and cleared first, so each Expr piece costs no new allocation
        // once it has grown.
        std::vector<Piece> parts;
        while (!stack.empty()) {
            Piece p = stack.back();
            stack.pop_back();
            switch (p.type) {
                case Piece::Text: out_ += p.text; break;
                case Piece::Name: append_quoted(out_, p.ident->value, p.ident->quote); break;
                case Piece::Alias: append_quoted(out_, p.node->text, p.node->quote); break;
                case Piece::Str: append_string_literal(out_, p.text, d_); break;
                case Piece::Expr:
                    if (replaced_ != nullptr) {
                        // Lookup is by node address, so only that exact node matches. Its text is
                        // written verbatim and its children are never pushed.
                        if (auto found = replaced_->find(p.node); found != replaced_->end()) {
                            out_ += found->second;
                            break;
                        }
                    }
                    parts.clear();
                    expand(*p.node, parts);
                    // Reversed so that the first piece of the expansion is on top of the stack.
                    stack.insert(stack.end(), parts.rbegin(), parts.rend());
                    break;
            }
        }
        // Moves the buffer out, so a second run on the same Printer would not start from the
        // earlier text.
        return std::move(out_);
    }

  private:
    // These helpers fill Piece fields in declaration order: type, text, node, ident.
    static Piece text(std::string_view t) { return {Piece::Text, t}; }
    static Piece expr(const Node* n) { return {Piece::Expr, {}, n}; }
    static Piece name(const Ident& i) { return {Piece::Name, {}, nullptr, &i}; }

    // Joins identifiers with "." as separate Name pieces, so each keeps its own quote character.
    // Three idents print a.b.c, and an empty vector adds nothing.
    static void names(const std::vector<Ident>& idents, std::vector<Piece>& out) {
        for (std::size_t i = 0; i < idents.size(); ++i) {
            if (i > 0) out.push_back(text("."));
            out.push_back(name(idents[i]));
        }
    }
    // Covers the half-open range [from, to), so an empty range adds no pieces and no separator.
    static void list(const std::vector<Expr>& kids, std::size_t from, std::size_t to,
                     std::vector<Piece>& out, std::string_view separator = ", ") {
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out.push_back(text(separator));
            out.push_back(expr(kids[i].get()));
        }
    }
    static void all(const Node& n, std::vector<Piece>& out) { list(n.kids, 0, n.kids.size(), out); }
    // The leading space lets it sit between subject and operator: x NOT IN (...), or just x IN
    // (...).
    static std::string_view negation(const Node& n) { return n.has(flag::Negated) ? " NOT" : ""; }

    using Pieces = std::vector<Piece>;

    // Lets a child held as Expr be pushed without calling .get() at each site.
    static Piece expr(const Expr& e) { return expr(e.get()); }

    // The pieces of one node, by the family its kind belongs to.
    static void expand(const Node& n, Pieces& out) {
        // Any kind without a case here adds no pieces and so prints as nothing.
        switch (n.kind) {
            case Kind::Identifier:
            case Kind::CompoundIdentifier: return names(n.idents, out);
            case Kind::Wildcard: return out.push_back(text("*"));
            case Kind::QualifiedWildcard: return expand_qualified_wildcard(n, out);
            case Kind::Number:
            case Kind::Boolean:
            case Kind::Null:
            case Kind::Keyword:
            case Kind::FrameBound: return expand_word(n, out);
            case Kind::String: return expand_string(n, out);
            case Kind::HexString: return expand_hex_string(n, out);
            case Kind::TypedLiteral: return expand_typed_literal(n, out);
            case Kind::Interval: return expand_interval(n, out);
            case Kind::Function: return expand_call(n, out);
            case Kind::NamedArgument: return expand_named_argument(n, out);
            case Kind::Lambda: return expand_lambda(n, out);
            case Kind::Unary: return expand_unary(n, out);
            case Kind::Binary: return expand_binary(n, out);
            case Kind::IsTest: return expand_is_test(n, out);
            case Kind::IsDistinctFrom: return expand_is_distinct_from(n, out);
            case Kind::InList:
            case Kind::InSubquery: return expand_in(n, out);
            case Kind::Between: return expand_between(n, out);
            case Kind::Like: return expand_like(n, out);
            case Kind::AnyAll: return expand_any_all(n, out);
            case Kind::Case: return expand_case(n, out);
            case Kind::Cast: return expand_cast(n, out);
            case Kind::AtTimeZone: return expand_at_time_zone(n, out);
            case Kind::Collate: return expand_collate(n, out);
            case Kind::Extract: return expand_extract(n, out);
            case Kind::Substring: return expand_substring(n, out);
            case Kind::Position: return expand_position(n, out);
            case Kind::Trim: return expand_trim(n, out);
            case Kind::Exists: return expand_exists(n, out);
            case Kind::Subquery:
            case Kind::Nested:
            // These three kinds print their children comma-separated in parentheses. This is the
            // only source of parentheses around expressions.
            case Kind::Tuple: return enclose(n, "(", ")", out);
            case Kind::Array: return expand_array(n, out);
            case Kind::Struct: return enclose(n, "{", "}", out);
            case Kind::StructField: return expand_struct_field(n, out);
            case Kind::Subscript: return expand_subscript(n, out);
            case Kind::Path: return expand_path(n, out);
            // A key reached on its own prints as its one name; inside a Path, expand_path writes
            // keys directly with their ':' or '.'.
            case Kind::PathKey: return out.push_back(name(n.idents[0]));
            case Kind::PathIndex: return expand_path_index(n, out);
            case Kind::OrderItem: return expand_order_item(n, out);
            case Kind::ArgOrderBy:
            // Both share the same layout: "ORDER BY a, b DESC".
            case Kind::OrderBy: return introduce(n, "ORDER BY ", out);
            case Kind::WithinGroup: return enclose(n, "WITHIN GROUP (ORDER BY ", ")", out);
            case Kind::FilterClause: return expand_filter_clause(n, out);
            case Kind::Over: return expand_over(n, out);
            case Kind::PartitionBy: return introduce(n, "PARTITION BY ", out);
            case Kind::WindowFrame: return expand_window_frame(n, out);
            case Kind::Select: return expand_select(n, out);
            case Kind::SelectItem: return expand_select_item(n, out);
            case Kind::From: return expand_from(n, out);
            case Kind::TableRef: return expand_table_ref(n, out);
            case Kind::Join: return expand_join(n, out);
            // WHERE and HAVING each take their single condition child.
            case Kind::Where: return prefix("WHERE ", n.condition(), out);
            case Kind::GroupBy: return introduce(n, "GROUP BY ", out);
            case Kind::Having: return prefix("HAVING ", n.condition(), out);
            case Kind::Limit: return expand_limit(n, out);
        }
    }

    // -- Lists and clauses whose children are all alike --

    // `open`, the children separated by ", ", `close`.
    static void enclose(const Node& n, std::string_view open, std::string_view close, Pieces& out) {
        out.push_back(text(open));
        all(n, out);
        out.push_back(text(close));
    }

    // `keyword`, then the children separated by ", ".
    static void introduce(const Node& n, std::string_view keyword, Pieces& out) {
        out.push_back(text(keyword));
        all(n, out);
    }

    // `keyword`, then one child.
    static void prefix(std::string_view keyword, const Expr& part, Pieces& out) {
        out.insert(out.end(), {text(keyword), expr(part)});
    }

    // -- Names and literals --

    static void expand_qualified_wildcard(const Node& n, Pieces& out) {
        names(n.idents, out);
        out.push_back(text(".*"));
    }

    // A word as written, after a FrameBound's offset when it has one.
    static void expand_word(const Node& n, Pieces& out) {
        // A FrameBound with offset child 5 and text PRECEDING prints as "5 PRECEDING". Words
        // without children print only their text.
        if (!n.kids.empty()) out.insert(out.end(), {expr(n.value()), text(" ")});
        out.push_back(text(n.text));
    }

    static void expand_string(const Node& n, Pieces& out) {
        // The N prefix goes before the quoted literal, as in N'abc'. Escaping is deferred to the
        // Str piece, which uses the dialect in run.
        if (n.has(flag::National)) out.push_back(text("N"));
        out.push_back({Piece::Str, n.text});
    }

    static void expand_hex_string(const Node& n, Pieces& out) {
        // The digits are written as stored, without escaping, for example X'1F'.
        out.insert(out.end(), {text("X'"), text(n.text), text("'")});
    }

    static void expand_typed_literal(const Node& n, Pieces& out) {
        // The type word from text, a space, then the value child.
        out.insert(out.end(), {text(n.text), text(" "), expr(n.value())});
    }

    static void expand_interval(const Node& n, Pieces& out) {
        out.insert(out.end(), {text("INTERVAL "), expr(n.value())});
        // The text after the value is optional; with empty text only "INTERVAL v" is printed.
        if (!n.text.empty()) out.insert(out.end(), {text(" "), text(n.text)});
    }

    // -- Calls and their arguments --

    static void expand_call(const Node& n, Pieces& out) {
        // Walks the children in order. First come the argument_count(n) arguments, then an
        // optional ArgOrderBy inside the parentheses, then ")" and any text. Every remaining child
        // follows after a space. For kids [x, ArgOrderBy y, FilterClause c, Over], this prints f(x
        // ORDER BY y) FILTER (WHERE c) OVER (...).
        names(n.idents, out);
        out.push_back(text("("));
        if (n.has(flag::Distinct)) out.push_back(text("DISTINCT "));
        if (n.has(flag::All)) out.push_back(text("ALL "));
        const std::size_t args = argument_count(n);
        list(n.kids, 0, args, out);
        std::size_t i = args;
        // The bounds check keeps a call with no trailing children from reading past the end.
        if (i < n.kids.size() && n.kids[i]->kind == Kind::ArgOrderBy) {
            out.insert(out.end(), {text(" "), expr(n.kids[i++])});
        }
        out.push_back(text(")"));
        if (!n.text.empty()) out.insert(out.end(), {text(" "), text(n.text)});
        for (; i < n.kids.size(); ++i) {
            // expand_over never prints the keyword OVER, so it is added here. A named window then
            // reads "OVER w", and a spec reads "OVER (...)".
            if (n.kids[i]->kind == Kind::Over) out.push_back(text(" OVER"));
            out.insert(out.end(), {text(" "), expr(n.kids[i])});
        }
    }

    static void expand_named_argument(const Node& n, Pieces& out) {
        // The operator comes from text, so the same layout gives "x => 1" or "x := 1".
        out.insert(out.end(),
                   {name(n.idents[0]), text(" "), text(n.text), text(" "), expr(n.value())});
    }

    // The keyword form prints "lambda x, y: body". The arrow form prints "(x, y) -> body" when the
    // Parenthesized flag is set, or "x -> body" otherwise.
    static void expand_lambda(const Node& n, Pieces& out) {
        if (n.has(flag::KeywordLambda)) {
            out.push_back(text("lambda "));
            parameters(n, out);
            out.insert(out.end(), {text(": "), expr(n.body())});
            return;
        }
        if (n.has(flag::Parenthesized)) out.push_back(text("("));
        parameters(n, out);
        if (n.has(flag::Parenthesized)) out.push_back(text(")"));
        out.insert(out.end(), {text(" -> "), expr(n.body())});
    }

    static void parameters(const Node& lambda, Pieces& out) {
        for (std::size_t i = 0; i < lambda.idents.size(); ++i) {
            if (i > 0) out.push_back(text(", "));
            out.push_back(name(lambda.idents[i]));
        }
    }

    // -- Operators and predicates --

    static void expand_unary(const Node& n, Pieces& out) {
        // With text "~" and a Unary operand -1, this prints "~ -1". With an operand that is not
        // unary, it prints "~1". Any other operator text, such as NOT, is always followed by a
        // space.
        out.push_back(text(n.text));
        // "NOT x" and "@ x" ("@-" would be one operator); "- -x" keeps its space so it does not
        // read as a comment.
        if (!(n.text == "-" || n.text == "+" || n.text == "~") ||
            n.operand()->kind == Kind::Unary) {
            out.push_back(text(" "));
        }
        out.push_back(expr(n.operand()));
    }

    static void expand_binary(const Node& n, Pieces& out) {
        // Exactly one space on each side of any operator. Precedence is never checked, so grouping
        // appears only where the tree holds a Nested node.
        out.insert(out.end(), {expr(n.lhs()), text(" "), text(n.text), text(" "), expr(n.rhs())});
    }

    static void expand_is_test(const Node& n, Pieces& out) {
        // The tested word comes from text: "x IS NOT NULL", "x IS TRUE".
        out.insert(out.end(), {expr(n.operand()), text(n.has(flag::Negated) ? " IS NOT " : " IS "),
                               text(n.text)});
    }

    static void expand_is_distinct_from(const Node& n, Pieces& out) {
        out.insert(out.end(),
                   {expr(n.lhs()),
                    text(n.has(flag::Negated) ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM "),
                    expr(n.rhs())});
    }

    // InList's items or InSubquery's Select follow the subject.
    static void expand_in(const Node& n, Pieces& out) {
        // The Brackets flag swaps the parentheses for square brackets.
        const bool brackets = n.has(flag::Brackets);
        out.insert(out.end(),
                   {expr(n.subject()), text(negation(n)), text(brackets ? " IN [" : " IN (")});
        // Items are the children from index 1 to the end. For x IN (1, 2), that is two items after
        // the subject.
        list(n.kids, 1, n.kids.size(), out);
        out.push_back(text(brackets ? "]" : ")"));
    }

    static void expand_between(const Node& n, Pieces& out) {
        // All parts in order: "x NOT BETWEEN SYMMETRIC a AND b".
        out.insert(out.end(), {expr(n.subject()), text(negation(n)),
                               text(n.has(flag::Symmetric) ? " BETWEEN SYMMETRIC " : " BETWEEN "),
                               expr(n.low()), text(" AND "), expr(n.high())});
    }

    static void expand_like(const Node& n, Pieces& out) {
        // The operator word is taken from text. The ESCAPE part is printed only when the Escape
        // flag is set, not by child count.
        out.insert(out.end(), {expr(n.subject()), text(negation(n)), text(" "), text(n.text),
                               text(" "), expr(n.pattern())});
        if (n.has(flag::Escape)) out.insert(out.end(), {text(" ESCAPE "), expr(n.escape())});
    }

    static void expand_any_all(const Node& n, Pieces& out) {
        // Prints text, then every child in parentheses, such as "ANY (SELECT ...)". No left-hand
        // operand is printed here.
        out.insert(out.end(), {text(n.text), text(" (")});
        all(n, out);
        out.push_back(text(")"));
    }

    // With the Operand and Else flags and kids [x, 1, 'a', 2, 'b', 'c'], i starts at 1 and
    // branches_end is 5. The pairs (1,2) and (3,4) are printed, giving CASE x WHEN 1 THEN 'a' WHEN
    // 2 THEN 'b' ELSE 'c' END.
    static void expand_case(const Node& n, Pieces& out) {
        out.push_back(text("CASE"));
        std::size_t i = 0;
        if (n.has(flag::Operand)) {
            out.insert(out.end(), {text(" "), expr(n.operand())});
            i = 1;
        }
        const std::size_t branches_end = n.kids.size() - (n.has(flag::Else) ? 1 : 0);
        // The i + 2 bound stops at the last full WHEN/THEN pair, so an unpaired child before the
        // end is not printed.
        for (; i + 2 <= branches_end; i += 2) {
            out.insert(out.end(),
                       {text(" WHEN "), expr(n.kids[i]), text(" THEN "), expr(n.kids[i + 1])});
        }
        if (n.has(flag::Else)) out.insert(out.end(), {text(" ELSE "), expr(n.otherwise())});
        out.push_back(text(" END"));
    }

    // -- Special forms --

    static void expand_cast(const Node& n, Pieces& out) {
        // The colon form prints "x::INT". The other forms print CAST(x AS INT) or TRY_CAST(...).
        // The type text is written verbatim in both.
        if (n.has(flag::CastColons)) {
            out.insert(out.end(), {expr(n.operand()), text("::"), text(n.text)});
            return;
        }
        out.insert(out.end(), {text(n.has(flag::CastTry) ? "TRY_CAST(" : "CAST("),
                               expr(n.operand()), text(" AS "), text(n.text), text(")")});
    }

    static void expand_at_time_zone(const Node& n, Pieces& out) {
        out.insert(out.end(), {expr(n.lhs()), text(" AT TIME ZONE "), expr(n.rhs())});
    }

    static void expand_collate(const Node& n, Pieces& out) {
        out.insert(out.end(), {expr(n.operand()), text(" COLLATE "), text(n.text)});
    }

    static void expand_extract(const Node& n, Pieces& out) {
        // The function name keeps its own quoting, and the field word comes from text:
        // EXTRACT(YEAR FROM d).
        out.insert(out.end(), {name(n.idents[0]), text("("), text(n.text), text(" FROM "),
                               expr(n.operand()), text(")")});
    }

    // The FROM and FOR parts are there by their flags, in that order after the subject.
    static void expand_substring(const Node& n, Pieces& out) {
        // i counts the children consumed so far. With only the For flag, kids [s, 3] give
        // SUBSTRING(s FOR 3); with both flags, kids [s, 2, 3] give SUBSTRING(s FROM 2 FOR 3).
        out.insert(out.end(), {name(n.idents[0]), text("("), expr(n.subject())});
        std::size_t i = 1;
        if (n.has(flag::From)) out.insert(out.end(), {text(" FROM "), expr(n.kids[i++])});
        if (n.has(flag::For)) out.insert(out.end(), {text(" FOR "), expr(n.kids[i++])});
        out.push_back(text(")"));
    }

    static void expand_position(const Node& n, Pieces& out) {
        // Prints the needle before IN and the haystack after it: POSITION(a IN b).
        out.insert(out.end(), {name(n.idents[0]), text("("), expr(n.needle()), text(" IN "),
                               expr(n.haystack()), text(")")});
    }

    // The optional spec word from text comes first, then characters only when there are two
    // children. FROM is always written, so with neither part the result is TRIM(FROM s).
    static void expand_trim(const Node& n, Pieces& out) {
        out.insert(out.end(), {name(n.idents[0]), text("(")});
        if (!n.text.empty()) out.insert(out.end(), {text(n.text), text(" ")});
        if (n.kids.size() == 2) out.insert(out.end(), {expr(n.characters()), text(" ")});
        out.insert(out.end(), {text("FROM "), expr(n.subject()), text(")")});
    }

    static void expand_exists(const Node& n, Pieces& out) {
        out.insert(out.end(), {text("EXISTS ("), expr(n.select()), text(")")});
    }

    // -- Arrays, structs and paths --

    static void expand_array(const Node& n, Pieces& out) {
        // The prefix text is written before the bracket and may be empty, giving "[1, 2]" or a
        // prefixed array.
        out.insert(out.end(), {text(n.text), text("[")});
        all(n, out);
        out.push_back(text("]"));
    }

    static void expand_struct_field(const Node& n, Pieces& out) {
        // A string key becomes an escaped literal, as in 'a': 1. Otherwise an Alias piece prints
        // this node's text with its quote, as in a: 1.
        out.push_back(n.has(flag::KeyIsString) ? Piece{Piece::Str, n.text}
                                               : Piece{Piece::Alias, {}, &n});
        out.insert(out.end(), {text(": "), expr(n.value())});
    }

    static void expand_subscript(const Node& n, Pieces& out) {
        out.insert(out.end(), {expr(n.base()), text("[")});
        // An index prints as x[1]. A slice always has the colon, and each bound appears only under
        // its flag: x[1:3], x[:3], x[:].
        if (!n.has(flag::Slice)) {
            out.push_back(expr(n.index()));
        } else {
            if (n.has(flag::SliceLower)) out.push_back(expr(n.lower()));
            out.push_back(text(":"));
            if (n.has(flag::SliceUpper)) out.push_back(expr(n.upper()));
        }
        out.push_back(text("]"));
    }

    // Only the first key after the base gets ":", and later keys get ".". Index segments print as
    // themselves with no separator. Kids [v, key a, index 0, key b] print as v:a[0].b.
    static void expand_path(const Node& n, Pieces& out) {
        out.push_back(expr(n.base()));
        for (std::size_t i = 1; i < n.kids.size(); ++i) {
            const Node& segment = *n.kids[i];
            if (segment.kind == Kind::PathKey) {
                out.insert(out.end(), {text(i == 1 ? ":" : "."), name(segment.idents[0])});
            } else {
                out.push_back(expr(n.kids[i]));
            }
        }
    }

    static void expand_path_index(const Node& n, Pieces& out) {
        out.insert(out.end(), {text("["), expr(n.index()), text("]")});
    }

    // -- Ordering and windows --

    static void expand_order_item(const Node& n, Pieces& out) {
        // Each flag adds its suffix independently, as in "x DESC NULLS LAST".
        out.push_back(expr(n.operand()));
        if (n.has(flag::Asc)) out.push_back(text(" ASC"));
        if (n.has(flag::Desc)) out.push_back(text(" DESC"));
        if (n.has(flag::NullsFirst)) out.push_back(text(" NULLS FIRST"));
        if (n.has(flag::NullsLast)) out.push_back(text(" NULLS LAST"));
    }

    static void expand_filter_clause(const Node& n, Pieces& out) {
        out.insert(out.end(), {text("FILTER (WHERE "), expr(n.condition()), text(")")});
    }

    // Without Spec, only the window name is printed. With Spec, the optional base window name and
    // each child are joined by single spaces inside parentheses; first tracks whether a space is
    // needed yet.
    static void expand_over(const Node& n, Pieces& out) {
        if (!n.has(flag::Spec)) {
            out.push_back(name(n.idents[0]));
            return;
        }
        out.push_back(text("("));
        bool first = true;
        if (!n.idents.empty()) {
            out.push_back(name(n.idents[0]));
            first = false;
        }
        for (const Expr& part : n.kids) {
            if (!first) out.push_back(text(" "));
            out.push_back(expr(part));
            first = false;
        }
        out.push_back(text(")"));
    }

    // The unit word from text, then either the start bound alone or "BETWEEN start AND end".
    static void expand_window_frame(const Node& n, Pieces& out) {
        out.insert(out.end(), {text(n.text), text(" ")});
        if (n.has(flag::Between)) {
            out.insert(out.end(), {text("BETWEEN "), expr(n.frame_start()), text(" AND "),
                                   expr(n.frame_end())});
        } else {
            out.push_back(expr(n.frame_start()));
        }
    }

    // -- SELECT and its clauses --

    static void expand_select(const Node& n, Pieces& out) {
        // SelectItems are joined by ", " after an initial space, and every other child gets one
        // space. Items a, b followed by From and Where children print as SELECT a, b FROM t WHERE
        // c.
        out.push_back(text(n.has(flag::Distinct) ? "SELECT DISTINCT" : "SELECT"));
        bool first_item = true;
        for (const Expr& part : n.kids) {
            if (part->kind == Kind::SelectItem) {
                out.push_back(text(first_item ? " " : ", "));
                first_item = false;
            } else {
                out.push_back(text(" "));
            }
            out.push_back(expr(part));
        }
    }

    static void expand_select_item(const Node& n, Pieces& out) {
        out.push_back(expr(n.operand()));
        alias(n, out);
    }

    static void expand_table_ref(const Node& n, Pieces& out) {
        names(n.idents, out);
        alias(n, out);
    }

    // The alias is read from this node's own text and quote, and is always written with AS.
    static void alias(const Node& n, Pieces& out) {
        if (n.has(flag::Alias)) out.insert(out.end(), {text(" AS "), Piece{Piece::Alias, {}, &n}});
    }

    // A Join follows the previous child with one space and any other child with ", ": FROM a, b
    // JOIN c ON x.
    static void expand_from(const Node& n, Pieces& out) {
        out.push_back(text("FROM "));
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
            if (i > 0) out.push_back(text(n.kids[i]->kind == Kind::Join ? " " : ", "));
            out.push_back(expr(n.kids[i]));
        }
    }

    static void expand_limit(const Node& n, Pieces& out) {
        // The keyword comes from text, followed by the value child.
        out.insert(out.end(), {text(n.text), text(" "), expr(n.value())});
    }

    static void expand_join(const Node& n, Pieces& out) {
        // ON is printed only when there is a second child, so a join without one prints only its
        // words and table.
        out.insert(out.end(), {text(n.text), text(" "), expr(n.table())});
        if (n.kids.size() > 1) out.insert(out.end(), {text(" ON "), expr(n.condition())});
    }

    // Read only when a Str piece is popped, to pick the escaping.
    Dialect d_;
    // Null when no replacement map was given, in which case every node is expanded.
    const Replacements* replaced_ = nullptr;
    std::string out_;
};

}  // namespace

std::string print(const Node& expr, Dialect dialect) {
    return Printer(dialect).run(expr);
}

std::string print(const Node& expr, Dialect dialect, const Replacements& replaced) {
    return Printer(dialect, &replaced).run(expr);
}

}  // namespace tarvix::sql
