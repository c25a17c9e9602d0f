// The expression tree: nodes, their kinds and the walk over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvix::sql {

// An identifier as written: its value without quotes and its quote character
// (0 for none, '"', '`', or '[' for the bracket style).
struct Ident {
    std::string value;
    char quote = 0;
    friend bool operator==(const Ident&, const Ident&) = default;
};

enum class Kind : std::uint8_t {
    Identifier,          // idents[0]
    CompoundIdentifier,  // idents, printed joined by "."
    Wildcard,            // *
    QualifiedWildcard,   // idents then ".*"
    Number,              // text as written
    String,              // text = value; flags National, DoubleQuoted
    HexString,           // text = hexadecimal digits as written: X'1F'
    Boolean,             // text TRUE / FALSE
    Null,
    Keyword,         // a keyword used as a value (CURRENT_DATE, a date part); text as written
    TypedLiteral,    // text = type; value() String
    Interval,        // value(); text = unit qualifier, may be empty
    Function,        // idents = name; flags Distinct/All; kids = arguments then clauses
    NamedArgument,   // idents[0] = name; text = "=>" or ":="; value()
    Lambda,          // idents = parameters; flag Parenthesized; body()
    Unary,           // text = operator; operand()
    Binary,          // text = operator; lhs() op rhs()
    IsTest,          // text = NULL/TRUE/FALSE/UNKNOWN; flag Negated; operand()
    IsDistinctFrom,  // flag Negated; lhs(), rhs()
    InList,          // flags Negated, Brackets; subject() IN (kids[1..]) or IN [kids[1..]]
    InSubquery,      // flag Negated; subject() IN (select())
    Between,         // flags Negated, Symmetric; subject() BETWEEN low() AND high()
    Like,            // text = LIKE/ILIKE/SIMILAR TO/RLIKE/REGEXP; flags Negated, Escape; subject(),
                     // pattern(), [escape()]
    AnyAll,          // text = ANY/ALL/SOME; operand() (Subquery or expression)
    Case,            // flags Operand, Else; kids: [operand()] (when then)* [otherwise()]
    Cast,            // text = type; flags Cast*; operand()
    AtTimeZone,      // lhs() AT TIME ZONE rhs()
    Collate,         // operand() COLLATE text
    Extract,         // idents[0] = name as written; text = field; operand()
    Substring,       // idents[0] = name; flags From/For; kids: subject(), [from], [for]
    Position,        // idents[0] = name; needle() IN haystack()
    Trim,          // idents[0] = name; text = BOTH/LEADING/TRAILING or ""; [characters()] subject()
    Exists,        // select()
    Subquery,      // select()
    Nested,        // ( operand() )
    Tuple,         // ( kids, ... )
    Array,         // text = "ARRAY" or ""; [kids]
    Struct,        // { kids StructField }
    StructField,   // text = key; flag KeyIsString; value()
    Subscript,     // base()[index()] or with flag Slice base()[lower():upper()]
    Path,          // base() then PathKey / PathIndex segments
    PathKey,       // idents[0]
    PathIndex,     // [index()]
    OrderItem,     // operand(); flags Asc/Desc/NullsFirst/NullsLast
    ArgOrderBy,    // ORDER BY inside a call's parentheses; kids OrderItem
    WithinGroup,   // WITHIN GROUP (ORDER BY kids)
    FilterClause,  // FILTER (WHERE condition())
    Over,          // OVER idents[0], or with flag Spec OVER ([idents[0]] kids)
    PartitionBy,   // PARTITION BY kids
    OrderBy,       // ORDER BY kids OrderItem
    WindowFrame,   // text = ROWS/RANGE/GROUPS; flag Between; frame_start() [frame_end()]
    FrameBound,    // text = UNBOUNDED PRECEDING/FOLLOWING, CURRENT ROW, PRECEDING, FOLLOWING;
                   // [value()] offset
    Select,        // flags Distinct; kids: SelectItem..., then clause nodes
    SelectItem,    // operand(); alias in text/quote with flag Alias
    From,          // kids TableRef / Join
    TableRef,      // idents = name; alias in text/quote with flag Alias
    Join,          // text = join keywords; table() TableRef, [condition()]
    Where,         // condition()
    GroupBy,       // kids
    Having,        // condition()
    Limit,         // text = LIMIT or TOP; value()
};

namespace flag {
inline constexpr std::uint32_t Negated = 1u << 0;
inline constexpr std::uint32_t Distinct = 1u << 1;
inline constexpr std::uint32_t All = 1u << 2;
inline constexpr std::uint32_t Operand = 1u << 3;
inline constexpr std::uint32_t Else = 1u << 4;
inline constexpr std::uint32_t Escape = 1u << 5;
inline constexpr std::uint32_t National = 1u << 6;
inline constexpr std::uint32_t Slice = 1u << 7;
inline constexpr std::uint32_t Alias = 1u << 8;
inline constexpr std::uint32_t From = 1u << 9;
inline constexpr std::uint32_t For = 1u << 10;
inline constexpr std::uint32_t Asc = 1u << 11;
inline constexpr std::uint32_t Desc = 1u << 12;
inline constexpr std::uint32_t NullsFirst = 1u << 13;
inline constexpr std::uint32_t NullsLast = 1u << 14;
inline constexpr std::uint32_t Spec = 1u << 15;
inline constexpr std::uint32_t Between = 1u << 16;
inline constexpr std::uint32_t Parenthesized = 1u << 17;
inline constexpr std::uint32_t KeyIsString = 1u << 18;
inline constexpr std::uint32_t CastTry = 1u << 19;
inline constexpr std::uint32_t CastColons = 1u << 20;
inline constexpr std::uint32_t SliceLower = 1u << 21;
inline constexpr std::uint32_t SliceUpper = 1u << 22;
inline constexpr std::uint32_t KeywordLambda = 1u << 23;  // lambda x: body
// A string written in double quotes where the dialect reads them as a string: "text".
inline constexpr std::uint32_t DoubleQuoted = 1u << 24;
inline constexpr std::uint32_t Symmetric = 1u << 25;  // BETWEEN SYMMETRIC
inline constexpr std::uint32_t Brackets = 1u << 26;   // IN [list]
}  // namespace flag

