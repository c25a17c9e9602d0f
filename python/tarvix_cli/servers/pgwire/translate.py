"""A client's SQL sorted into what answers it: a governed question, a catalog read or a session command.

It is parsed with sqlglot's PostgreSQL grammar. A governed question, on one of the project's
tables, becomes a semantic query for compile_query; a read of the catalog runs on the catalog's
own in-memory database.

The accepted subset, on one project table at a time:
    SELECT <dimension | MEASURE(m) | m | SUM(m) | DATE_TRUNC('unit', time column)> [AS alias], ...
    FROM table [WHERE conditions on dimensions] [GROUP BY ...] [HAVING conditions on measures]
    [ORDER BY ...] [LIMIT n]
"""

from __future__ import annotations

import datetime
import decimal
import difflib
import functools
import logging
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, FrozenSet, List, Mapping, Optional, Sequence, Tuple, Union

from sqlglot import TokenType, exp
from sqlglot.dialects.dialect import Dialect
from sqlglot.errors import ParseError, TokenError

import tarvix

logging.getLogger("sqlglot").setLevel(logging.ERROR)

# A node of sqlglot's syntax tree; its classes' typing differs across sqlglot releases.
Node = Any

# Bounds on what is parsed: a BI tool's longest catalog query has a few thousand tokens and nests
# a dozen parentheses deep; anything past these is refused before the parser sees it.
MAX_TOKENS = 20000
MAX_DEPTH = 64

ACCEPTED = (
    "this endpoint answers SELECT on one project table with grouped dimension columns, "
    "MEASURE(m) (or a bare measure column, or SUM(m) for an additive measure), "
    "DATE_TRUNC('unit', time column), WHERE on dimensions, GROUP BY, HAVING on measures, ORDER BY "
    "and LIMIT; "
    "and the catalog (information_schema, pg_catalog)"
)
CATALOG_SCHEMAS = ("pg_catalog", "information_schema")
SCHEMA = "public"


class Refusal(Exception):
    """A statement this endpoint does not answer: an ErrorResponse with `sqlstate`."""

    def __init__(self, sqlstate: str, message: str, hint: Optional[str] = None) -> None:
        super().__init__(message)
        self.sqlstate = sqlstate
        self.message = message
        self.hint = hint


def unsupported(what: str) -> Refusal:
    return Refusal("0A000", f"{what} is not supported", ACCEPTED)


@dataclass(frozen=True)
class TableShape:
    """One project table as clients see it: its dimension columns (own and reached, by the name
    clients use, with the semantic name compile_query takes) and its measures."""

    name: str
    dimensions: Mapping[str, str]  # client column name -> dimension name ("customers.region")
    measures: Mapping[str, str]  # client column name -> metric name ("orders.revenue")
    additive: FrozenSet[str]  # client names of the measures SUM may wrap
    time_column: Optional[str]  # the client name of the table's time dimension
    measure_types: Mapping[str, str] = field(default_factory=dict)  # metric name -> catalog type
    dimension_types: Mapping[str, str] = field(default_factory=dict)  # client name -> catalog type
    # Another name of a dimension column -> its client name; None where two columns share it.
    synonyms: Mapping[str, Optional[str]] = field(default_factory=dict)


@dataclass
class Output:
    """One output column of a semantic statement: its name and what it is in compile_query's
    columns (("metric", name) or ("dimension", dimension name) or ("time_bucket", grain))."""

    name: str
    key: Tuple[str, str]


@dataclass
class Semantic:
    table: str
    query: Dict[str, Any]
    outputs: List[Output]
    measure_types: Mapping[str, str] = field(default_factory=dict)
    # The query as an engine other than the local session runs it, by dialect, where a division
    # of integers is spelled otherwise there (`query` spells it for the local session); a
    # dialect not named runs `query`.
    spellings: Mapping[str, Dict[str, Any]] = field(default_factory=dict)


@dataclass
class Catalog:
    tree: Node


@dataclass
class Session:
    tag: str
    show: Optional[str] = None  # SHOW's setting name
    set_pair: Optional[Tuple[str, str]] = None
    transaction: Optional[str] = None  # "begin", "commit" or "rollback"


@dataclass
class Empty:
    pass


Statement = Union[Semantic, Catalog, Session, Empty]


# --- parsing ---------------------------------------------------------------------------------


_POSTGRES = Dialect.get_or_raise("postgres")


