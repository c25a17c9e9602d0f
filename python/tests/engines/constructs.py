"""Fragments as analysts write them, one table per dialect, covering the expression engine's
constructs: arithmetic and precedence, strings and escapes, comparisons, three-valued logic,
IN / BETWEEN / LIKE / ESCAPE, CASE, casts, dates and intervals, each dialect's own forms,
sub-queries and ordered-set aggregates.

Each entry is (kind, fragment): a `metric` is a whole metric expression; a `filter` is a boolean
condition, used both as a metric filter of COUNT(*) and as a query filter. Fragments are written
against the base table of shop_data with bare column names, quoted the dialect's own way where a
name needs it.
"""

METRIC, FILTER = "metric", "filter"

POSTGRES = [
    # arithmetic and precedence (^ is exponentiation, left-associative, above * and /)
    (METRIC, 'SUM(amount * 2 + "Qty") - MIN("Qty") / 2'),
    (METRIC, 'SUM("Qty") + 2 ^ 3 ^ 2 * 2'),
    (METRIC, "SUM(-amount % 7)"),
    (METRIC, 'MAX(("Qty" + 1) * (3 - "Qty"))'),
    (METRIC, "ROUND(AVG(amount), 2)"),
    (METRIC, 'SUM(amount) / COUNT(DISTINCT "cust]id")'),
    # strings and escapes
    (METRIC, "MAX(status || ' / ' || note)"),
    (METRIC, "MAX(E'it\\'s ' || \"order\")"),
    (METRIC, "MIN($$a 'quoted' $$ || status)"),
    (METRIC, "MAX(LENGTH(note))"),
    (METRIC, "string_agg(note, ', ' ORDER BY id)"),
    (METRIC, "MAX(SUBSTRING(note FROM 2 FOR 3))"),
    (METRIC, "MAX(POSITION('r' IN note))"),
    (METRIC, "MAX(TRIM(BOTH 'Z' FROM note))"),
    (METRIC, 'MIN(note COLLATE "C")'),
    # CASE, casts
    (METRIC, "SUM(CASE WHEN status = 'paid' THEN amount ELSE 0 END)"),
    (METRIC, "SUM(CASE status WHEN 'paid' THEN 1 WHEN 'shipped' THEN 2 END)"),
    (METRIC, "SUM(CAST(amount AS INTEGER))"),
    (METRIC, 'SUM(amount::int) + AVG("Qty")::numeric(10, 3)'),
    # dates and intervals
    (METRIC, "MAX(\"created at\" + INTERVAL '1 day 2 hours')"),
    (METRIC, "MIN(due - DATE '2024-01-01')"),
    (METRIC, 'MAX(EXTRACT(MONTH FROM "created at"))'),
    (METRIC, "MAX(date_trunc('month', \"created at\"))"),
    (METRIC, "MAX(\"created at\" AT TIME ZONE 'UTC')"),
    # aggregates with their own FILTER, boolean aggregates, statistics, ordered-set aggregates
    (METRIC, "SUM(amount) FILTER (WHERE flag)"),
    (METRIC, "COALESCE(SUM(amount) FILTER (WHERE status = 'none'), 0)"),
    (METRIC, "bool_and(flag)"),
    (METRIC, "bool_or(amount > 50)"),
    (METRIC, 'stddev_samp(amount) + var_pop("Qty")'),
    (METRIC, "percentile_cont(0.5) WITHIN GROUP (ORDER BY amount)"),
    (METRIC, 'percentile_disc(0.25) WITHIN GROUP (ORDER BY "Qty" DESC)'),
    # sub-queries
    (METRIC, "SUM(amount) / (SELECT SUM(amount) FROM sales.line_items)"),
    # comparisons and three-valued logic
    (FILTER, "amount >= 10 AND NOT status <> 'paid'"),
    (FILTER, 'NOT ("Qty" > 2)'),
    (FILTER, '"Qty" IS NULL OR "Qty" < 2'),
    (FILTER, "amount > 5 OR status = 'shipped' AND \"Qty\" > 3"),
    (FILTER, "flag IS NOT TRUE"),
    (FILTER, "flag IS UNKNOWN"),
    (FILTER, "flag IS DISTINCT FROM TRUE"),
    (FILTER, '"Qty" IS NOT DISTINCT FROM NULL'),
    (FILTER, "-amount < -10"),
    # IN / BETWEEN / LIKE / ESCAPE
    (FILTER, "status IN ('paid', 'shipped')"),
    (FILTER, "status NOT IN ('paid', NULL)"),
    (FILTER, '"cust]id" NOT IN (1, 2)'),
    (FILTER, "amount BETWEEN 5 AND 20"),
    (FILTER, "amount NOT BETWEEN 5 AND 20"),
    (FILTER, "note LIKE '%''%'"),
    (FILTER, "note LIKE '50!%%' ESCAPE '!'"),
    (FILTER, "note LIKE 'a\\_b%'"),
    (FILTER, "note NOT LIKE 'Z%'"),
    (FILTER, "note ILIKE 'zü%'"),
    (FILTER, "note SIMILAR TO '(Z|O)%'"),
    (FILTER, "status ~* '^P'"),
    (FILTER, "note !~ 'Z'"),
    (FILTER, "note ~~ 'Z%'"),
    (FILTER, "note !~~ '%a%'"),
    (FILTER, "status ~~* 'P%'"),
    (FILTER, "note !~~* 'z%'"),
    (FILTER, "note ^@ 'Zü'"),
    (FILTER, "ARRAY[status] <@ ARRAY['paid', 'returned']"),
    (FILTER, 'ARRAY["Qty"::int, 1] && ARRAY[3, 4]'),
    (FILTER, "ARRAY['paid', 'web', 'shop'] @> ARRAY[status, \"order\"]"),
    (FILTER, "note LIKE ANY (ARRAY['Z%', 'O%'])"),
    (FILTER, "note NOT ILIKE ALL (ARRAY['%a%', '%e%'])"),
    # strings, non-ASCII, reserved and quoted names
    (FILTER, "note = 'Zürich'"),
    (FILTER, "note = 'O''Brien'"),
    (FILTER, "note = E'O\\'Brien'"),
    (FILTER, "note = $$O'Brien$$"),
    (FILTER, "\"order\" = 'web'"),
    (FILTER, "amount::text LIKE '%.5%'"),
    (FILTER, "CAST(\"Qty\" AS TEXT) = '1'"),
    (FILTER, "status = ANY(ARRAY['paid', 'returned'])"),
    # dates and intervals
    (FILTER, "\"created at\" >= DATE '2024-02-01'"),
    (FILTER, "\"created at\" < TIMESTAMP '2024-01-07' + INTERVAL '1 hour'"),
    (FILTER, "due - INTERVAL '3 days' > DATE '2024-01-30'"),
    (FILTER, 'EXTRACT(DOW FROM "created at") = 1'),
    # CASE and sub-queries
    (FILTER, "CASE WHEN flag THEN amount ELSE -amount END > 0"),
    (FILTER, "amount > (SELECT AVG(amount) FROM sales.line_items)"),
    (FILTER, '"cust]id" IN (SELECT id FROM "cust`omers" WHERE "Region" = \'EU\')'),
    (FILTER, 'EXISTS (SELECT 1 FROM "group" WHERE gid = 30)'),
    # operators of PostgreSQL's own: exclusive or, square root and absolute value (each taking
    # everything that binds tighter than #), BETWEEN SYMMETRIC, ISNULL / NOTNULL, OVERLAPS, X''
    (METRIC, 'SUM("Qty" # 5) + MAX(|/ "Qty" + 6) + SUM(@ amount - 1)'),
    (FILTER, "amount BETWEEN SYMMETRIC 20 AND 5"),
    (FILTER, 'amount NOT BETWEEN SYMMETRIC 20 AND 5 AND "Qty" BETWEEN ASYMMETRIC 1 AND 3'),
    (FILTER, '"Qty" ISNULL OR note NOTNULL AND flag'),
    (FILTER, '"Qty" = 1 ISNULL'),
    (FILTER, "(\"created at\", due) OVERLAPS (DATE '2024-01-15', DATE '2024-02-15')"),
    (FILTER, "x'0F'::int = \"Qty\" + 13"),
]

