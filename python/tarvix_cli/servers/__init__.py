"""The long-running services on one warm project: HTTP API, MCP, language server, PostgreSQL endpoint."""
