"""What the command writes about a project: the check's findings, the relationship graph, the
listings, and result rows as tables, CSV cells and JSON."""