DATABRICKS = [
    # arithmetic and precedence (^ is bitwise exclusive or; DIV is integer division)
    (METRIC, "SUM(amount * 2 + `Qty`) - MIN(`Qty`) / 2"),
    (METRIC, "SUM(`Qty` ^ 3 | 4 & 6)"),
    (METRIC, "SUM(`Qty` DIV 3) + SUM(-amount % 7)"),
    (METRIC, "MAX((`Qty` + 1) * (3 - `Qty`))"),
    (METRIC, "ROUND(AVG(amount), 2)"),
    (METRIC, "SUM(amount) / COUNT(DISTINCT `cust]id`)"),
    (METRIC, "approx_count_distinct(status)"),
    # strings and escapes: double-quoted strings, backslash escapes
    (METRIC, "MAX(status || ' / ' || note)"),
    (METRIC, 'MAX("it\'s " || `order`)'),
    (METRIC, "MAX('it\\'s \\\\ ' || status)"),
    (METRIC, "MAX(length(note))"),
    (METRIC, "MAX(SUBSTRING(note FROM 2 FOR 3))"),
    (METRIC, "MAX(POSITION('r' IN note))"),
    (METRIC, "MAX(TRIM(BOTH 'Z' FROM note))"),
    # CASE, casts
    (METRIC, "SUM(CASE WHEN status = 'paid' THEN amount ELSE 0 END)"),
    (METRIC, "SUM(CASE status WHEN 'paid' THEN 1 WHEN 'shipped' THEN 2 END)"),
    (METRIC, "SUM(CAST(amount AS INT))"),
    (METRIC, "SUM(amount::int) + SUM(TRY_CAST(note AS INT))"),
    # dates and intervals
    (METRIC, "MAX(`created at` + INTERVAL 1 DAY)"),
    (METRIC, "MAX(`created at` - INTERVAL '2' HOUR)"),
    (METRIC, "MIN(datediff(due, DATE '2024-01-01'))"),
    (METRIC, "MAX(EXTRACT(MONTH FROM `created at`))"),
    (METRIC, "MAX(date_trunc('MONTH', `created at`))"),
    # lambdas, arrays and subscripts
    (METRIC, "SUM(size(filter(array(1, 2, 3), x -> x < `Qty`)))"),
    (METRIC, "MAX(array(status, note)[1])"),
    # aggregates with their own FILTER, boolean aggregates, statistics, ordered-set aggregates
    (METRIC, "SUM(amount) FILTER (WHERE flag)"),
    (METRIC, "COALESCE(SUM(amount) FILTER (WHERE status = 'none'), 0)"),
    (METRIC, "bool_and(flag)"),
    (METRIC, "bool_or(amount > 50)"),
    (METRIC, "count_if(flag)"),
    (METRIC, "stddev_samp(amount) + var_pop(`Qty`)"),
    (METRIC, "percentile_cont(0.5) WITHIN GROUP (ORDER BY amount)"),
    (METRIC, "percentile_disc(0.25) WITHIN GROUP (ORDER BY `Qty` DESC)"),
    (METRIC, "median(amount)"),
    # sub-queries
    (METRIC, "SUM(amount) / (SELECT SUM(amount) FROM sales.line_items)"),
    # comparisons and three-valued logic
    (FILTER, "amount >= 10 AND NOT status <> 'paid'"),
    (FILTER, "NOT (`Qty` > 2)"),
    (FILTER, "`Qty` IS NULL OR `Qty` < 2"),
    (FILTER, "amount > 5 OR status = 'shipped' AND `Qty` > 3"),
    (FILTER, "flag IS NOT TRUE"),
    (FILTER, "flag IS DISTINCT FROM TRUE"),
    (FILTER, "`Qty` <=> NULL"),
    (FILTER, "`Qty` == 1"),
    (FILTER, "NOT flag <=> FALSE"),
    # IN / BETWEEN / LIKE / ESCAPE
    (FILTER, "status IN ('paid', 'shipped')"),
    (FILTER, "status NOT IN ('paid', NULL)"),
    (FILTER, "`cust]id` NOT IN (1, 2)"),
    (FILTER, "amount BETWEEN 5 AND 20"),
    (FILTER, "amount NOT BETWEEN 5 AND 20"),
    (FILTER, "note LIKE '%\\'%'"),
    (FILTER, "note LIKE '50!%%' ESCAPE '!'"),
    (FILTER, "note LIKE 'a\\\\_b%'"),
    (FILTER, "note NOT LIKE 'Z%'"),
    (FILTER, "note ILIKE 'zü%'"),
    (FILTER, "note RLIKE '^(Z|O)'"),
    (FILTER, "status REGEXP 'pa+'"),
    (FILTER, "note LIKE ANY ('Z%', 'O%')"),
    (FILTER, "status NOT LIKE ALL ('p%', 's%')"),
    (FILTER, "note ILIKE SOME ('z%', '%É%')"),
    # strings, non-ASCII, reserved and quoted names
    (FILTER, "note = 'Zürich'"),
    (FILTER, 'note = "O\'Brien"'),
    (FILTER, "note = 'O\\'Brien'"),
    (FILTER, "`order` = 'web'"),
    (FILTER, "CAST(amount AS STRING) LIKE '%.5%'"),
    # dates and intervals
    (FILTER, "`created at` >= DATE '2024-02-01'"),
    (FILTER, "`created at` < TIMESTAMP '2024-01-07' + INTERVAL '1' HOUR"),
    (FILTER, "due - INTERVAL 3 DAYS > DATE '2024-01-30'"),
    (FILTER, "dayofweek(`created at`) = 2"),
    # CASE and sub-queries
    (FILTER, "CASE WHEN flag THEN amount ELSE -amount END > 0"),
    (FILTER, "amount > (SELECT AVG(amount) FROM sales.line_items)"),
    (FILTER, "`cust]id` IN (SELECT id FROM `cust``omers` WHERE Region = 'EU')"),
    (FILTER, "EXISTS (SELECT 1 FROM `group` WHERE gid = 30)"),
    # ! is NOT, at its level; !< and !> are not less, not greater; X'' is a binary value
    (FILTER, "!flag"),
    (FILTER, "!`Qty` > 2 AND status = 'paid'"),
    (FILTER, "amount !< 20 OR `Qty` !> 1"),
    (FILTER, "hex(X'1f') = '1F' AND flag"),
    (METRIC, "SUM(length(X'0A0B1') * `Qty`)"),
]

