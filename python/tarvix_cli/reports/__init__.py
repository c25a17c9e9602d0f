"""What the command writes about a project: the check's findings, the relationship graph and the
listings."""
