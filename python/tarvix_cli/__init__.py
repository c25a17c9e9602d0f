"""The `tarvix` command and MCP server, built on the `tarvix` extension module."""