DUCKDB = [
    # arithmetic and precedence (** and ^ are exponentiation, // integer division)
    (METRIC, 'SUM(amount * 2 + "Qty") - MIN("Qty") / 2'),
    (METRIC, 'SUM("Qty" // 3) + MAX("Qty") ** 2 + 2 ^ 3'),
    (METRIC, "SUM(-amount % 7)"),
    (METRIC, 'MAX(("Qty" + 1) * (3 - "Qty"))'),
    (METRIC, "ROUND(AVG(amount), 2)"),
    (METRIC, 'SUM(amount) / COUNT(DISTINCT "cust]id")'),
    # strings and escapes
    (METRIC, "MAX(status || ' / ' || note)"),
    (METRIC, "MAX(E'it\\'s ' || \"order\")"),
    (METRIC, "MAX(length(note))"),
    (METRIC, "string_agg(note, ', ' ORDER BY id)"),
    (METRIC, "MAX(SUBSTRING(note FROM 2 FOR 3))"),
    (METRIC, "MAX(POSITION('r' IN note))"),
    (METRIC, "MAX(TRIM(BOTH 'Z' FROM note))"),
    # CASE, casts
    (METRIC, "SUM(CASE WHEN status = 'paid' THEN amount ELSE 0 END)"),
    (METRIC, "SUM(CASE status WHEN 'paid' THEN 1 WHEN 'shipped' THEN 2 END)"),
    (METRIC, "SUM(CAST(amount AS INTEGER)) + SUM(TRY_CAST(note AS INTEGER))"),
    (METRIC, 'SUM(amount::int) + AVG("Qty")::DECIMAL(10, 3)'),
    # dates and intervals
    (METRIC, 'MAX("created at" + INTERVAL 1 DAY)'),
    (METRIC, "MAX(\"created at\" - INTERVAL '2 hours')"),
    (METRIC, "MIN(due - DATE '2024-01-01')"),
    (METRIC, 'MAX(EXTRACT(MONTH FROM "created at"))'),
    (METRIC, "MAX(date_trunc('month', \"created at\"))"),
    # lists, structs, lambdas
    (METRIC, 'SUM(len(list_filter([1, 2, 3], lambda x: x < "Qty")))'),
    (METRIC, "MAX({'s': status, 'n': note}['s'])"),
    (METRIC, "MAX([status, note][2])"),
    # aggregates with their own FILTER, boolean aggregates, statistics, ordered-set aggregates
    (METRIC, "SUM(amount) FILTER (WHERE flag)"),
    (METRIC, "COALESCE(SUM(amount) FILTER (WHERE status = 'none'), 0)"),
    (METRIC, "bool_and(flag)"),
    (METRIC, "bool_or(amount > 50)"),
    (METRIC, 'stddev_samp(amount) + var_pop("Qty")'),
    (METRIC, "percentile_cont(0.5) WITHIN GROUP (ORDER BY amount)"),
    (METRIC, 'percentile_disc(0.25) WITHIN GROUP (ORDER BY "Qty" DESC)'),
    (METRIC, "median(amount)"),
    # sub-queries
    (METRIC, "SUM(amount) / (SELECT SUM(amount) FROM sales.line_items)"),
    # comparisons and three-valued logic
    (FILTER, "amount >= 10 AND NOT status <> 'paid'"),
    (FILTER, 'NOT ("Qty" > 2)'),
    (FILTER, '"Qty" IS NULL OR "Qty" < 2'),
    (FILTER, "amount > 5 OR status = 'shipped' AND \"Qty\" > 3"),
    (FILTER, "flag IS NOT TRUE"),
    (FILTER, "flag IS DISTINCT FROM TRUE"),
    (FILTER, '"Qty" IS NOT DISTINCT FROM NULL'),
    (FILTER, '"Qty" == 1'),
    # IN / BETWEEN / LIKE / ESCAPE
    (FILTER, "status IN ('paid', 'shipped')"),
    (FILTER, "status NOT IN ('paid', NULL)"),
    (FILTER, '"cust]id" NOT IN (1, 2)'),
    (FILTER, "amount BETWEEN 5 AND 20"),
    (FILTER, "amount NOT BETWEEN 5 AND 20"),
    (FILTER, "note LIKE '%''%'"),
    (FILTER, "note LIKE '50!%%' ESCAPE '!'"),
    (FILTER, "note NOT LIKE 'Z%'"),
    (FILTER, "note ILIKE 'zü%'"),
    (FILTER, "note SIMILAR TO '(Z|O).*'"),
    (FILTER, "status ~ '^p'"),
    (FILTER, "note GLOB 'Z*'"),
    (FILTER, "note NOT GLOB '*[a-c]*'"),
    (FILTER, "note ~~ 'Z%'"),
    (FILTER, "status !~~* 'P%'"),
    (FILTER, "note ^@ 'Zü'"),
    (FILTER, "[status] <@ ['paid', 'returned']"),
    (FILTER, '["Qty", 1] && [3, 4]'),
    # strings, non-ASCII, reserved and quoted names
    (FILTER, "note = 'Zürich'"),
    (FILTER, "note = 'O''Brien'"),
    (FILTER, "note = E'O\\'Brien'"),
    (FILTER, "\"order\" = 'web'"),
    (FILTER, "amount::VARCHAR LIKE '%.5%'"),
    # dates and intervals
    (FILTER, "\"created at\" >= DATE '2024-02-01'"),
    (FILTER, "\"created at\" < TIMESTAMP '2024-01-07' + INTERVAL 1 HOUR"),
    (FILTER, "due - INTERVAL '3 days' > DATE '2024-01-30'"),
    (FILTER, 'dayofweek("created at") = 1'),
    # CASE and sub-queries
    (FILTER, "CASE WHEN flag THEN amount ELSE -amount END > 0"),
    (FILTER, "amount > (SELECT AVG(amount) FROM sales.line_items)"),
    (FILTER, '"cust]id" IN (SELECT id FROM "cust`omers" WHERE "Region" = \'EU\')'),
    (FILTER, 'EXISTS (SELECT 1 FROM "group" WHERE gid = 30)'),
    # ISNULL / NOTNULL, @ (absolute value), IN [list], X''
    (FILTER, '"Qty" ISNULL OR note NOTNULL AND flag'),
    (METRIC, "SUM(@ amount - 1)"),
    (FILTER, "status IN ['paid', 'returned']"),
    (FILTER, '"Qty" NOT IN [1, 2]'),
    (FILTER, "status IN []"),
    (METRIC, "SUM(octet_length(x'1F2A') * \"Qty\")"),
]

