# Types of the `tarvix` extension module; the module's docstrings describe each function.
from typing import Any, Literal, Mapping, Optional, Sequence, TypedDict, final

__all__ = [
    "validate",
    "lint",
    "compile_bundle",
    "generate_sql",
    "model_json_schema",
    "context_markdown",
]

class _Issue(TypedDict):
    file: str
    message: str

# The root of every exception type the module defines (InternalError included): each other
# one also derives from the built-in exception it names below.
class Error(BaseException): ...

# Raised for a broken internal invariant; derives from BaseException (through Error) so that
# `except Exception` does not swallow it.
class InternalError(Error): ...

# A query that cannot be answered; str() is the compact JSON of the error (or "bad query: ...").
class QueryError(ValueError, Error):
    code: str
    error: dict[str, Any]
    message: str

# compile_query's (and Project.place_query's) answer to query text that is not strict JSON:
# code "bad_query"; str() and `message` are the reader's text ("expected value at line 1 ...").
# generate_sql raises a plain RuntimeError with the same text.
class JsonSyntaxError(QueryError, RuntimeError): ...

# A project that does not load; str() and `message` are the load error's text.
class LoadError(ValueError, Error):
    message: str

# A project that loads but fails validation; str() is "project has validation errors: ...".
class ValidationError(ValueError, Error):
    issues: list[_Issue]

# A dialect name the module does not know; str() is "unknown dialect `NAME`".
class UnknownDialectError(ValueError, Error):
    name: str
    dialects: list[str]  # every accepted name, sorted

# A statement whose tables do not live in one place it can run in; str() says why.
class PlacementError(ValueError, Error):
    message: str

# Every accepted dialect name (lower case) -> the name results use.
DIALECTS: dict[str, str]

# Every dialect, in a stable order, as {"name": the name results use, "names": every name it is
# accepted by, "display_name": the engine as messages name it ("SQL Server"), "help_alias": another
# accepted name help texts show beside "name" (or ""), "connection_kind": the manifest's connection
# kind whose engine speaks it, "default": whether a call that names none gets it}.
DIALECT_TABLE: tuple[dict[str, Any], ...]
# The time grains, finest first (generate_sql takes `hour` up; compile_query every one).
GRAINS: tuple[str, ...]
# The date parts compile_query takes as `column:part` dimensions.
DATE_PARTS: tuple[str, ...]
__version__: str
# Every code a QueryError may carry.
QUERY_ERROR_CODES: tuple[str, ...]
# Every source format; those that name files; the manifest's connection kinds.
SOURCE_FORMATS: tuple[str, ...]
FILE_FORMATS: tuple[str, ...]
CONNECTION_KINDS: tuple[str, ...]

class _OutputColumn(TypedDict):
    name: str
    kind: Literal["time_bucket", "dimension", "metric", "count"]
    table: str
    column: Optional[str]
    metric: Optional[str]
    grain: Optional[str]
    date_part: Optional[str]  # a dimension `column:day_of_week` ...
    type: Optional[str]
    path: Optional[str]  # the road to `table` ("" for the metric's own table)
    role: Optional[str]  # the name the table is read under

class _FilterRoad(TypedDict):
    filter: str
    table: str
    path: str
    role: str
    exists: bool

class _TableRead(TypedDict):
    name: str
    format: str
    location: Optional[str]
    schema: Optional[str]
    relation: Optional[str]
    connection: Optional[str]
    sql: str  # the table as the statement's FROM writes it

class _Compiled(TypedDict):
    sql: str
    dialect: str
    columns: list[_OutputColumn]
    tables: list[_TableRead]
    filter_roads: list[_FilterRoad]

class _Dimension(TypedDict):
    name: str  # table.column
    table: str
    column: str
    type: str
    description: Optional[str]
    synonyms: list[str]
    time: bool
    road: Optional[str]  # the road `name` takes; None for the metric's own table
    roads: list[str]  # the column along every road listed, as a query names it
    ambiguous: bool  # two equally short roads: a bare name is refused

def validate(path: str) -> list[_Issue]: ...
def lint(path: str) -> list[_Issue]: ...
def compile_bundle(path: str) -> dict[str, Any]: ...
def generate_sql(path: str, query: Mapping[str, object], dialect: str = "duckdb") -> str: ...
def model_json_schema() -> dict[str, Any]: ...
def query_json_schema() -> dict[str, Any]: ...
def context_markdown(path: str) -> str: ...

class _Metric(TypedDict):
    name: str
    table: str
    description: Optional[str]
    grains: list[str]  # the grains a query of the metric may ask for
    filters: list[str]
    deprecated: Optional[str]  # the deprecation note