struct Node;
using Expr = std::unique_ptr<Node>;

// One node of an expression tree. Every sub-expression lives in `kids`, so walking,
// copying and destroying the tree are uniform loops with explicit stacks: a tree that is
// long rather than deep (a 100,000-term AND chain) never recurses on the call stack.
struct Node {
    Kind kind = Kind::Null;
    std::uint32_t flags = 0;
    char quote = 0;  // quote character of an alias kept in `text`
    std::string text;
    std::vector<Ident> idents;
    std::vector<Expr> kids;

    Node() = default;
    explicit Node(Kind k) : kind(k) {}
    Node(Kind k, std::string t) : kind(k), text(std::move(t)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    Node(Node&&) = default;
    Node& operator=(Node&&) = default;
    ~Node();

    bool has(std::uint32_t f) const { return (flags & f) != 0; }

    // The children at fixed positions, named by the part they play in the node's kind (see
    // Kind); each holds only for the kinds listed, and where a flag says the part is there.
    // A list (arguments, items, branches) is walked through `kids` itself. The parser builds
    // nodes through `kids`; the parts that later passes replace can be written by name too.

    // Binary, IsDistinctFrom, AtTimeZone: lhs() then rhs().
    const Expr& lhs() const { return kids[0]; }
    const Expr& rhs() const { return kids[1]; }
    // Unary, IsTest, AnyAll, Cast, Collate, Extract, Nested, OrderItem, SelectItem, and Case
    // with flag Operand.
    Expr& operand() { return kids[0]; }
    const Expr& operand() const { return kids[0]; }
    // TypedLiteral, Interval, NamedArgument, StructField, Limit, and a FrameBound's offset
    // when it has one.
    const Expr& value() const { return kids[0]; }
    // Lambda.
    Expr& body() { return kids[0]; }
    const Expr& body() const { return kids[0]; }
    // What InList, InSubquery, Between, Like, Substring and Trim test or take apart.
    const Expr& subject() const { return kind == Kind::Trim ? kids.back() : kids[0]; }
    // Between: subject() BETWEEN low() AND high().
    const Expr& low() const { return kids[1]; }
    const Expr& high() const { return kids[2]; }
    // Like: subject() LIKE pattern() [ESCAPE escape()], the latter with flag Escape.
    const Expr& pattern() const { return kids[1]; }
    const Expr& escape() const { return kids[2]; }
    // Trim with two children: the characters trimmed.
    const Expr& characters() const { return kids[0]; }
    // The Select of Exists and Subquery, and of InSubquery after its subject.
    const Expr& select() const { return kids[kind == Kind::InSubquery ? 1 : 0]; }
    // Position: POSITION(needle() IN haystack()).
    const Expr& needle() const { return kids[0]; }
    const Expr& haystack() const { return kids[1]; }
    // Subscript and Path: what is subscripted or walked.
    const Expr& base() const { return kids[0]; }
    // Subscript without flag Slice (after its base), and PathIndex.
    const Expr& index() const { return kids[kind == Kind::Subscript ? 1 : 0]; }
    // Subscript with flag Slice: lower() with flag SliceLower, upper() with flag SliceUpper.
    const Expr& lower() const { return kids[1]; }
    const Expr& upper() const { return kids.back(); }
    // Case with flag Else: the ELSE branch.
    const Expr& otherwise() const { return kids.back(); }
    // Where, Having and FilterClause; Join after its table, when it has one.
    const Expr& condition() const { return kids[kind == Kind::Join ? 1 : 0]; }
    // Join: the TableRef joined.
    const Expr& table() const { return kids[0]; }
    // WindowFrame: its bound, or with flag Between the first of two.
    const Expr& frame_start() const { return kids[0]; }
    // WindowFrame with flag Between.
    const Expr& frame_end() const { return kids[1]; }
};

Expr make_node(Kind kind, std::string text = {});
Expr make_identifier(Ident ident);
Expr make_binary(Expr left, std::string op, Expr right);

// A deep copy, built without recursion.
Expr clone(const Node& node);

// Clause kinds that follow a call's argument list inside `kids`.
bool is_call_clause(Kind kind);
// Number of leading kids of a Function that are arguments.
std::size_t argument_count(const Node& call);

// Visits every node below and including `root`, children before parents. `enter` is asked
// first for each node and returns false to skip its children (the node itself is still
// left); `leave` runs after all of a node's children. Both take Node&.
template <class Enter, class Leave>
void walk(Node& root, Enter&& enter, Leave&& leave) {
    struct Frame {
        Node* node;
        std::size_t next;
        bool descend;
    };
    std::vector<Frame> stack;
    stack.push_back({&root, 0, enter(root)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.descend && top.next < top.node->kids.size()) {
            Node* child = top.node->kids[top.next++].get();
            if (child != nullptr) {
                bool descend = enter(*child);
                stack.push_back({child, 0, descend});
            }
            continue;
        }
        Node* done = top.node;
        stack.pop_back();
        leave(*done);
    }
}

template <class Leave>
void walk_post_order(Node& root, Leave&& leave) {
    walk(
        root, [](Node&) { return true; }, leave);
}

}  // namespace tarvix::sql