def _tokens(sql: str) -> List[Any]:
    """The statement's tokens, refused past the bounds before any parsing."""
    try:
        tokens = _POSTGRES.tokenize(sql)
    except (TokenError, ValueError) as exc:
        raise Refusal("42601", f"syntax error: {exc}") from None
    if len(tokens) > MAX_TOKENS:
        raise Refusal("54001", f"the statement has more than {MAX_TOKENS} tokens")
    depth = 0
    for token in tokens:
        if token.token_type in (TokenType.L_PAREN, TokenType.L_BRACKET):
            depth += 1
            if depth > MAX_DEPTH:
                raise Refusal("54001", f"the statement nests deeper than {MAX_DEPTH} levels")
        elif token.token_type in (TokenType.R_PAREN, TokenType.R_BRACKET):
            depth -= 1
    return tokens


# Statements clients send again and again (a BI tool's catalog queries, a dashboard's questions)
# are parsed once: the trees of the last PARSED_SIZE texts up to PARSED_TEXT characters each.
# Nothing changes a parsed tree; what rewrites one rewrites a copy.
PARSED_SIZE = 512
PARSED_TEXT = 8192


def parse(sql: str) -> Sequence[Optional[Node]]:
    """The statements of `sql` (None for an empty one)."""
    if len(sql) <= PARSED_TEXT:
        return _parsed(sql)
    return _parse(sql)


@functools.lru_cache(maxsize=PARSED_SIZE)
def _parsed(sql: str) -> Tuple[Optional[Node], ...]:
    return _parse(sql)


def _parse(sql: str) -> Tuple[Optional[Node], ...]:
    if not sql.strip().strip(";").strip():
        return (None,)
    tokens = _tokens(sql)
    try:
        return tuple(_POSTGRES.parser().parse(tokens, sql))
    except (ParseError, TokenError) as exc:
        raise Refusal("42601", f"syntax error: {str(exc).splitlines()[0]}") from None
    except RecursionError:
        raise Refusal("54001", "the statement is too deeply nested") from None


def parameter_count(tree: Optional[Node]) -> int:
    if tree is None:
        return 0
    highest = 0
    for node in tree.find_all(exp.Parameter, exp.Placeholder):
        number = _parameter_number(node)
        highest = max(highest, number or 0)
    return highest


def _parameter_number(node: Node) -> Optional[int]:
    if (
        isinstance(node, exp.Parameter)
        and isinstance(node.this, exp.Literal)
        and not node.this.is_string
    ):
        return int(node.this.this)
    if isinstance(node, exp.Placeholder) and str(node.name).isdigit():
        return int(node.name)
    return None


def parameter_columns(tree: Optional[Node]) -> Dict[int, Tuple[str, str]]:
    """The column each parameter is compared with (`col = $1`, `col IN ($1, $2)`, `col BETWEEN
    $1 AND $2`), as (the table FROM names, the column as the client wrote it), in a statement
    that reads one table: what types a parameter the client left untyped."""
    out: Dict[int, Tuple[str, str]] = {}
    if not isinstance(tree, exp.Select):
        return out
    tables = [t for t in tree.find_all(exp.Table) if t.name]
    if len(tables) != 1:
        return out

    def note(column: Node, values: Sequence[Node]) -> None:
        name = _column_name(column)
        if name is None:
            return
        for value in values:
            number = _parameter_number(value)
            if number is not None:
                out.setdefault(number, (tables[0].name, name))

    for node in tree.find_all(*_COMPARISONS, exp.In, exp.Between):
        if isinstance(node, exp.In):
            note(node.this, node.expressions)
        elif isinstance(node, exp.Between):
            note(node.this, [node.args["low"], node.args["high"]])
        else:
            note(node.this, [node.expression])
            note(node.expression, [node.this])
    return out


def literal(value: Any) -> Node:
    if value is None:
        return exp.Null()
    if isinstance(value, bool):
        return exp.Boolean(this=value)
    if isinstance(value, (int, float)):
        return exp.Literal.number(value)
    if isinstance(value, decimal.Decimal) and value.is_finite():
        return exp.Literal.number(str(value))
    return exp.Literal.string(str(value))


def bind(tree: Node, values: Sequence[Any]) -> Node:
    """`tree` with `$n` replaced by the n-th value as a literal."""

    def replace(node: Node) -> Node:
        if isinstance(node, (exp.Parameter, exp.Placeholder)):
            number = _parameter_number(node)
            if number is None or not 1 <= number <= len(values):
                raise Refusal(
                    "08P01", f"the statement has a parameter ${number} with no value bound"
                )
            return literal(values[number - 1])
        return node

    return tree.copy().transform(replace) if values or parameter_count(tree) else tree


# --- sorting ---------------------------------------------------------------------------------


