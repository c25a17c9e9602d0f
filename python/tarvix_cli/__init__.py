"""The `tarvix` command and its services, built on the `tarvix` extension module.

`main` is the command. `engines` runs statements where a project's tables live; `reports` writes
what the command prints about a project; `servers` holds the HTTP, MCP, language and PostgreSQL
servers on one warm project; `catalog` the project as web pages. `errors`, `project` and
`querying` serve them all: how a failure ends a command, calls into the module for one project
path, and semantic queries from arguments or JSON."""
