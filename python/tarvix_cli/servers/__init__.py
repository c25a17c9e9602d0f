"""The long-running services over one warm project: the HTTP API, the MCP server, the language
server and the PostgreSQL endpoint."""