def classify(tree: Optional[Node], tables: Mapping[str, TableShape]) -> Statement:
    if tree is None:
        return Empty()
    if isinstance(tree, exp.Transaction):
        return Session("BEGIN", transaction="begin")
    if isinstance(tree, exp.Commit):
        return Session("COMMIT", transaction="commit")
    if isinstance(tree, exp.Rollback):
        if tree.args.get("savepoint"):
            return Session("ROLLBACK", transaction="savepoint")
        return Session("ROLLBACK", transaction="rollback")
    if isinstance(tree, exp.Set):
        return _set(tree)
    if isinstance(tree, exp.Command):
        return _command(tree)
    if not isinstance(tree, (exp.Select, exp.Union)):
        raise unsupported(f"{tree.key.upper()} (only reads are answered)")
    named = [t for t in tree.find_all(exp.Table) if t.name]
    ctes = {c.alias_or_name.lower() for c in tree.find_all(exp.CTE)}
    project = [t for t in named if _project_table(t, tables, ctes) is not None]
    if not project:
        unknown = [t for t in named if not _catalog_name(t) and t.name.lower() not in ctes]
        if unknown:
            raise _unknown_table(unknown[0], tables)
        return Catalog(tree)
    if len(named) > 1 or not isinstance(tree, exp.Select):
        raise unsupported(
            "reading a project table with joins, subqueries or set operations "
            "(one query reads one table; its columns already include the dimensions "
            "it reaches)"
        )
    shape = _project_table(project[0], tables, ctes)
    assert shape is not None
    return _semantic(tree, shape, project[0].alias)


def _catalog_name(table: exp.Table) -> bool:
    schema = table.db.lower()
    return schema in CATALOG_SCHEMAS or (not schema and table.name.lower().startswith("pg_"))


def _project_table(
    table: exp.Table, tables: Mapping[str, TableShape], ctes: Any
) -> Optional[TableShape]:
    if table.db.lower() not in ("", SCHEMA) or table.catalog or table.name.lower() in ctes:
        return None
    name = table.name if table.this.args.get("quoted") else table.name.lower()
    return tables.get(name)


def _unknown_table(table: exp.Table, tables: Mapping[str, TableShape]) -> Refusal:
    shown = ".".join(p for p in (table.db, table.name) if p)
    near = difflib.get_close_matches(table.name, list(tables), n=3, cutoff=0.6)
    hint = (
        f"did you mean {', '.join(near)}?" if near else f"the tables: {', '.join(sorted(tables))}"
    )
    return Refusal("42P01", f'relation "{shown}" does not exist', hint)


def _set(tree: exp.Set) -> Session:
    item = tree.expressions[0] if tree.expressions else None
    pair = None
    if isinstance(item, exp.SetItem) and isinstance(item.this, exp.EQ):
        name = item.this.this.sql() if item.this.this is not None else ""
        value = item.this.expression
        shown = (
            value.name
            if isinstance(value, (exp.Literal, exp.Column, exp.Identifier))
            else value.sql()
        )
        pair = (name.lower(), shown)
    return Session("SET", set_pair=pair)


def _command(tree: exp.Command) -> Session:
    verb = str(tree.this).upper()
    rest = tree.expression.name if isinstance(tree.expression, exp.Literal) else ""
    if verb == "SHOW":
        return Session("SHOW", show=rest.strip().strip(";").strip().lower())
    if verb in ("SAVEPOINT", "RELEASE"):
        return Session(verb)
    if verb in ("DISCARD", "RESET", "DEALLOCATE", "START"):
        tag = {"START": "START TRANSACTION"}.get(verb, verb)
        return Session(tag, transaction="begin" if verb == "START" else None)
    if verb in ("END",):
        return Session("COMMIT", transaction="commit")
    raise unsupported(f"{verb} (only reads are answered)")


# --- the semantic subset ---------------------------------------------------------------------


def _column_name(node: Node) -> Optional[str]:
    """A column reference as the client named it: `status`, `orders.status`, `"customers.region"`."""
    if not isinstance(node, exp.Column):
        return None
    identifier = node.this
    if not isinstance(identifier, exp.Identifier):
        return None
    return str(identifier.this if identifier.args.get("quoted") else identifier.this.lower())