# Parsed with sqlglot only: no engine of these dialects runs here.
SNOWFLAKE = [
    (METRIC, 'SUM(amount * 2 + "Qty") - MIN("Qty") / 2'),
    (METRIC, "MAX(status || ' / ' || note)"),
    (METRIC, "MAX('it\\'s ' || \"order\")"),
    (METRIC, "MIN($$a 'quoted' $$ || status)"),
    (METRIC, "SUM(CASE WHEN status = 'paid' THEN amount ELSE 0 END)"),
    (METRIC, "SUM(IFF(flag, amount, 0))"),
    (METRIC, "SUM(amount::NUMBER(10, 0)) + SUM(TRY_CAST(note AS INTEGER))"),
    (METRIC, 'MAX(DATEADD(day, 1, "created at"))'),
    (METRIC, "MAX(date_trunc('month', \"created at\"))"),
    (METRIC, 'COUNT(DISTINCT "cust]id")'),
    (METRIC, "percentile_cont(0.5) WITHIN GROUP (ORDER BY amount)"),
    (METRIC, "SUM(amount) / (SELECT SUM(amount) FROM sales.line_items)"),
    (FILTER, "amount > 5 OR status = 'shipped' AND \"Qty\" > 3"),
    (FILTER, "status NOT IN ('paid', 'shipped')"),
    (FILTER, "amount NOT BETWEEN 5 AND 20"),
    (FILTER, "note LIKE '50!%%' ESCAPE '!'"),
    (FILTER, "note ILIKE 'zü%'"),
    (FILTER, "note RLIKE '^(Z|O).*'"),
    (FILTER, "note LIKE ANY ('Z%', 'O!%%') ESCAPE '!'"),
    (FILTER, "status NOT ILIKE ALL ('P%', 'S%')"),
    (FILTER, "note = 'O''Brien'"),
    (FILTER, "\"order\" = 'web' AND flag IS NOT NULL"),
    (FILTER, "\"created at\" >= DATE '2024-02-01'"),
    (FILTER, "\"created at\" < TIMESTAMP '2024-01-07' + INTERVAL '1 hour'"),
    (FILTER, '"cust]id" IN (SELECT id FROM "cust`omers" WHERE "Region" = \'EU\')'),
]

