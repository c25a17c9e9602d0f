"""Where statements run: the connections' drivers, the embedded DuckDB session, and the data check."""