class _Resolver:
    """Client column names of one project table, read under its name or, where FROM gives it
    one, its alias (which then is the only name, as in PostgreSQL)."""

    def __init__(self, shape: TableShape, alias: str = "") -> None:
        self.shape = shape
        self.alias = alias

    def names(self) -> List[str]:
        return list(self.shape.dimensions) + list(self.shape.measures)

    def unknown(self, name: str) -> Refusal:
        near = difflib.get_close_matches(name, self.names(), n=3, cutoff=0.6)
        hint = (
            f"did you mean {', '.join(near)}?"
            if near
            else f"the columns of {self.shape.name}: " + ", ".join(self.names())
        )
        return Refusal("42703", f'column "{name}" does not exist', hint)

    def column(self, node: Node) -> Optional[str]:
        name = _column_name(node)
        if name is None:
            return None
        table = node.table if isinstance(node, exp.Column) else ""
        if table and table.lower() != (self.alias or self.shape.name).lower():
            if self.alias and table.lower() == self.shape.name.lower():
                raise Refusal(
                    "42P01",
                    f'invalid reference to FROM-clause entry for table "{table}"',
                    f'Perhaps you meant to reference the table alias "{self.alias}".',
                )
            raise Refusal("42P01", f'missing FROM-clause entry for table "{table}"')
        if name not in self.shape.dimensions and name not in self.shape.measures:
            if name not in self.shape.synonyms:
                raise self.unknown(name)
            meant = self.shape.synonyms[name]
            if meant is None:
                raise Refusal(
                    "42702",
                    f'column reference "{name}" is ambiguous',
                    "it is a synonym of several columns: name the column itself",
                )
            return meant
        return name


def _grain(node: Node) -> Optional[Tuple[str, Node]]:
    if isinstance(node, exp.Cast) and node.to.this in _TIME_TYPES:
        # CAST(DATE_TRUNC(...) AS timestamp), as BI tools write a bucket: the bucket itself.
        return _grain(node.this)
    """DATE_TRUNC('unit', x): the unit and x."""
    if isinstance(node, (exp.TimestampTrunc, exp.DateTrunc)):
        unit = node.args.get("unit")
        return (unit.name.lower() if unit is not None else ""), node.this
    if (
        isinstance(node, exp.Anonymous)
        and node.name.lower() == "date_trunc"
        and len(node.expressions) == 2
    ):
        unit, target = node.expressions
        if isinstance(unit, exp.Literal) and unit.is_string:
            return unit.name.lower(), target
    return None


Key = Tuple[str, str]


def _integer_division(function: str) -> Callable[[Node, Node], Node]:
    return lambda a, b: exp.Anonymous(this=function, expressions=[a, b])


# How each engine divides integers dropping the remainder, rounding toward zero and failing on a
# zero divisor as PostgreSQL does, by dialect; None: the engine divides integers so itself.
_DIVISION = "duckdb"  # the local session's spelling, which a question is first placed with
_DIVISION_SPELLINGS: Dict[str, Optional[Callable[[Node, Node], Node]]] = {
    "duckdb": _integer_division("DIVIDE"),
    "postgres": None,
    "sqlserver": None,
    "databricks": _integer_division("DIV"),
    # Snowflake divides integers into an exact decimal. (A typed division is written as the
    # operator alone, where sqlglot would otherwise cast it to keep a remainder.)
    "snowflake": lambda a, b: exp.Anonymous(
        this="TRUNC", expressions=[exp.Div(this=a, expression=b, typed=True)]
    ),
}


def _semantic(tree: exp.Select, shape: TableShape, alias: str = "") -> Semantic:
    """A SELECT on one project table as compile_query's query, each step refusing what it cannot
    carry, in the order a reader of the statement meets it."""
    _refuse_row_reads(tree, shape)
    items = _Items(shape, alias)
    outputs = [_output(expression, items) for expression in tree.expressions]
    keys = [output.key for output in outputs]
    grouped = _grouped(tree, outputs, items)
    query: Dict[str, Any] = {"metrics": _metrics_of(keys, shape)}
    dimensions = _dimensions_of(grouped)
    if dimensions:
        query["dimensions"] = dimensions
    if items.grain is not None:
        query["grain"] = items.grain
    unconditioned = dict(query)
    _add_where(query, tree, shape, items.resolve)
    _add_having(query, tree, shape, items, grouped)
    _add_order(query, tree, outputs, items)
    _add_limit(query, tree)
    spellings: Dict[str, Dict[str, Any]] = {}
    if any(
        tree.args.get(clause) and tree.args[clause].find(exp.Div) for clause in ("where", "having")
    ):
        # The same question with its integer divisions spelled for each other engine.
        for dialect in _DIVISION_SPELLINGS:
            spelled = dict(unconditioned)
            _add_where(spelled, tree, shape, items.resolve, dialect)
            _add_having(spelled, tree, shape, items, grouped, dialect)
            for member in ("order_by", "limit"):
                if member in query:
                    spelled[member] = query[member]
            if spelled != query:
                spellings[dialect] = spelled
    return Semantic(shape.name, query, outputs, shape.measure_types, spellings)


