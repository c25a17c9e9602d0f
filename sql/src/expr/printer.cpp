#include "sql/src/expr/printer.hpp"

#include <vector>

namespace tarvix::sql {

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

struct Piece {
    enum Type { Text, Expr, Name, Alias, Str } type;
    std::string_view text;         // Text, Str
    const Node* node = nullptr;    // Expr, Alias
    const Ident* ident = nullptr;  // Name
};

class Printer {
  public:
    explicit Printer(Dialect dialect) : d_(dialect) {}

    std::string run(const Node& root) {
        std::vector<Piece> stack{expr(&root)};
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
                    parts.clear();
                    expand(*p.node, parts);
                    stack.insert(stack.end(), parts.rbegin(), parts.rend());
                    break;
            }
        }
        return std::move(out_);
    }

  private:
    static Piece text(std::string_view t) { return {Piece::Text, t}; }
    static Piece expr(const Node* n) { return {Piece::Expr, {}, n}; }
    static Piece name(const Ident& i) { return {Piece::Name, {}, nullptr, &i}; }

    static void names(const std::vector<Ident>& idents, std::vector<Piece>& out) {
        for (std::size_t i = 0; i < idents.size(); ++i) {
            if (i > 0) out.push_back(text("."));
            out.push_back(name(idents[i]));
        }
    }
    static void list(const std::vector<Expr>& kids, std::size_t from, std::size_t to,
                     std::vector<Piece>& out, std::string_view separator = ", ") {
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out.push_back(text(separator));
            out.push_back(expr(kids[i].get()));
        }
    }
    static void all(const Node& n, std::vector<Piece>& out) { list(n.kids, 0, n.kids.size(), out); }
    static std::string_view negation(const Node& n) { return n.has(flag::Negated) ? " NOT" : ""; }

    void expand(const Node& n, std::vector<Piece>& out) const {
        const auto& k = n.kids;
        auto kid = [&](std::size_t i) { return expr(k[i].get()); };
        switch (n.kind) {
            case Kind::Identifier:
            case Kind::CompoundIdentifier: names(n.idents, out); break;
            case Kind::Wildcard: out.push_back(text("*")); break;
            case Kind::QualifiedWildcard:
                names(n.idents, out);
                out.push_back(text(".*"));
                break;
            case Kind::Number:
            case Kind::Boolean:
            case Kind::Null:
            case Kind::Keyword:
            case Kind::FrameBound:
                if (!k.empty()) out.insert(out.end(), {kid(0), text(" ")});
                out.push_back(text(n.text));
                break;
            case Kind::String:
                if (n.has(flag::National)) out.push_back(text("N"));
                out.push_back({Piece::Str, n.text});
                break;
            case Kind::HexString:
                out.insert(out.end(), {text("X'"), text(n.text), text("'")});
                break;
            case Kind::TypedLiteral:
                out.insert(out.end(), {text(n.text), text(" "), kid(0)});
                break;
            case Kind::Interval:
                out.insert(out.end(), {text("INTERVAL "), kid(0)});
                if (!n.text.empty()) out.insert(out.end(), {text(" "), text(n.text)});
                break;
            case Kind::Function: expand_call(n, out); break;
            case Kind::NamedArgument:
                out.insert(out.end(),
                           {name(n.idents[0]), text(" "), text(n.text), text(" "), kid(0)});
                break;
            case Kind::Lambda:
                if (n.has(flag::KeywordLambda)) {
                    out.push_back(text("lambda "));
                    for (std::size_t i = 0; i < n.idents.size(); ++i) {
                        if (i > 0) out.push_back(text(", "));
                        out.push_back(name(n.idents[i]));
                    }
                    out.insert(out.end(), {text(": "), kid(0)});
                    break;
                }
                if (n.has(flag::Parenthesized)) out.push_back(text("("));
                for (std::size_t i = 0; i < n.idents.size(); ++i) {
                    if (i > 0) out.push_back(text(", "));
                    out.push_back(name(n.idents[i]));
                }
                if (n.has(flag::Parenthesized)) out.push_back(text(")"));
                out.insert(out.end(), {text(" -> "), kid(0)});
                break;
            case Kind::Unary:
                out.push_back(text(n.text));
                // "NOT x" and "@ x" ("@-" would be one operator); "- -x" keeps its space so it
                // does not read as a comment.
                if (!(n.text == "-" || n.text == "+" || n.text == "~") ||
                    k[0]->kind == Kind::Unary) {
                    out.push_back(text(" "));
                }
                out.push_back(kid(0));
                break;
            case Kind::Binary:
                out.insert(out.end(), {kid(0), text(" "), text(n.text), text(" "), kid(1)});
                break;
            case Kind::IsTest:
                out.insert(out.end(), {kid(0), text(n.has(flag::Negated) ? " IS NOT " : " IS "),
                                       text(n.text)});
                break;
            case Kind::IsDistinctFrom:
                out.insert(out.end(), {kid(0),
                                       text(n.has(flag::Negated) ? " IS NOT DISTINCT FROM "
                                                                 : " IS DISTINCT FROM "),
                                       kid(1)});
                break;
            case Kind::InList:
            case Kind::InSubquery: {
                const bool brackets = n.has(flag::Brackets);
                out.insert(out.end(),
                           {kid(0), text(negation(n)), text(brackets ? " IN [" : " IN (")});
                list(k, 1, k.size(), out);
                out.push_back(text(brackets ? "]" : ")"));
                break;
            }
            case Kind::Between:
                out.insert(out.end(),
                           {kid(0), text(negation(n)),
                            text(n.has(flag::Symmetric) ? " BETWEEN SYMMETRIC " : " BETWEEN "),
                            kid(1), text(" AND "), kid(2)});
                break;
            case Kind::Like:
                out.insert(out.end(),
                           {kid(0), text(negation(n)), text(" "), text(n.text), text(" "), kid(1)});
                if (n.has(flag::Escape)) out.insert(out.end(), {text(" ESCAPE "), kid(2)});
                break;
            case Kind::AnyAll:
                out.insert(out.end(), {text(n.text), text(" (")});
                all(n, out);
                out.push_back(text(")"));
                break;
            case Kind::Case: expand_case(n, out); break;
            case Kind::Cast:
                if (n.has(flag::CastColons)) {
                    out.insert(out.end(), {kid(0), text("::"), text(n.text)});
                } else {
                    out.insert(out.end(), {text(n.has(flag::CastTry) ? "TRY_CAST(" : "CAST("),
                                           kid(0), text(" AS "), text(n.text), text(")")});
                }
                break;
            case Kind::AtTimeZone:
                out.insert(out.end(), {kid(0), text(" AT TIME ZONE "), kid(1)});
                break;
            case Kind::Collate:
                out.insert(out.end(), {kid(0), text(" COLLATE "), text(n.text)});
                break;
            case Kind::Extract:
                out.insert(out.end(), {name(n.idents[0]), text("("), text(n.text), text(" FROM "),
                                       kid(0), text(")")});
                break;
            case Kind::Substring: {
                out.insert(out.end(), {name(n.idents[0]), text("("), kid(0)});
                std::size_t i = 1;
                if (n.has(flag::From)) out.insert(out.end(), {text(" FROM "), kid(i++)});
                if (n.has(flag::For)) out.insert(out.end(), {text(" FOR "), kid(i++)});
                out.push_back(text(")"));
                break;
            }
            case Kind::Position:
                out.insert(out.end(),
                           {name(n.idents[0]), text("("), kid(0), text(" IN "), kid(1), text(")")});
                break;
            case Kind::Trim:
                out.insert(out.end(), {name(n.idents[0]), text("(")});
                if (!n.text.empty()) out.insert(out.end(), {text(n.text), text(" ")});
                if (k.size() == 2) out.insert(out.end(), {kid(0), text(" ")});
                out.insert(out.end(), {text("FROM "), kid(k.size() - 1), text(")")});
                break;
            case Kind::Exists: out.insert(out.end(), {text("EXISTS ("), kid(0), text(")")}); break;
            case Kind::Subquery:
            case Kind::Nested:
            case Kind::Tuple:
                out.push_back(text("("));
                all(n, out);
                out.push_back(text(")"));
                break;
            case Kind::Array:
                out.insert(out.end(), {text(n.text), text("[")});
                all(n, out);
                out.push_back(text("]"));
                break;
            case Kind::Struct:
                out.push_back(text("{"));
                all(n, out);
                out.push_back(text("}"));
                break;
            case Kind::StructField:
                out.push_back(n.has(flag::KeyIsString) ? Piece{Piece::Str, n.text}
                                                       : Piece{Piece::Alias, {}, &n});
                out.insert(out.end(), {text(": "), kid(0)});
                break;
            case Kind::Subscript:
                out.insert(out.end(), {kid(0), text("[")});
                if (!n.has(flag::Slice)) {
                    out.push_back(kid(1));
                } else {
                    std::size_t i = 1;
                    if (n.has(flag::SliceLower)) out.push_back(kid(i++));
                    out.push_back(text(":"));
                    if (n.has(flag::SliceUpper)) out.push_back(kid(i++));
                }
                out.push_back(text("]"));
                break;
            case Kind::Path:
                out.push_back(kid(0));
                for (std::size_t i = 1; i < k.size(); ++i) {
                    if (k[i]->kind == Kind::PathKey) {
                        out.insert(out.end(), {text(i == 1 ? ":" : "."), name(k[i]->idents[0])});
                    } else {
                        out.push_back(kid(i));
                    }
                }
                break;
            case Kind::PathKey: out.push_back(name(n.idents[0])); break;
            case Kind::PathIndex: out.insert(out.end(), {text("["), kid(0), text("]")}); break;
            case Kind::OrderItem:
                out.push_back(kid(0));
                if (n.has(flag::Asc)) out.push_back(text(" ASC"));
                if (n.has(flag::Desc)) out.push_back(text(" DESC"));
                if (n.has(flag::NullsFirst)) out.push_back(text(" NULLS FIRST"));
                if (n.has(flag::NullsLast)) out.push_back(text(" NULLS LAST"));
                break;
            case Kind::ArgOrderBy:
            case Kind::OrderBy:
                out.push_back(text("ORDER BY "));
                all(n, out);
                break;
            case Kind::WithinGroup:
                out.push_back(text("WITHIN GROUP (ORDER BY "));
                all(n, out);
                out.push_back(text(")"));
                break;
            case Kind::FilterClause:
                out.insert(out.end(), {text("FILTER (WHERE "), kid(0), text(")")});
                break;
            case Kind::Over: expand_over(n, out); break;
            case Kind::PartitionBy:
                out.push_back(text("PARTITION BY "));
                all(n, out);
                break;
            case Kind::WindowFrame:
                out.insert(out.end(), {text(n.text), text(" ")});
                if (n.has(flag::Between)) {
                    out.insert(out.end(), {text("BETWEEN "), kid(0), text(" AND "), kid(1)});
                } else {
                    out.push_back(kid(0));
                }
                break;
            case Kind::Select: expand_select(n, out); break;
            case Kind::SelectItem:
            case Kind::TableRef:
                if (n.kind == Kind::TableRef) {
                    names(n.idents, out);
                } else {
                    out.push_back(kid(0));
                }
                if (n.has(flag::Alias)) {
                    out.insert(out.end(), {text(" AS "), Piece{Piece::Alias, {}, &n}});
                }
                break;
            case Kind::From:
                out.push_back(text("FROM "));
                for (std::size_t i = 0; i < k.size(); ++i) {
                    if (i > 0) out.push_back(text(k[i]->kind == Kind::Join ? " " : ", "));
                    out.push_back(kid(i));
                }
                break;
            case Kind::Join:
                out.insert(out.end(), {text(n.text), text(" "), kid(0)});
                if (k.size() > 1) out.insert(out.end(), {text(" ON "), kid(1)});
                break;
            case Kind::Where: out.insert(out.end(), {text("WHERE "), kid(0)}); break;
            case Kind::GroupBy:
                out.push_back(text("GROUP BY "));
                all(n, out);
                break;
            case Kind::Having: out.insert(out.end(), {text("HAVING "), kid(0)}); break;
            case Kind::Limit: out.insert(out.end(), {text(n.text), text(" "), kid(0)}); break;
        }
    }

    static void expand_call(const Node& n, std::vector<Piece>& out) {
        names(n.idents, out);
        out.push_back(text("("));
        if (n.has(flag::Distinct)) out.push_back(text("DISTINCT "));
        if (n.has(flag::All)) out.push_back(text("ALL "));
        const std::size_t args = argument_count(n);
        list(n.kids, 0, args, out);
        std::size_t i = args;
        if (i < n.kids.size() && n.kids[i]->kind == Kind::ArgOrderBy) {
            out.insert(out.end(), {text(" "), expr(n.kids[i++].get())});
        }
        out.push_back(text(")"));
        if (!n.text.empty()) out.insert(out.end(), {text(" "), text(n.text)});
        for (; i < n.kids.size(); ++i) {
            if (n.kids[i]->kind == Kind::Over) out.push_back(text(" OVER"));
            out.insert(out.end(), {text(" "), expr(n.kids[i].get())});
        }
    }

    static void expand_case(const Node& n, std::vector<Piece>& out) {
        out.push_back(text("CASE"));
        std::size_t i = 0;
        if (n.has(flag::Operand)) out.insert(out.end(), {text(" "), expr(n.kids[i++].get())});
        const std::size_t branches_end = n.kids.size() - (n.has(flag::Else) ? 1 : 0);
        for (; i + 2 <= branches_end; i += 2) {
            out.insert(out.end(), {text(" WHEN "), expr(n.kids[i].get()), text(" THEN "),
                                   expr(n.kids[i + 1].get())});
        }
        if (n.has(flag::Else)) out.insert(out.end(), {text(" ELSE "), expr(n.kids.back().get())});
        out.push_back(text(" END"));
    }

    static void expand_over(const Node& n, std::vector<Piece>& out) {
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
            out.push_back(expr(part.get()));
            first = false;
        }
        out.push_back(text(")"));
    }

    static void expand_select(const Node& n, std::vector<Piece>& out) {
        out.push_back(text(n.has(flag::Distinct) ? "SELECT DISTINCT" : "SELECT"));
        bool first_item = true;
        for (const Expr& part : n.kids) {
            if (part->kind == Kind::SelectItem) {
                out.push_back(text(first_item ? " " : ", "));
                first_item = false;
            } else {
                out.push_back(text(" "));
            }
            out.push_back(expr(part.get()));
        }
    }

    Dialect d_;
    std::string out_;
};

}  // namespace

std::string print(const Node& expr, Dialect dialect) {
    return Printer(dialect).run(expr);
}

}  // namespace tarvix::sql
