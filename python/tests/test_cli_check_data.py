"""`tarvix check --data`: the declared columns compared with what each table holds, described by
DuckDB where the tables are local files or a --setup session stands in for a connection."""

import json
import os

import pytest
from cli_support import manifest, tarvix_run

duckdb = pytest.importorskip("duckdb")

MANIFEST = manifest("data", connections="  wh: {kind: postgres, dsn_env: TARVIX_TEST_UNSET_DSN}\n")

# Declares id, amount and created_at; the file holds id, amount (as text) and note.
EVENTS = """\
version: 1
source: {format: parquet, location: data/events.parquet}
table: {name: events}
columns:
  - {name: id, type: int64}
  - {name: amount, type: "decimal(12,2)"}
  - {name: created_at, type: timestamp}
metrics:
  - {name: total, expr: SUM(amount)}
"""

ACCOUNTS = """\
version: 1
source: {format: postgres, connection: wh, schema: crm, relation: accounts}
table: {name: accounts}
columns:
  - {name: account_id, type: int64}
"""


@pytest.fixture
def project(tmp_path):
    (tmp_path / "models").mkdir()
    (tmp_path / "data").mkdir()
    (tmp_path / "semantic.yml").write_text(MANIFEST)
    (tmp_path / "models" / "events.yml").write_text(EVENTS)
    (tmp_path / "models" / "accounts.yml").write_text(ACCOUNTS)
    with duckdb.connect() as con:
        con.execute(
            "COPY (SELECT 1::BIGINT AS id, '2.50' AS amount, 7 AS note) TO ? (FORMAT parquet)",
            [str(tmp_path / "data" / "events.parquet")],
        )
    return tmp_path


def data_findings(root, *args, cwd=None):
    result = tarvix_run("check", str(root), "--data", "--format", "json", *args, cwd=cwd)
    assert result.returncode in (0, 1), result.stderr
    return result.returncode, [
        (f["file"], f["line"], f["rule"])
        for f in json.loads(result.stdout)
        if f["rule"].startswith("data-")
    ]


def test_local_files_are_described_and_compared(project):
    status, found = data_findings(project, cwd=str(project))
    assert status == 1
    assert found == [
        ("models/accounts.yml", 2, "data-unreadable"),  # its connection's variable is not set
        ("models/events.yml", 5, "data-undeclared-column"),
        ("models/events.yml", 6, "data-type-mismatch"),
        ("models/events.yml", 7, "data-missing-column"),
    ]
    # Without --data nothing is compared.
    plain = tarvix_run("check", str(project), "--format", "json", cwd=str(project))
    assert not [f for f in json.loads(plain.stdout) if f["rule"].startswith("data-")]


def test_setup_stands_in_for_the_connection(project, tmp_path_factory):
    setup = tmp_path_factory.mktemp("setup") / "warehouse.sql"
    setup.write_text(
        "CREATE SCHEMA crm; CREATE TABLE crm.accounts (account_id BIGINT, opened DATE);\n"
    )
    with duckdb.connect() as con:
        con.execute(
            "COPY (SELECT 1::BIGINT AS id, 2.5::DECIMAL(12,2) AS amount, TIMESTAMP '2024-01-01' AS created_at)"
            " TO ? (FORMAT parquet)",
            [str(project / "data" / "events.parquet")],
        )
    status, found = data_findings(project, "--setup", str(setup), cwd=str(project))
    assert (status, found) == (0, [("models/accounts.yml", 5, "data-undeclared-column")])


def test_the_example_matches_its_data():
    shop = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "shop")
    result = tarvix_run("check", shop, "--data", "--setup", os.path.join(shop, "warehouse.sql"))
    assert (result.returncode, result.stdout) == (0, ""), result.stderr


def test_a_project_that_does_not_validate_is_not_described(project):
    (project / "models" / "events.yml").write_text(EVENTS.replace("SUM(amount)", ""))
    result = tarvix_run("check", str(project), "--data")
    assert result.returncode == 1
    assert "validation errors" in result.stderr


def test_an_engine_report_keeps_its_lines_under_its_finding(project):
    (project / "data" / "events.parquet").unlink()
    result = tarvix_run("check", str(project), "--data", "--select", "data-unreadable", cwd=project)
    assert result.returncode == 1 and "\\n" not in result.stdout
    lines = result.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("models/events.yml:"))
    assert lines[start].startswith(
        "models/events.yml:2:9: error [data-unreadable] the data of table `events` "
        "could not be described: DuckDB could not run the statement: "
    ), lines
    # The engine's own lines follow, indented, so none reads as a finding; the caret stays under
    # its place in the line above.
    report = lines[start + 1 :]
    assert len(report) > 1 and all(line == "" or line.startswith("    ") for line in report), lines
    caret = next(line for line in report if line.strip().startswith("^"))
    above = report[report.index(caret) - 1]
    assert above[caret.index("^") :].startswith("read_parquet"), (above, caret)