def _refuse_row_reads(tree: exp.Select, shape: TableShape) -> None:
    """Refuses the clauses and the select list (`*`) that read rows rather than aggregates."""
    for part, what in (
        ("joins", "JOIN"),
        ("offset", "OFFSET"),
        ("windows", "WINDOW"),
        ("with", "WITH"),
        ("distinct", "DISTINCT"),
    ):
        if tree.args.get(part):
            raise unsupported(what)
    if tree.find(exp.Window):
        raise unsupported("window functions")
    if any(
        isinstance(e, exp.Star) or (isinstance(e, exp.Column) and isinstance(e.this, exp.Star))
        for e in tree.expressions
    ):
        raise Refusal(
            "0A000",
            "SELECT * reads rows, and this endpoint answers governed aggregates",
            "name dimension columns and measures, e.g. SELECT status, MEASURE(revenue) FROM "
            f"{shape.name} GROUP BY 1",
        )


class _Items:
    """What a select item (or a grouped, ordered or HAVING expression) is, and its default name;
    the one DATE_TRUNC unit of the statement, as the items met so far give it."""

    def __init__(self, shape: TableShape, alias: str = "") -> None:
        self.shape = shape
        self.resolve = _Resolver(shape, alias)
        self.grain: Optional[str] = None

    def __call__(self, node: Node) -> Tuple[Key, str]:
        shape = self.shape
        name = self.resolve.column(node)
        if name is not None:
            if name in shape.measures:
                return ("metric", shape.measures[name]), name
            # Named as written: a synonym names its output column as PostgreSQL would.
            return ("dimension", shape.dimensions[name]), _column_name(node) or name
        truncated = _grain(node)
        if truncated is not None:
            return self._time_bucket(*truncated)
        if isinstance(node, exp.Anonymous) and node.name.lower() == "measure":
            return self._measure(node)
        if isinstance(node, exp.Sum):
            summed = self._sum(node)
            if summed is not None:
                return summed
        if isinstance(node, exp.AggFunc):
            raise Refusal(
                "0A000",
                f"{node.sql(dialect='postgres')}: aggregates over rows are not answered; "
                "measures are the project's governed metrics",
                "use MEASURE(m) with one of: " + ", ".join(shape.measures),
            )
        if isinstance(node, exp.Paren):
            return self(node.this)
        raise unsupported(f"the expression {node.sql(dialect='postgres')[:200]}")

    def _time_bucket(self, unit: str, target: Node) -> Tuple[Key, str]:
        shape = self.shape
        column = self.resolve.column(target)
        if unit not in tarvix.GRAINS:
            raise Refusal(
                "22023", f'DATE_TRUNC unit "{unit}" is not one of {", ".join(tarvix.GRAINS)}'
            )
        if column is None or column != shape.time_column:
            raise unsupported(
                f"DATE_TRUNC on anything but the time column of {shape.name} "
                f"({shape.time_column or 'it has none'})"
            )
        if self.grain is not None and self.grain != unit:
            raise unsupported("two different DATE_TRUNC units in one query")
        self.grain = unit
        return ("time_bucket", unit), "date_trunc"

    def _measure(self, node: Node) -> Tuple[Key, str]:
        shape = self.shape
        if len(node.expressions) != 1:
            raise Refusal("42883", "MEASURE takes one measure column")
        name = self.resolve.column(node.expressions[0])
        if name is None or name not in shape.measures:
            raise Refusal(
                "42803",
                "MEASURE takes a measure column of " + shape.name,
                "the measures: " + ", ".join(shape.measures),
            )
        return ("metric", shape.measures[name]), name

    def _sum(self, node: Node) -> Optional[Tuple[Key, str]]:
        """SUM(m) of an additive measure is the measure; None when SUM wraps no measure."""
        shape = self.shape
        name = self.resolve.column(node.this)
        if name is None or name not in shape.measures:
            return None
        if name not in shape.additive:
            raise Refusal(
                "0A000",
                f"SUM({name}) would add up a measure that does not add up",
                f"use MEASURE({name}), which computes it at the query's grouping",
            )
        return ("metric", shape.measures[name]), "sum"


def _output(expression: Node, items: _Items) -> Output:
    alias = expression.alias if isinstance(expression, exp.Alias) else None
    key, default = items(expression.unalias())
    return Output(alias or default, key)


def _grouped(tree: exp.Select, outputs: List[Output], items: _Items) -> List[Key]:
    """The GROUP BY terms, which must hold every selected dimension column and no measure."""
    group = tree.args.get("group")
    grouped = [
        _reference(node, tree, outputs, items) for node in (group.expressions if group else [])
    ]
    for key in grouped:
        if key[0] == "metric":
            raise Refusal(
                "42803", "grouping by a measure is not answered", "group by dimension columns"
            )
    selected_dimensions = [output.key for output in outputs if output.key[0] != "metric"]
    if selected_dimensions and group is None:
        raise Refusal(
            "0A000",
            "selecting dimension columns without GROUP BY reads rows, and this endpoint "
            "answers governed aggregates",
            "group by the dimension columns you select",
        )
    for key in selected_dimensions:
        if key not in grouped:
            raise Refusal("42803", "every selected dimension column must appear in GROUP BY")
    return grouped