SQLSERVER = [
    (METRIC, "SUM(amount * 2 + [Qty]) - MIN([Qty]) / 2"),
    (METRIC, "MAX(status + ' / ' + note)"),
    (METRIC, "MAX(N'it''s ' + [order])"),
    (METRIC, "SUM(CASE WHEN status = 'paid' THEN amount ELSE 0 END)"),
    (METRIC, "SUM(IIF(flag = 1, amount, 0))"),
    (METRIC, "SUM(CAST(amount AS INT)) + SUM(TRY_CAST(note AS INT))"),
    (METRIC, "MAX(DATEADD(day, 1, [created at]))"),
    (METRIC, "COUNT(DISTINCT [cust]]id])"),
    (METRIC, "SUM(amount) / (SELECT SUM(amount) FROM sales.line_items)"),
    (FILTER, "amount > 5 OR status = 'shipped' AND [Qty] > 3"),
    (FILTER, "status NOT IN ('paid', 'shipped')"),
    (FILTER, "amount NOT BETWEEN 5 AND 20"),
    (FILTER, "note LIKE '50!%%' ESCAPE '!'"),
    (FILTER, "note = N'Zürich'"),
    (FILTER, "note = 'O''Brien'"),
    (FILTER, "[order] = 'web' AND flag IS NOT NULL"),
    (FILTER, "[created at] >= '2024-02-01'"),
    (FILTER, "[cust]]id] IN (SELECT id FROM [cust`omers] WHERE [Region] = 'EU')"),
    (FILTER, "amount !< 20 OR [Qty] !> 1"),
]

