"""The PostgreSQL-protocol endpoint of `tarvix serve PATH --pg HOST:PORT`.

PostgreSQL clients list the project's tables and ask governed questions in SQL; every answer is
compiled by compile_query on the warm project and runs where its tables live, as `tarvix query`
runs it.

The protocol is spoken here (messages, connection, endpoint); translate sorts a statement into
a governed question, a catalog read or a session command; catalog answers the drivers' catalog
queries from the project; answers runs them."""