def _dimensions_of(grouped: Sequence[Key]) -> List[str]:
    dimensions: List[str] = []
    for key in grouped:
        if key[0] == "dimension" and key[1] not in dimensions:
            dimensions.append(key[1])
    return dimensions


def _metrics_of(keys: Sequence[Key], shape: TableShape) -> List[str]:
    """The measures selected, each once; a query without one is refused."""
    metrics: List[str] = []
    for key in keys:
        if key[0] == "metric" and key[1] not in metrics:
            metrics.append(key[1])
    if not metrics:
        raise Refusal(
            "0A000",
            "a query answers at least one measure",
            "add MEASURE(m) with one of: " + ", ".join(shape.measures)
            if shape.measures
            else f"{shape.name} declares no measures",
        )
    return metrics


def _add_where(
    query: Dict[str, Any],
    tree: exp.Select,
    shape: TableShape,
    resolve: _Resolver,
    division: str = _DIVISION,
) -> None:
    where = tree.args.get("where")
    if where is None:
        return
    filters, time_range = _conditions(where.this, shape, resolve, division)
    if filters:
        query["filters"] = filters
    if time_range:
        query["time_range"] = time_range


def _add_having(
    query: Dict[str, Any],
    tree: exp.Select,
    shape: TableShape,
    items: _Items,
    grouped: Sequence[Key],
    division: str = _DIVISION,
) -> None:
    having = tree.args.get("having")
    if having is None:
        return
    conditions, on_groups = _having(having.this, shape, items.resolve, items, grouped, division)
    if conditions:
        query["having"] = conditions
    if on_groups:
        query["filters"] = query.get("filters", []) + on_groups


def _add_order(
    query: Dict[str, Any], tree: exp.Select, outputs: List[Output], items: _Items
) -> None:
    order = tree.args.get("order")
    if order is None:
        return
    # PostgreSQL puts NULLs last ascending and first descending unless told: the parser sets
    # nulls_first by those rules, and each key says it, as engines differ in their defaults.
    query["order_by"] = [
        {
            "field": _order_field(_reference(o.this, tree, outputs, items)),
            **({"desc": True} if o.args.get("desc") else {}),
            "nulls": "first" if o.args.get("nulls_first") else "last",
        }
        for o in order.expressions
    ]


def _add_limit(query: Dict[str, Any], tree: exp.Select) -> None:
    """LIMIT n as the query's limit; LIMIT NULL (or ALL) as none."""
    limit = tree.args.get("limit")
    if limit is None:
        return
    value = limit.expression
    if isinstance(value, exp.Literal) and not value.is_string and value.name.isdigit():
        query["limit"] = int(value.name)
    elif not isinstance(value, exp.Null):
        raise unsupported("LIMIT other than a whole number")


# An ORDER BY on the time bucket, until the bucket's output name is known (answers.py names it).
GRAIN_FIELD = "__grain__:"


def _order_field(key: Tuple[str, str]) -> str:
    # compile_query orders by output column: the metric's or dimension's name, or the bucket's.
    return key[1] if key[0] != "time_bucket" else GRAIN_FIELD + key[1]


def _reference(node: Node, tree: exp.Select, outputs: List[Output], item: Any) -> Tuple[str, str]:
    """A GROUP BY or ORDER BY term: an ordinal, an output alias, or an expression."""
    if isinstance(node, exp.Literal) and not node.is_string and node.name.isdigit():
        index = int(node.name)
        if not 1 <= index <= len(outputs):
            raise Refusal("42P10", f"position {index} is not in select list")
        return outputs[index - 1].key
    if isinstance(node, exp.Column) and not node.table:
        name = _column_name(node)
        aliased = [o for o in outputs if o.name == name and (o.name != o.key[1])]
        if aliased:
            return aliased[0].key
    key: Tuple[str, str] = item(node)[0]
    return key


_RANGE = {exp.GTE: "start", exp.LT: "end"}


def _conjuncts(node: Node) -> List[Node]:
    """`a AND (b AND c)` as [a, b, c], in the order written."""
    conjuncts: List[Node] = []
    stack = [node]
    while stack:
        part = stack.pop()
        if isinstance(part, exp.And):
            stack.extend([part.expression, part.this])
        elif isinstance(part, exp.Paren) and isinstance(part.this, exp.And):
            stack.append(part.this)
        else:
            conjuncts.append(part)
    return conjuncts