# Fragments sqlglot cannot read as written (or reads with a distinction that means nothing, such
# as BETWEEN ASYMMETRIC), with the text it reads that means the same (our printed form of it), or
# None where it reads neither: such a fragment is proven on its engine alone.
SQLGLOT_READS_AS = {
    (
        "postgres",
        'amount NOT BETWEEN SYMMETRIC 20 AND 5 AND "Qty" BETWEEN ASYMMETRIC 1 AND 3',
    ): 'amount NOT BETWEEN SYMMETRIC 20 AND 5 AND "Qty" BETWEEN 1 AND 3',
    ("databricks", "amount !< 20 OR `Qty` !> 1"): "amount >= 20 OR `Qty` <= 1",
    ("sqlserver", "amount !< 20 OR [Qty] !> 1"): "amount >= 20 OR [Qty] <= 1",
    ("duckdb", "SUM(octet_length(x'1F2A') * \"Qty\")"): None,
}

# dialect name for generate_sql, sqlglot's name, the table
BY_DIALECT = [
    ("postgres", "postgres", POSTGRES),
    ("databricks", "databricks", DATABRICKS),
    ("duckdb", "duckdb", DUCKDB),
    ("snowflake", "snowflake", SNOWFLAKE),
    ("sqlserver", "tsql", SQLSERVER),
]


def metric_name(index):
    return "c%d" % index


def construct_metrics(cases):
    """One metric per case: the fragment itself, or COUNT(*) filtered by it; plus `n`, COUNT(*)."""
    metrics = [{"name": "n", "expr": "COUNT(*)"}]
    for i, (kind, fragment) in enumerate(cases):
        if kind == METRIC:
            metrics.append({"name": metric_name(i), "expr": fragment})
        else:
            metrics.append({"name": metric_name(i), "expr": "COUNT(*)", "filters": [fragment]})
    return metrics


def queries(index, case):
    """The semantic queries that put case `index` into a statement: its metric, and for a
    filter also the plain count with the fragment as the query filter."""
    kind, fragment = case
    result = [{"metrics": [metric_name(index)]}]
    if kind == FILTER:
        result.append({"metrics": ["n"], "filters": [fragment]})
    return result
