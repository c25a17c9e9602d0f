"""What the command writes about a project: findings, the graph, listings and result tables."""
