"""The project as web pages: the static catalog of `tarvix docs` (a page per table and metric,
the relationship graph laid out by Graphviz, a search box) and the playground that `tarvix serve`
answers at `/`. The pages' scripts and styles are the files under static/."""
