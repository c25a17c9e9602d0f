// The dimensions of a metric page: the columns of every table the metric reaches, drawn from
// files all metric pages share (assets/columns.js holds each table's columns, the assets/reach/
// file the page loads lists the tables this metric reaches), with a box that filters them.
// A classic script rather than a module, because browsers refuse modules on pages opened from
// the file system.
(function () {
  "use strict";

  var box = document.getElementById("dimension-list");
  var filter = document.getElementById("dimension-filter");
  var columns = window.TARVIX_COLUMNS || {};
  if (!box) return;
  // The page's own table first, then the others in the project's order.
  var own = box.getAttribute("data-table");
  var reached = (window.TARVIX_REACH || []).filter(function (t) { return t !== own; });
  if ((window.TARVIX_REACH || []).indexOf(own) >= 0) reached.unshift(own);
  var root = document.documentElement.getAttribute("data-root") || "";
  // Rows drawn at once: a metric of a large project reaches tens of thousands of columns.
  var LIMIT = 500;
  var HEADERS = ["Dimension", "Type", "Synonyms", "Description"];

  function fold(text) {
    return String(text || "").normalize("NFKD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // [name, href, type, synonyms, description, time, folded text to filter by], each table's
  // columns as declared.
  var rows = [];
  reached.forEach(function (table) {
    var entry = columns[table];
    if (!entry) return;
    entry.columns.forEach(function (c) {
      var name = table + "." + c[0];
      rows.push([name, root + entry.page + "#" + c[1], c[2], c[3], c[4], c[5],
        fold(name + " " + c[3].join(" ") + " " + c[4])]);
    });
  });

  function draw() {
    var query = filter ? fold(filter.value.trim()) : "";
    var shown = query ? rows.filter(function (row) { return row[6].indexOf(query) >= 0; }) : rows;
    box.textContent = "";
    if (query || shown.length > LIMIT) {
      box.appendChild(element("p", "status-line", shown.length === 0 ? "No dimension matches." :
        shown.length + (shown.length === 1 ? " dimension" : " dimensions") +
        (shown.length > LIMIT ? ", the first " + LIMIT + " shown: filter to find the others" : "") + "."));
    }
    if (!shown.length) return;
    var table = element("table", "stack");
    var head = element("tr");
    HEADERS.forEach(function (h) {
      var th = element("th", "", h);
      th.scope = "col";
      head.appendChild(th);
    });
    table.appendChild(element("thead")).appendChild(head);
    var body = element("tbody");
    shown.slice(0, LIMIT).forEach(function (row) {
      var tr = element("tr");
      var th = element("th");
      th.scope = "row";
      var link = element("a");
      link.href = row[1];
      link.appendChild(element("code", "", row[0]));
      th.appendChild(link);
      if (row[5]) th.appendChild(document.createTextNode(" (time)"));
      tr.appendChild(th);
      [element("code", "", row[2]), document.createTextNode(row[3].join(", ")),
        document.createTextNode(row[4])].forEach(function (content, i) {
        var td = element("td");
        td.setAttribute("data-label", HEADERS[i + 1]);
        td.appendChild(content);
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
    table.appendChild(body);
    var scroll = element("div", "scroll");
    scroll.appendChild(table);
    box.appendChild(scroll);
  }

  if (filter) filter.addEventListener("input", draw);
  draw();
})();
