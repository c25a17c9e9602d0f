"""The project as web pages: the static catalog of `tarvix docs` and the playground of `tarvix serve`.

The catalog has a page per table and metric, the relationship graph laid out by Graphviz and a
search box; the playground is answered at `/`. The pages' scripts and styles are the files under
static/."""
