// The playground: builds a semantic query from the controls, shows the SQL the server's
// compile_query writes for it as the choice changes, runs it and shows the rows as a table and a
// chart. The question lives in the URL, so a link reproduces it. Everything the project knows
// comes from the API: the metrics from /v1/meta, what they can be grouped by from
// /v1/dimensions, the SQL and the refusals from /v1/sql, the rows from /v1/query.
import { drawChart } from "./chart.js";

const constants = JSON.parse(document.getElementById("constants").textContent);
const $ = (id) => document.getElementById(id);
const TOKEN_KEY = "tarvix-token";
const LIST_PARAMS = { metric: "metrics", dimension: "dimensions", filter: "filters" };

let token = sessionStorage.getItem(TOKEN_KEY) || "";
let state = readUrl();
let metricsKnown = [];      // [{name, table, description}] from the bundle
let dimensionsKnown = [];   // what /v1/dimensions answered for the chosen metrics
let dimensionsRefused = false;
let links = new Map();      // "metric table.name", "table name", "column table.name" -> catalog page
let lastColumns = [];       // the output columns of the last statement compiled
let compileSerial = 0;
let dimensionSerial = 0;
let timer = null;
let lastRun = null;
// Choices drawn per list: a large project has thousands of metrics and a metric can reach tens
// of thousands of dimensions, more than a page can draw quickly or anyone can read. The filter
// box finds the others; chosen ones are always drawn.
const SHOWN = 200;

class Unauthorized extends Error {}

function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "className") node.className = value;
    else if (name === "text") node.textContent = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
}

// The question in the URL: ?metric=revenue&dimension=customers.region&grain=month&filter=...
// &from=2025-01-01&to=2025-04-01&order=-revenue&limit=10&dialect=postgres
function readUrl() {
  const params = new URLSearchParams(window.location.search);
  const order = params.get("order") || "";
  return {
    metrics: params.getAll("metric"),
    dimensions: params.getAll("dimension"),
    filters: params.getAll("filter"),
    grain: params.get("grain") || "",
    from: params.get("from") || "",
    to: params.get("to") || "",
    order: order.replace(/^-/, ""),
    desc: order.startsWith("-"),
    limit: params.get("limit") || "",
    dialect: params.get("dialect") || constants.dialects[0],
  };
}

function urlFor(question) {
  const params = new URLSearchParams();
  for (const [param, member] of Object.entries(LIST_PARAMS)) {
    for (const value of question[member]) params.append(param, value);
  }
  if (question.grain) params.set("grain", question.grain);
  if (question.from) params.set("from", question.from);
  if (question.to) params.set("to", question.to);
  if (question.order) params.set("order", (question.desc ? "-" : "") + question.order);
  if (question.limit !== "") params.set("limit", question.limit);
  if (question.dialect !== constants.dialects[0]) params.set("dialect", question.dialect);
  const text = params.toString();
  return window.location.pathname + (text ? "?" + text : "");
}

// The semantic query of a question, holding only what was chosen.
function queryOf(question) {
  const query = { metrics: question.metrics };
  if (question.dimensions.length) query.dimensions = question.dimensions;
  if (question.filters.length) query.filters = question.filters;
  if (question.grain) query.grain = question.grain;
  if (question.from || question.to) {
    query.time_range = {};
    if (question.from) query.time_range.start = question.from;
    if (question.to) query.time_range.end = question.to;
  }
  if (question.order) query.order_by = [question.desc ? { field: question.order, desc: true } : { field: question.order }];
  if (question.limit !== "") {
    const limit = Number(question.limit);
    query.limit = Number.isInteger(limit) ? limit : question.limit;
  }
  return query;
}

async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers["Authorization"] = "Bearer " + token;
  const response = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  if (response.status === 401) {
    showTokenForm(token ? "The server refused this token." : "");
    throw new Unauthorized();
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch (error) {
    answer = { code: "bad_response", message: `the server answered ${response.status} without JSON` };
  }
  return { status: response.status, body: answer };
}

function showTokenForm(message) {
  $("token-form").hidden = false;
  $("playground").hidden = true;
  $("token-message").hidden = !message;
  $("token-message").textContent = message;
  $("token").focus();
}

function useToken(value) {
  token = value;
  sessionStorage.setItem(TOKEN_KEY, value);
  // Catalog pages are opened by following links, which carry no header: they read this cookie.
  document.cookie = `tarvix_token=${encodeURIComponent(value)}; path=/catalog/; SameSite=Strict`;
}

// The text of an error answer: its message, else its code and the name it is about.
function describe(error) {
  if (error.message) return error.message;
  return [error.code, error.name].filter(Boolean).join(": ");
}

