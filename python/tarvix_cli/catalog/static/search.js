// The catalog's search box: looks through the entries of search-index.js (tables, columns with
// their synonyms, metrics, and their descriptions) as the user types. A classic script rather
// than a module, because browsers refuse modules on pages opened from the file system.
(function () {
  "use strict";

  var entries = window.TARVIX_SEARCH_INDEX || [];
  var root = document.documentElement.getAttribute("data-root") || "";
  var input = document.getElementById("search");
  var panel = document.getElementById("search-results");
  if (!input || !panel) return;
  var LIMIT = 50;

  function fold(text) {
    return String(text || "").normalize("NFKD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  }

  // The part of a name after its table ("region" of "customers.region").
  function shortName(entry) {
    return entry.kind === "column" ? entry.name.slice(entry.name.indexOf(".") + 1) : entry.name;
  }

  // The words of a name or synonym: "retail0_order_items.net amount" -> retail0, order, items, net, amount.
  function words(text) {
    return text.split(/[\s._\-]+/).filter(Boolean);
  }

  function anyWordStarts(text, query) {
    return words(text).some(function (word) { return word.indexOf(query) === 0; });
  }

  // How well an entry matches: [rank, what matched], lower ranks first; null when it does not.
  // An exact name, then an exact synonym, then a name or synonym a word of which starts with the
  // query, then one holding it anywhere, then the description and the table.
  function match(entry, query) {
    var names = [fold(shortName(entry)), fold(entry.name)];
    var synonyms = (entry.synonyms || []).map(fold);
    var i;
    if (names.indexOf(query) >= 0) return [0, null];
    for (i = 0; i < synonyms.length; i++) if (synonyms[i] === query) return [1, entry.synonyms[i]];
    if (names[0].indexOf(query) === 0 || anyWordStarts(names[0], query)) return [2, null];
    for (i = 0; i < synonyms.length; i++) if (anyWordStarts(synonyms[i], query)) return [3, entry.synonyms[i]];
    if (names[1].indexOf(query) >= 0) return [4, null];
    for (i = 0; i < synonyms.length; i++) if (synonyms[i].indexOf(query) >= 0) return [5, entry.synonyms[i]];
    if (fold(entry.description).indexOf(query) >= 0) return [6, null];
    if (entry.table && fold(entry.table).indexOf(query) >= 0) return [7, null];
    return null;
  }

  // Hits are shown in these groups, in this order; a group shows its first PER_GROUP hits when
  // there are more than LIMIT in all, so that a common word does not bury the other groups.
  var GROUPS = [
    { ranks: [0], title: "Name" },
    { ranks: [1], title: "Synonym" },
    { ranks: [2, 4], title: "Part of a name" },
    { ranks: [3, 5], title: "Part of a synonym" },
    { ranks: [6, 7], title: "Description" }
  ];
  var PER_GROUP = 10;
  var KINDS = { table: 0, metric: 1, column: 2 };

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function show(text) {
    var query = fold(text.trim());
    panel.textContent = "";
    if (!query) {
      panel.hidden = true;
      return;
    }
    var found = [];
    entries.forEach(function (entry, order) {
      var m = match(entry, query);
      if (m) found.push({ entry: entry, rank: m[0], synonym: m[1], order: order });
    });
    // Within a rank: tables, then metrics, then columns; shorter names first; then index order.
    found.sort(function (a, b) {
      return a.rank - b.rank || KINDS[a.entry.kind] - KINDS[b.entry.kind] ||
        a.entry.name.length - b.entry.name.length || a.order - b.order;
    });
    var summary = element("p", "status-line", found.length === 0 ? "Nothing matches." :
      found.length + (found.length === 1 ? " match" : " matches") + ".");
    panel.appendChild(summary);
    var each = found.length > LIMIT ? PER_GROUP : LIMIT;
    GROUPS.forEach(function (group) {
      var hits = found.filter(function (hit) { return group.ranks.indexOf(hit.rank) >= 0; });
      if (!hits.length) return;
      var more = hits.length > each ? ", the first " + each + " shown" : "";
      panel.appendChild(element("h2", "group", group.title + " (" + hits.length + more + ")"));
      var list = element("ol");
      hits.slice(0, each).forEach(function (hit) {
        var item = element("li");
        var link = element("a");
        link.href = root + hit.entry.url;
        link.appendChild(element("span", "kind", hit.entry.kind));
        link.appendChild(document.createTextNode(" "));
        link.appendChild(element("code", "", hit.entry.name));
        item.appendChild(link);
        if (hit.entry.table) item.appendChild(element("span", "why", " on " + hit.entry.table));
        if (hit.synonym) item.appendChild(element("span", "why", " also called \u201c" + hit.synonym + "\u201d"));
        if (hit.entry.description) item.appendChild(element("span", "desc", " \u2014 " + hit.entry.description));
        list.appendChild(item);
      });
      panel.appendChild(list);
    });
    panel.hidden = false;
  }

  function links() {
    return Array.prototype.slice.call(panel.querySelectorAll("a"));
  }

  input.addEventListener("input", function () { show(input.value); });
  input.form.addEventListener("submit", function (event) {
    event.preventDefault();
    var first = links()[0];
    if (first) window.location.href = first.href;
  });
  // Arrow keys move between the input and the results; Escape clears the search.
  document.addEventListener("keydown", function (event) {
    var all = links();
    var at = all.indexOf(document.activeElement);
    if (event.key === "Escape" && (document.activeElement === input || at >= 0)) {
      input.value = "";
      show("");
      input.focus();
    } else if (event.key === "ArrowDown" && (document.activeElement === input || at >= 0) && all.length) {
      event.preventDefault();
      all[Math.min(at + 1, all.length - 1)].focus();
    } else if (event.key === "ArrowUp" && at >= 0) {
      event.preventDefault();
      if (at === 0) input.focus(); else all[at - 1].focus();
    }
  });

  var given = new URLSearchParams(window.location.search).get("q");
  if (given) {
    input.value = given;
    show(given);
  }
})();
