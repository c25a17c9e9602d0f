# Types of the `tarvix` extension module; the module's docstrings describe each function.
from typing import Any, Mapping, TypedDict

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

# Raised for a broken internal invariant; derives from BaseException so that
# `except Exception` does not swallow it.
InternalError: type[BaseException]

def validate(path: str) -> list[_Issue]: ...
def lint(path: str) -> list[_Issue]: ...
def compile_bundle(path: str) -> dict[str, Any]: ...
def generate_sql(path: str, query: Mapping[str, object], dialect: str = "duckdb") -> str: ...
def model_json_schema() -> dict[str, Any]: ...
def context_markdown(path: str) -> str: ...

class _Finding(TypedDict):
    file: str
    line: int
    column: int
    end_line: int
    end_column: int
    rule: str
    severity: str
    message: str

def check(path: str, overrides: Mapping[str, str | bytes] | None = None) -> list[_Finding]: ...