// A question with `name` replaced by `replacement` wherever the question uses it.
function fixed(question, name, replacement) {
  const swap = (value) => (value === name ? replacement : value);
  const literal = name.replace(/[.*+?^$()|[\]\\{}]/g, "\\$&");
  const word = new RegExp("(^|[^A-Za-z0-9_.\"])" + literal + "(?![A-Za-z0-9_\"])", "g");
  return {
    ...question,
    metrics: question.metrics.map(swap),
    dimensions: question.dimensions.map(swap),
    filters: question.filters.map((f) => f.replace(word, (m, before) => before + replacement)),
    order: swap(question.order),
    grain: swap(question.grain),
  };
}

function showRefusal(error) {
  const box = $("refusal");
  box.textContent = "";
  box.append(el("p", { text: describe(error) }));
  const options = error.suggestions || error.candidates || [];
  if (options.length && error.name) {
    const list = el("ul");
    for (const option of options) {
      list.append(el("li", {}, el("a", { href: urlFor(fixed(state, error.name, option)), text: option })));
    }
    box.append(el("p", { text: "Did you mean:" }), list);
  }
  box.hidden = false;
}

function readControls() {
  const checked = (id) => [...$(id).querySelectorAll("input[type=checkbox]:checked")].map((box) => box.value);
  state = {
    metrics: checked("metrics"),
    dimensions: checked("dimensions"),
    filters: $("filters").value.split("\n").map((f) => f.trim()).filter(Boolean),
    grain: $("grain").value,
    from: $("from").value.trim(),
    to: $("to").value.trim(),
    order: $("order").value,
    desc: $("direction").value === "desc",
    limit: $("limit").value.trim(),
    dialect: $("dialect").value,
  };
}

// A checkbox with its name, what the project says about it, and links to the catalog: [text, href] pairs.
function choice(name, value, checked, detail, pages, missing) {
  const box = el("input", { type: "checkbox", value, id: `${name}-${value}` });
  box.checked = checked;
  const label = el("label", { for: box.id }, box, " ", el("code", { text: value }));
  if (missing) label.append(" ", el("span", { className: "missing", text: missing }));
  const wrapper = el("div", { className: "choice" }, label);
  for (const [text, href] of pages || []) {
    if (href) wrapper.append(" ", el("a", { href, text, "aria-label": `${text}: ${value} in the catalog` }));
  }
  if (detail) {
    wrapper.append(el("small", { id: `${box.id}-about`, text: detail }));
    box.setAttribute("aria-describedby", `${box.id}-about`);
  }
  return wrapper;
}

