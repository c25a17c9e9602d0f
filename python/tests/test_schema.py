"""model_json_schema(): its shapes, and that a real draft-07 validator agrees with the loader."""

import copy
import json
import re
from pathlib import Path

import pytest
from jsonschema import Draft7Validator

import tarvix

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def validator():
    schema = tarvix.model_json_schema()
    Draft7Validator.check_schema(schema)
    return Draft7Validator(schema)


def test_shapes():
    schema = tarvix.model_json_schema()
    definitions = schema["definitions"]
    assert schema["$schema"] == "http://json-schema.org/draft-07/schema#"
    assert schema["title"] == "Model"
    assert json.dumps(schema) == json.dumps(schema, sort_keys=True)
    assert schema["required"] == ["source", "table", "version"]
    assert list(definitions) == [
        "Cardinality",
        "Classification",
        "Column",
        "Deprecation",
        "JoinColumns",
        "Metric",
        "Relationship",
        "Source",
        "SourceFormat",
        "Status",
        "Table",
        "TimeGrain",
        "View",
    ]
    assert definitions["Table"]["properties"]["status"] == {
        "allOf": [{"$ref": "#/definitions/Status"}],
        "default": "experimental",
    }
    assert definitions["Table"]["properties"]["deprecation"] == {
        "anyOf": [{"$ref": "#/definitions/Deprecation"}, {"type": "null"}],
        "default": None,
        "description": "Required when status is `deprecated`.",
    }
    version = schema["properties"]["version"]
    assert version == {
        "description": "Model file format version.",
        "format": "uint32",
        "minimum": 0.0,
        "type": "integer",
    }
    assert type(version["minimum"]) is float
    assert definitions["TimeGrain"] == {
        "enum": ["hour", "day", "week", "month", "quarter", "year"],
        "type": "string",
    }


def test_each_call_returns_an_equal_independent_dict():
    first = tarvix.model_json_schema()
    pristine = copy.deepcopy(first)
    first["definitions"].clear()
    first["required"].append("x")
    assert tarvix.model_json_schema() == pristine


def core_schema_yaml_loader():
    """PyYAML reads YAML 1.1, where `on` and `yes` are booleans; model files follow the 1.2 core
    schema, so only true/false resolve to booleans and dates stay text."""
    yaml = pytest.importorskip("yaml")

    class Loader(yaml.SafeLoader):
        pass

    dropped = ("tag:yaml.org,2002:bool", "tag:yaml.org,2002:timestamp")
    Loader.yaml_implicit_resolvers = {
        first: [(tag, rx) for tag, rx in resolvers if tag not in dropped]
        for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
    }
    Loader.add_implicit_resolver(
        "tag:yaml.org,2002:bool",
        re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"),
        list("tTfF"),
    )
    return lambda text: yaml.load(text, Loader=Loader)


def example_model_files():
    return sorted(path for path in EXAMPLES.glob("*/models/**/*.yml"))


@pytest.mark.parametrize("path", example_model_files(), ids=lambda p: str(p.relative_to(EXAMPLES)))
def test_every_example_model_file_validates(validator, path):
    load = core_schema_yaml_loader()
    document = load(path.read_text(encoding="utf-8"))
    assert [error.message for error in validator.iter_errors(document)] == []


def test_bundle_models_validate_in_full_form(validator):
    # Every key written, absent values as null: the schema must accept the JSON form too.
    for manifest in sorted(EXAMPLES.glob("*/semantic.yml")):
        for name, model in tarvix.compile_bundle(str(manifest.parent))["tables"].items():
            assert [error.message for error in validator.iter_errors(model)] == [], name


MINIMAL = {
    "version": 1,
    "source": {"format": "parquet", "location": "t.parquet"},
    "table": {"name": "t"},
}


DROP = object()


def edited(**changes):
    """MINIMAL with `a__b=value` setting document["a"]["b"]; DROP deletes the key."""
    document = copy.deepcopy(MINIMAL)
    for dotted, value in changes.items():
        *parents, last = dotted.split("__")
        target = document
        for key in parents:
            target = target[key]
        if value is DROP:
            del target[last]
        else:
            target[last] = value
    return document


