"""Where statements run: the drivers of the manifest's connections, the embedded DuckDB session on
local data files, and what a project's tables hold as those engines describe them."""