def _having(
    node: Node,
    shape: TableShape,
    resolve: _Resolver,
    item: Any,
    grouped: Sequence[Tuple[str, str]],
    division: str = _DIVISION,
) -> Tuple[List[str], List[str]]:
    """HAVING as compile_query's `having` (conditions over metrics, each measure written as its
    metric's name) and, for a condition on grouped dimension columns alone, its filters: keeping
    the groups whose key passes is keeping the rows whose key passes."""
    conditions: List[str] = []
    filters: List[str] = []
    for part in _conjuncts(node):
        if part.find(exp.Subquery, exp.Select, exp.Window):
            raise unsupported("subqueries and window functions in HAVING")
        renamed, on_measures = _having_condition(part, item, grouped, division)
        if on_measures:
            conditions.append(str(renamed.sql(dialect="postgres")))
        else:
            filters.append(_filter_text(part, shape, resolve, division))
    return conditions, filters


# Catalog types whose values PostgreSQL divides without a remainder.
_INTEGER_TYPES = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT"})
_TEXT_TYPES = frozenset({"VARCHAR", "TEXT"})
_COMPARISONS = {exp.EQ: "=", exp.NEQ: "<>", exp.GT: ">", exp.GTE: ">=", exp.LT: "<", exp.LTE: "<="}


def _kind(node: Node, leaf: Callable[[Node], Optional[str]]) -> Optional[str]:
    """What PostgreSQL types an expression as, as far as arithmetic and comparison need:
    "integer", "text" (a column of text), or None (anything else, or not known)."""
    if isinstance(node, (exp.Paren, exp.Neg)):
        return _kind(node.this, leaf)
    if isinstance(node, exp.Literal):
        if node.is_string:
            return None  # an untyped literal: PostgreSQL reads it as the other side's type
        return "integer" if node.name.isdigit() else None
    if isinstance(node, (exp.Add, exp.Sub, exp.Mul, exp.Mod, exp.Div)):
        both = _kind(node.this, leaf), _kind(node.expression, leaf)
        return "integer" if both == ("integer", "integer") else None
    if isinstance(node, exp.IntDiv):
        return "integer"
    if isinstance(node, exp.Cast):
        target = node.to.sql(dialect="duckdb").upper()
        return "integer" if target in _INTEGER_TYPES or target == "INT" else None
    if isinstance(node, exp.Count):
        return "integer"
    return leaf(node)


def _catalog_kind(type_name: Optional[str]) -> Optional[str]:
    name = (type_name or "").upper()
    if name in _INTEGER_TYPES:
        return "integer"
    return "text" if name in _TEXT_TYPES else None


def _as_postgres(
    part: Node, leaf: Callable[[Node], Optional[str]], division: str = _DIVISION
) -> Node:
    """A condition made to mean what it means in PostgreSQL on an engine that reads it
    otherwise: a division of two integers drops the remainder (written as the engine of
    `division`, a dialect's name, spells it), and comparing a text column with a number is
    PostgreSQL's error rather than the engine's conversion."""
    for comparison in part.find_all(*_COMPARISONS):
        operator = _COMPARISONS[type(comparison)]
        sides = (comparison.this, comparison.expression)
        for column, other in (sides, sides[::-1]):
            is_number = isinstance(other, exp.Literal) and not other.is_string
            if is_number and _kind(column, leaf) == "text":
                number = "integer" if _kind(other, leaf) == "integer" else "numeric"
                raise Refusal(
                    "42883",
                    f"operator does not exist: text {operator} {number}",
                    "No operator matches the given name and argument types. "
                    "You might need to add explicit type casts.",
                )

    spell = _DIVISION_SPELLINGS[division]
    if spell is None:
        return part

    def rewrite(node: Node) -> Node:
        if isinstance(node, exp.Div) and _kind(node, leaf) == "integer":
            assert spell is not None
            return spell(node.this, node.expression)
        return node

    return part.copy().transform(rewrite)