class _Placed(TypedDict):
    compiled: _Compiled  # in the place's dialect
    connection: Optional[str]  # None for the local DuckDB session
    dialect: str
    engine: str  # the connection's kind, or "duckdb"
    # what the local session runs: files named from the project's directory (None elsewhere)
    local_sql: Optional[str]
    places: dict[str, Literal["local_file", "connection", "remote_file", "unplaced"]]
    settings: Optional[dict[str, Any]]  # the connection as the manifest declares it

def metrics(path: str) -> list[_Metric]: ...

class _Definition(TypedDict):
    name: str
    description: Optional[str]
    definition: dict[str, Any]
    file: str
    line: int
    column: int
    broken: Optional[str]

def definitions(path: str) -> list[_Definition]: ...
def definitions_json_schema() -> dict[str, Any]: ...
def sql_literal(text: str, dialect: str) -> str: ...
def dialect_name(name: str) -> str: ...
def takes_grain(type: str) -> bool: ...

class _Changes(TypedDict):
    manifest: bool
    added: list[str]
    changed: list[str]
    removed: list[str]

# A project loaded once and kept in memory; its methods answer as the functions of the same
# name do for the files as they were at the last load or refresh().
@final
class Project:
    def __new__(cls, path: str) -> Project: ...
    @property
    def path(self) -> str: ...
    def validate(self) -> list[_Issue]: ...
    def lint(self) -> list[_Issue]: ...
    def compile_bundle(self) -> dict[str, Any]: ...
    def context_markdown(self) -> str: ...
    def generate_sql(self, query: Mapping[str, object], dialect: str = "duckdb") -> str: ...
    def compile_query(self, query: Mapping[str, object], dialect: str = "duckdb") -> _Compiled: ...
    def compile_query_json(self, query: Mapping[str, object], dialect: str = "duckdb") -> bytes: ...
    def check(
        self,
        overrides: Mapping[str, str | bytes] | None = None,
        data: dict[str, Sequence[tuple[str, str]] | str] | None = None,
    ) -> list[_Finding]: ...
    def compile_values(
        self, dimension: str, dialect: str = "duckdb", limit: int = 100, like: Optional[str] = None
    ) -> _Compiled: ...
    def dimensions(self, metrics: Sequence[str]) -> list[_Dimension]: ...
    def table_markdown(self, table: str) -> str: ...
    def metrics(self) -> list[_Metric]: ...
    def definitions(self) -> list[_Definition]: ...
    def reached_tables(self, metrics: Sequence[str]) -> list[str]: ...
    def describe_table(self, table: str, dialect: str, local: bool = False) -> str: ...
    def place_query(
        self, query: Mapping[str, object], connection: Optional[str] = None, local: bool = False
    ) -> _Placed: ...
    def place_values(
        self,
        dimension: str,
        limit: int = 100,
        like: Optional[str] = None,
        connection: Optional[str] = None,
        local: bool = False,
    ) -> _Placed: ...
    def refresh(self) -> _Changes: ...

class _Finding(TypedDict):
    file: str
    line: int
    column: int
    end_line: int
    end_column: int
    rule: str
    severity: str
    message: str

# Every rule a check applies -> what it is about.
CHECK_RULES: dict[str, str]
# The rules that stand for a file that does not read.
CHECK_LOAD_RULES: tuple[str, ...]

def check(
    path: str,
    overrides: Mapping[str, str | bytes] | None = None,
    data: dict[str, Sequence[tuple[str, str]] | str] | None = None,
) -> list[_Finding]: ...
def compile_query(path: str, query: Mapping[str, object], dialect: str = "duckdb") -> _Compiled: ...

class _Span(TypedDict):
    line: int
    column: int
    end_line: int
    end_column: int

class _OutlineEntry(TypedDict):
    name: str
    description: Optional[str]
    at: _Span

class _OutlineColumn(_OutlineEntry):
    type: str

class _OutlineMetric(_OutlineEntry):
    expr: str

class _OutlineRelationship(TypedDict):
    to: str
    at: _Span

class _OutlineModel(TypedDict):
    file: str
    table: str
    description: Optional[str]
    at: _Span
    columns: list[_OutlineColumn]
    metrics: list[_OutlineMetric]
    relationships: list[_OutlineRelationship]

class _Outline(TypedDict):
    models: list[_OutlineModel]

def outline(path: str, overrides: Mapping[str, str | bytes] | None = None) -> _Outline: ...
def key_path_at(text: str, line: int, column: int) -> Optional[list[str | int]]: ...
def compile_values(
    path: str, dimension: str, dialect: str = "duckdb", limit: int = 100, like: Optional[str] = None
) -> _Compiled: ...
def dimensions(path: str, metrics: Sequence[str]) -> list[_Dimension]: ...
def table_markdown(path: str, table: str) -> str: ...
