"""The module frame: names, signatures, docstrings, argument binding and conversion."""

import inspect
import pathlib
import threading

import pytest

import tarvix

FUNCTIONS = [
    "validate",
    "lint",
    "compile_bundle",
    "generate_sql",
    "model_json_schema",
    "context_markdown",
]

MINIMAL = {
    "semantic.yml": "tarvix: 1\nproject:\n  name: p\nmodels: []\n",
}


def test_all_lists_the_six_functions_in_registration_order():
    assert tarvix.__all__ == FUNCTIONS
    for name in FUNCTIONS:
        function = getattr(tarvix, name)
        assert function.__name__ == name
        assert function.__module__ == "tarvix"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        (
            "validate",
            "(path)",
            "Validate a project. Returns a list of {file, message} dicts; empty = valid.",
        ),
        ("lint", "(path)", "Lint a project. Returns a list of {file, message} warning dicts."),
        (
            "compile_bundle",
            "(path)",
            "Compile a project into a context bundle, returned as a dict.",
        ),
        ("model_json_schema", "()", "JSON Schema for model files, as a dict."),
        ("context_markdown", "(path)", "Render the project as agent-ready markdown."),
        (
            "generate_sql",
            "(path, query, dialect='duckdb')",
            "Generate SQL for a semantic query.\n\n"
            '`query` is a dict: {"metrics": [...], "dimensions": [...], "filters":\n'
            '[...], "grain": "day", "limit": 100}. Raises ValueError whose message is\n'
            "a JSON object with a `code` field agents can branch on.",
        ),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    function = getattr(tarvix, name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: tarvix.validate(), "validate() missing 1 required positional argument: 'path'"),
        (
            lambda p: tarvix.validate(p, p),
            "validate() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda p: tarvix.validate(p, extra=1),
            "validate() got an unexpected keyword argument 'extra'",
        ),
        (
            lambda p: tarvix.validate(p, path=p),
            "validate() got multiple values for argument 'path'",
        ),
        (lambda p: tarvix.lint(), "lint() missing 1 required positional argument: 'path'"),
        (
            lambda p: tarvix.generate_sql(),
            "generate_sql() missing 2 required positional arguments: 'path' and 'query'",
        ),
        (
            lambda p: tarvix.generate_sql(p, {}, "duckdb", 4),
            "generate_sql() takes from 2 to 3 positional arguments but 4 were given",
        ),
        (
            lambda p: tarvix.generate_sql(p, {}, query={}),
            "generate_sql() got multiple values for argument 'query'",
        ),
        (
            lambda p: tarvix.generate_sql(query={}),
            "generate_sql() missing 1 required positional argument: 'path'",
        ),
        (
            lambda p: tarvix.generate_sql(p, {}, None),
            "argument 'dialect': 'NoneType' object cannot be converted to 'str'",
        ),
        (
            lambda p: tarvix.validate(pathlib.Path(p)),
            "argument 'path': 'PosixPath' object cannot be converted to 'str'",
        ),
        (
            lambda p: tarvix.context_markdown(p.encode()),
            "argument 'path': 'bytes' object cannot be converted to 'str'",
        ),
        (
            lambda p: tarvix.compile_bundle(None),
            "argument 'path': 'NoneType' object cannot be converted to 'str'",
        ),
    ],
)
def test_binding_and_conversion_errors(make_project, call, message):
    path = make_project(MINIMAL)
    with pytest.raises(TypeError) as info:
        call(path)
    assert str(info.value) == message


def test_unexpected_keyword_is_reported_before_missing_arguments():
    with pytest.raises(
        TypeError, match=r"^validate\(\) got an unexpected keyword argument 'nope'$"
    ):
        tarvix.validate(nope=1)


def test_model_json_schema_takes_no_arguments():
    with pytest.raises(TypeError):
        tarvix.model_json_schema(1)
    with pytest.raises(TypeError):
        tarvix.model_json_schema(path="x")


def test_keyword_and_positional_path_agree(make_project):
    path = make_project(MINIMAL)
    assert tarvix.validate(path=path) == tarvix.validate(path) == []


def test_str_subclass_is_accepted(make_project):
    class Text(str):
        pass

    assert tarvix.lint(Text(make_project(MINIMAL))) == []


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        tarvix.validate("proj\udcff")


def test_path_with_nul_is_not_cut(make_project):
    path = make_project(MINIMAL)
    with pytest.raises(ValueError) as info:
        tarvix.validate(path + "\0/ignored")
    assert str(info.value) == f"manifest not found at {path}\0/ignored"


def test_concurrent_calls_from_threads(shop):
    results = []

    def work():
        results.append(tarvix.validate(shop))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [[]] * 8


def test_internal_error_is_a_base_exception_outside_all():
    error = tarvix.InternalError
    assert issubclass(error, BaseException) and not issubclass(error, Exception)
    assert error.__module__ == "tarvix" and error.__name__ == "InternalError"
    assert "InternalError" not in tarvix.__all__


def test_reimport_in_the_same_interpreter_returns_the_same_module():
    import importlib
    import sys

    module = sys.modules.pop("tarvix")
    internal_error = module.InternalError
    try:
        again = importlib.import_module("tarvix")
        assert again is module
        assert again.InternalError is internal_error
    finally:
        sys.modules["tarvix"] = module


def test_sub_interpreter_import_is_refused(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter runner in this build")
    out = tmp_path / "result.txt"
    code = (
        "try:\n"
        "    import tarvix\n"
        "    result = 'imported'\n"
        "except ImportError as e:\n"
        "    result = 'ImportError: ' + str(e)\n"
        f"open({str(out)!r}, 'w').write(result)\n"
    )
    testcapi.run_in_subinterp(code)
    assert out.read_text() == "ImportError: tarvix does not support sub-interpreters"