def _having_condition(
    part: Node, item: Any, grouped: Sequence[Key], division: str = _DIVISION
) -> Tuple[Node, bool]:
    """One HAVING condition with each measure written as its metric's name, and whether it is on
    measures (else on grouped dimension columns alone)."""
    seen = {"metric": 0, "dimension": 0}
    shape: TableShape = item.shape

    def leaf(node: Node) -> Optional[str]:
        is_measure = isinstance(node, exp.Anonymous) and node.name.lower() == "measure"
        if not isinstance(node, (exp.Column, exp.Sum)) and not is_measure:
            return None
        key, _ = item(node)
        if key[0] == "metric":
            return _catalog_kind(shape.measure_types.get(key[1]))
        return _catalog_kind(shape.dimension_types.get(item.resolve.column(node) or ""))

    part = _as_postgres(part, leaf, division)

    def rename(inner: Node) -> Node:
        if not isinstance(inner, (exp.Column, exp.Func)):
            return inner
        if (
            isinstance(inner, exp.Func)
            and not isinstance(inner, exp.AggFunc)
            and _grain(inner) is None
            and not (isinstance(inner, exp.Anonymous) and inner.name.lower() == "measure")
        ):
            return inner  # a scalar function over what it holds: its arguments are visited
        key = item(inner)[0]
        if key[0] == "metric":
            seen["metric"] += 1
            table, _, metric = key[1].rpartition(".")
            return exp.column(metric, table=table or None)
        if key not in grouped:
            shown = _column_name(inner) or inner.sql(dialect="postgres")
            raise Refusal(
                "42803",
                f'column "{shown}" must appear in the GROUP BY clause to be used in HAVING',
            )
        if key[0] != "dimension":
            raise unsupported(
                "HAVING on the time bucket (give the range in WHERE on the time column)"
            )
        seen["dimension"] += 1
        return inner

    renamed = part.copy().transform(rename)
    if seen["metric"] and seen["dimension"]:
        raise unsupported(
            "a HAVING condition on both measures and dimension columns "
            "(write each as a condition of its own)"
        )
    return renamed, bool(seen["metric"])


_TIME_TYPES = frozenset(
    {exp.DataType.Type.TIMESTAMP, exp.DataType.Type.TIMESTAMPTZ, exp.DataType.Type.DATE}
)


def _constant_times(part: Node) -> Node:
    """TO_TIMESTAMP(text, format) and TO_DATE(text, format) of constants as the timestamp or
    date literal they read to (the engines spell those functions differently); a text the
    format does not read is PostgreSQL's error 22007."""

    def read(node: Node) -> Node:
        if not isinstance(node, (exp.StrToTime, exp.StrToDate)):
            return node
        text, form = node.this, node.args.get("format")
        if not (isinstance(text, exp.Literal) and text.is_string):
            return node
        if not (isinstance(form, exp.Literal) and form.is_string):
            return node
        try:
            moment = datetime.datetime.strptime(text.name, form.name)
        except ValueError:
            raise Refusal(
                "22007", f'invalid value "{text.name}" for the format of {node.sql("postgres")}'
            ) from None
        if isinstance(node, exp.StrToDate):
            return exp.cast(exp.Literal.string(moment.date().isoformat()), "date")
        return exp.cast(exp.Literal.string(moment.isoformat(sep=" ")), "timestamp")

    return part.transform(read) if part.find(exp.StrToTime, exp.StrToDate) else part


def _conditions(
    node: Node, shape: TableShape, resolve: _Resolver, division: str = _DIVISION
) -> Tuple[List[str], Dict[str, str]]:
    """WHERE as compile_query's filters, a range on the time column as its time_range."""
    conjuncts = _conjuncts(node)
    filters: List[str] = []
    time_range: Dict[str, str] = {}
    for part in map(_constant_times, conjuncts):
        bound = _time_bound(part, shape, resolve)
        if bound is not None and bound[0] not in time_range:
            time_range[bound[0]] = bound[1]
            continue
        filters.append(_filter_text(part, shape, resolve, division))
    return filters, time_range


def _time_bound(part: Node, shape: TableShape, resolve: _Resolver) -> Optional[Tuple[str, str]]:
    side = _RANGE.get(type(part))
    if side is None or shape.time_column is None:
        return None
    if resolve.column(part.this) != shape.time_column:
        return None
    value = part.expression
    if isinstance(value, exp.Cast) and isinstance(value.this, exp.Literal):
        value = value.this
    if isinstance(value, exp.Literal) and value.is_string:
        return side, value.name
    return None


def _filter_text(
    part: Node, shape: TableShape, resolve: _Resolver, division: str = _DIVISION
) -> str:
    """A condition as compile_query's filter: its columns written as the dimensions they are."""
    if part.find(exp.AggFunc, exp.Subquery, exp.Select):
        raise unsupported("aggregates and subqueries in WHERE")

    def leaf(node: Node) -> Optional[str]:
        name = resolve.column(node) if isinstance(node, exp.Column) else None
        return None if name is None else _catalog_kind(shape.dimension_types.get(name))

    part = _as_postgres(part, leaf, division)

    def rename(node: Node) -> Node:
        if isinstance(node, exp.Column):
            name = resolve.column(node)
            if name is None:
                return node
            if name in shape.measures:
                raise Refusal(
                    "42803", f'measure "{name}" in WHERE', "WHERE filters dimension columns"
                )
            table, _, column = shape.dimensions[name].rpartition(".")
            return exp.column(column, table=table or None)
        return node

    return str(part.copy().transform(rename).sql(dialect="postgres"))