function fold(text) {
  return String(text || "").normalize("NFKD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
}

// The entries whose text holds the filter's words, at most SHOWN of them besides the chosen ones,
// and how many held them; `text` gives an entry's searchable text, `isChosen` whether it is chosen.
const folded = new WeakMap();  // entry -> its text, folded once

function filtered(entries, text, isChosen) {
  const words = fold($("choice-filter").value).split(/\s+/).filter(Boolean);
  const shown = [];
  let matching = 0;
  for (const entry of entries) {
    const chosen = isChosen(entry);
    if (words.length && !folded.has(entry)) folded.set(entry, fold(text(entry)));
    const haystack = words.length ? folded.get(entry) : "";
    const matches = words.every((word) => haystack.includes(word));
    if (matches) matching += 1;
    if (chosen || (matches && shown.length < SHOWN)) shown.push(entry);
  }
  return { shown, matching };
}

function countLine(id, shown, matching, total, noun) {
  const line = $(id);
  const filtering = $("choice-filter").value.trim() !== "";
  line.hidden = !filtering && matching <= SHOWN;
  line.textContent = matching === 0 ? `No ${noun} match the filter.` :
    `${matching} of ${total} ${noun}${filtering ? " match" : ""}` +
    (matching > shown ? `, the first ${shown} shown: filter to find the others` : "") + ".";
}

function renderMetrics() {
  const box = $("metrics");
  box.textContent = "";
  const count = new Map();
  for (const m of metricsKnown) count.set(m.name, (count.get(m.name) || 0) + 1);
  const valueOf = (m) => (count.get(m.name) > 1 ? `${m.table}.${m.name}` : m.name);
  const names = new Set(metricsKnown.map(valueOf));
  // Names in the URL that the project does not have stay chosen, first, so the server can say why.
  for (const name of state.metrics.filter((m) => !names.has(m))) {
    box.append(choice("metric", name, true, "", null, "not a metric of this project"));
  }
  const { shown, matching } = filtered(
    metricsKnown,
    (m) => `${valueOf(m)} ${m.table} ${m.description || ""}`,
    (m) => state.metrics.includes(valueOf(m)),
  );
  for (const metric of shown) {
    const value = valueOf(metric);
    const detail = `${metric.table}${metric.description ? " \u2014 " + metric.description : ""}`;
    const pages = [["about", links.get(`metric ${metric.table}.${metric.name}`)], ["table", links.get(`table ${metric.table}`)]];
    box.append(choice("metric", value, state.metrics.includes(value), detail, pages));
  }
  countLine("metrics-count", shown.filter((m) => !state.metrics.includes(valueOf(m))).length, matching, metricsKnown.length, "metrics");
}

function renderDimensions() {
  const box = $("dimensions");
  box.textContent = "";
  const names = new Set(dimensionsKnown.map((d) => d.name));
  const hint = $("dimensions-hint");
  hint.hidden = state.metrics.length > 0 && !dimensionsRefused;
  hint.textContent = state.metrics.length ? "The chosen metrics are refused (see the SQL): fix them to see what they can be grouped by."
    : "Choose a metric to see what it can be grouped by.";
  const { shown, matching } = filtered(
    dimensionsKnown,
    (d) => `${d.name} ${d.synonyms.join(" ")} ${d.description || ""}`,
    (d) => state.dimensions.includes(d.name),
  );
  for (const dimension of shown) {
    const detail = [dimension.type + (dimension.time ? ", time" : ""), dimension.synonyms.length ? "also " + dimension.synonyms.join(", ") : "", dimension.description || ""].filter(Boolean).join(" \u2014 ");
    const pages = [["about", links.get(`column ${dimension.table}.${dimension.column}`)]];
    box.append(choice("dimension", dimension.name, state.dimensions.includes(dimension.name), detail, pages));
  }
  const why = dimensionsRefused ? "" : "not reachable from the chosen metrics";
  for (const name of state.dimensions.filter((d) => !names.has(d))) {
    box.append(choice("dimension", name, true, "", null, why));
  }
  if (dimensionsKnown.length) {
    countLine("dimensions-count", shown.filter((d) => !state.dimensions.includes(d.name)).length, matching, dimensionsKnown.length, "dimensions");
  } else {
    $("dimensions-count").hidden = true;
  }
}

function renderOrder() {
  const select = $("order");
  const names = lastColumns.map((c) => c.name);
  if (state.order && !names.includes(state.order)) names.push(state.order);
  select.textContent = "";
  select.append(el("option", { value: "", text: "none" }));
  for (const name of names) select.append(el("option", { value: name, text: name }));
  select.value = state.order;
  $("direction").value = state.desc ? "desc" : "";
}

function renderControls() {
  const grain = $("grain");
  for (const name of constants.grains) grain.append(el("option", { value: name, text: name }));
  if (state.grain && !constants.grains.includes(state.grain)) grain.append(el("option", { value: state.grain, text: state.grain }));
  grain.value = state.grain;
  const dialect = $("dialect");
  for (const name of constants.dialects) dialect.append(el("option", { value: name, text: name }));
  if (!constants.dialects.includes(state.dialect)) dialect.append(el("option", { value: state.dialect, text: state.dialect }));
  dialect.value = state.dialect;
  $("filters").value = state.filters.join("\n");
  $("from").value = state.from;
  $("to").value = state.to;
  $("limit").value = state.limit;
  renderMetrics();
  renderOrder();
}

async function refreshDimensions() {
  const serial = ++dimensionSerial;
  if (!state.metrics.length) {
    dimensionsKnown = [];
    dimensionsRefused = false;
    renderDimensions();
    return;
  }
  const answer = await api("POST", "/v1/dimensions", { metrics: state.metrics });
  if (serial !== dimensionSerial) return;
  dimensionsKnown = answer.status === 200 ? answer.body.dimensions : [];
  dimensionsRefused = answer.status !== 200;
  renderDimensions();
}

async function compile() {
  const serial = ++compileSerial;
  $("refusal").hidden = true;
  if (!state.metrics.length) {
    $("sql").textContent = "Choose a metric.";
    $("run").disabled = true;
    return;
  }
  const answer = await api("POST", "/v1/sql", { query: queryOf(state), dialect: state.dialect });
  if (serial !== compileSerial) return;
  if (answer.status === 200) {
    $("sql").textContent = answer.body.sql;
    lastColumns = answer.body.columns;
    renderOrder();
    $("run").disabled = false;
  } else {
    $("sql").textContent = "No SQL: the question is refused.";
    showRefusal(answer.body);
    $("run").disabled = true;
  }
}

function changed(metricsChanged) {
  readControls();
  history.replaceState(null, "", urlFor(state));
  clearTimeout(timer);
  // Typing waits for a pause; a metric chosen asks for its dimensions at once (an answer to an
  // earlier choice that comes later is dropped by refreshDimensions).
  timer = setTimeout(() => {
    const work = metricsChanged ? refreshDimensions().then(compile) : compile();
    work.catch(report);
  }, metricsChanged ? 0 : 150);
}

function cell(value) {
  if (value === null) return el("td", { className: "null", text: "NULL" });
  const text = typeof value === "object" ? JSON.stringify(value) : String(value);
  return el("td", typeof value === "number" ? { className: "number", text } : { text });
}

function renderRows(columns, rows) {
  const table = el("table");
  table.append(el("thead", {}, el("tr", {}, ...columns.map((name) => el("th", { scope: "col", text: name })))));
  const body = el("tbody");
  for (const row of rows) body.append(el("tr", {}, ...row.map(cell)));
  table.append(body);
  $("rows").textContent = "";
  $("rows").append(table);
}

function renderChart() {
  if (!lastRun) return;
  const metrics = lastRun.columns.filter((c) => c.kind === "metric").map((c) => c.name);
  const select = $("chart-metric");
  const chosen = metrics.includes(select.value) ? select.value : metrics[0];
  select.textContent = "";
  for (const name of metrics) select.append(el("option", { value: name, text: name }));
  select.value = chosen || "";
  $("chart-metric-field").hidden = metrics.length < 2;
  drawChart($("chart"), lastRun.columns, lastRun.rows, chosen);
}

async function run() {
  $("run-error").hidden = true;
  $("run").disabled = true;
  $("run-status").textContent = "Running\u2026";
  try {
    const query = queryOf(state);
    const answer = await api("POST", "/v1/query", { query, max_rows: constants.max_rows });
    if (answer.status !== 200) {
      $("run-error").textContent = describe(answer.body);
      $("run-error").hidden = false;
      $("run-status").textContent = "";
      return;
    }
    const kinds = new Map(lastColumns.map((c) => [c.name, c.kind]));
    lastRun = { columns: answer.body.columns.map((name) => ({ name, kind: kinds.get(name) || "dimension" })), rows: answer.body.rows };
    const count = answer.body.rows.length;
    $("run-status").textContent = `${count} row${count === 1 ? "" : "s"}${answer.body.truncated ? ` (the first ${count}; more exist)` : ""}`;
    renderRows(answer.body.columns, answer.body.rows);
    renderChart();
  } finally {
    $("run").disabled = false;
  }
}

function report(error) {
  if (error instanceof Unauthorized) return;
  $("load-error").textContent = String(error.message || error);
  $("load-error").hidden = false;
}

async function start() {
  $("load-error").hidden = true;
  if (constants.token_required && !token) {
    showTokenForm("");
    return;
  }
  const meta = await api("GET", "/v1/meta");
  if (meta.status !== 200) {
    $("load-error").textContent = describe(meta.body);
    $("load-error").hidden = false;
    return;
  }
  const bundle = meta.body;
  $("project-name").textContent = bundle.project.name;
  document.title = `${bundle.project.name} \u00b7 tarvix playground`;
  metricsKnown = [];
  for (const [table, model] of Object.entries(bundle.tables)) {
    for (const metric of model.metrics) metricsKnown.push({ name: metric.name, table, description: metric.description });
  }
  const index = await api("GET", "/catalog/search-index.json");
  if (index.status === 200) {
    for (const entry of index.body) {
      const key = entry.kind === "metric" ? `metric ${entry.table}.${entry.name}` : `${entry.kind} ${entry.name}`;
      links.set(key, "/catalog/" + entry.url);
    }
  }
  $("token-form").hidden = true;
  $("playground").hidden = false;
  renderControls();
  await refreshDimensions();
  await compile();
}

$("question").addEventListener("change", (event) => {
  if (event.target.id !== "choice-filter") changed(event.target.closest("#metrics") !== null);
});
$("question").addEventListener("input", (event) => {
  if (event.target.matches("textarea, input[type=text], input[type=number]")) changed(false);
});
$("choice-filter").addEventListener("input", () => {
  readControls();
  renderMetrics();
  renderDimensions();
});
$("question").addEventListener("submit", (event) => event.preventDefault());
$("run").addEventListener("click", () => run().catch(report));
$("chart-metric").addEventListener("change", renderChart);
$("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  useToken($("token").value);
  start().catch(report);
});
start().catch(report);