RELATIONSHIP = {"to": "t", "type": "one_to_one", "on": "id"}


@pytest.mark.parametrize(
    "document, loader_message",
    [
        # unknown keys
        (edited(colums=[]), "unknown field `colums`, expected one of `version`, `source`, `table`"),
        (edited(table__Name="x"), "table: unknown field `Name`"),
        (
            edited(
                relationships=[
                    {
                        "to": "t",
                        "type": "one_to_one",
                        "columns": {"local": "a", "remote": "b", "x": 1},
                    }
                ]
            ),
            "unknown field `x`, expected `local` or `remote`",
        ),
        # enumeration spellings are exact
        (
            edited(relationships=[dict(RELATIONSHIP, type="one-to-many")]),
            "unknown variant `one-to-many`",
        ),
        (edited(table__status="Deprecated"), "table.status: unknown variant `Deprecated`"),
        (edited(source__format="Parquet"), "source.format: unknown variant `Parquet`"),
        (
            edited(columns=[{"name": "c", "type": "string", "classification": "PII"}]),
            "unknown variant `PII`",
        ),
        (
            edited(metrics=[{"name": "m", "expr": "1", "valid_grains": ["monthly"]}]),
            "unknown variant `monthly`",
        ),
        # required keys
        (edited(version=DROP), "missing field `version`"),
        (edited(table__name=DROP), "table: missing field `name`"),
        (edited(columns=[{"name": "c"}]), "columns[0]: missing field `type`"),
        (edited(metrics=[{"name": "m"}]), "metrics[0]: missing field `expr`"),
        (edited(views=[{"name": "v"}]), "views[0]: missing field `sql`"),
        (
            edited(table__deprecation={"replaced_by": "u"}),
            "table.deprecation: missing field `note`",
        ),
        (edited(relationships=[{"to": "t", "on": "id"}]), "relationships[0]: missing field `type`"),
        # a null list is not an empty list, and a flag is a boolean
        (edited(columns=None), "columns: invalid type: unit value, expected a sequence"),
        (edited(version=-1), "version: invalid"),
        (
            edited(columns=[{"name": "c", "type": "string", "primary_key": "yes"}]),
            "expected a boolean",
        ),
    ],
)
def test_validator_and_loader_reject_alike(make_project, validator, document, loader_message):
    assert list(validator.iter_errors(document)), "the schema accepted it"
    root = make_project(
        {
            "semantic.yml": "tarvix: 1\nproject:\n  name: p\nmodels: [m.yml]\n",
            "m.yml": json.dumps(document),
        }
    )
    with pytest.raises(ValueError) as raised:
        tarvix.validate(root)
    message = str(raised.value)
    assert message.startswith(f"failed to parse {root}/m.yml: ")
    assert loader_message in message


@pytest.mark.parametrize(
    "document",
    [
        MINIMAL,
        edited(
            table__deprecation=None, table__status="deprecated", context=None, columns=[], views=[]
        ),
        edited(
            relationships=[{"to": "t", "type": "many_to_many", "columns": None, "on": None}],
            columns=[
                {
                    "name": "id",
                    "type": "int64",
                    "deprecated": None,
                    "description": None,
                    "synonyms": [],
                }
            ],
            metrics=[
                {"name": "m", "expr": "1", "valid_grains": ["hour", "year"], "time_dimension": None}
            ],
        ),
        edited(version=0, source__format="duckdb", source__location=None, source__connection="c"),
    ],
)
def test_validator_and_loader_accept_alike(make_project, validator, document):
    assert [error.message for error in validator.iter_errors(document)] == []
    root = make_project(
        {
            "semantic.yml": "tarvix: 1\nproject:\n  name: p\nmodels: [m.yml]\n",
            "m.yml": json.dumps(document),
        }
    )
    assert isinstance(tarvix.validate(root), list)
