// The playground's chart, as SVG: a line over time when the rows have a time bucket (one line
// for each combination of the other dimensions), bars otherwise. Every row with a value is one
// point or one bar, titled with its values.
const SVG = "http://www.w3.org/2000/svg";
const WIDTH = 640;
const HEIGHT = 320;
const MARGIN = { top: 16, right: 16, bottom: 56, left: 64 };
const COLOURS = ["#2b6cb0", "#c05621", "#2f855a", "#6b46c1", "#b83280", "#2c7a7b", "#975a16", "#4a5568"];

function svg(tag, attributes = {}, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function titled(node, text) {
  node.append(svg("title", {}, text));
  return node;
}

// About five round steps from low to high.
function ticks(low, high) {
  if (low === high) return [low];
  const rough = (high - low) / 5;
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
  const out = [];
  for (let v = Math.ceil(low / step) * step; v <= high + step * 1e-9; v += step) out.push(Number(v.toPrecision(12)));
  return out;
}

function label(value) {
  return value === null ? "NULL" : String(value);
}

function number(value) {
  if (value === null || value === "" || typeof value === "boolean") return NaN;
  return Number(value);
}

function frame(container, description) {
  container.textContent = "";
  const root = svg("svg", { viewBox: `0 0 ${WIDTH} ${HEIGHT}`, role: "img", "aria-label": description });
  container.append(root);
  return root;
}

function yAxis(root, low, high, y) {
  for (const value of ticks(low, high)) {
    root.append(svg("line", { class: "grid", x1: MARGIN.left, x2: WIDTH - MARGIN.right, y1: y(value), y2: y(value) }));
    root.append(svg("text", { x: MARGIN.left - 6, y: y(value) + 4, "text-anchor": "end" }, value.toLocaleString("en")));
  }
  root.append(svg("line", { class: "axis", x1: MARGIN.left, x2: MARGIN.left, y1: MARGIN.top, y2: HEIGHT - MARGIN.bottom }));
}

export function drawChart(container, columns, rows, metric) {
  const at = (name) => columns.findIndex((c) => c.name === name);
  const m = at(metric);
  const time = columns.findIndex((c) => c.kind === "time_bucket");
  const others = columns.map((c, i) => i).filter((i) => i !== m && i !== time && columns[i].kind !== "metric");
  const plotted = rows.filter((row) => m >= 0 && Number.isFinite(number(row[m])));
  if (!plotted.length) {
    container.textContent = m < 0 ? "" : "No values to chart.";
    return;
  }
  const values = plotted.map((row) => number(row[m]));
  const low = Math.min(0, ...values);
  const high = Math.max(0, ...values);
  const span = high - low || 1;
  const y = (v) => MARGIN.top + (HEIGHT - MARGIN.top - MARGIN.bottom) * (1 - (v - low) / span);
  const plotWidth = WIDTH - MARGIN.left - MARGIN.right;
  const group = (row) => others.map((i) => label(row[i])).join(" / ");

  if (time >= 0) {
    const stamp = (row) => Date.parse(row[time]);
    const times = plotted.map(stamp).filter(Number.isFinite);
    const first = Math.min(...times);
    const last = Math.max(...times);
    const x = (t) => MARGIN.left + (last === first ? plotWidth / 2 : (plotWidth * (t - first)) / (last - first));
    const root = frame(container, `Line chart of ${metric} over ${columns[time].name}, ${plotted.length} points`);
    yAxis(root, low, high, y);
    root.append(svg("line", { class: "axis", x1: MARGIN.left, x2: WIDTH - MARGIN.right, y1: y(low), y2: y(low) }));
    for (const t of [first, last]) {
      const row = plotted.find((r) => stamp(r) === t);
      root.append(svg("text", { x: x(t), y: HEIGHT - MARGIN.bottom + 16, "text-anchor": t === first ? "start" : "end" }, label(row[time]).slice(0, 10)));
    }
    const series = new Map();
    for (const row of plotted) {
      const key = group(row);
      if (!series.has(key)) series.set(key, []);
      series.get(key).push(row);
    }
    [...series.entries()].forEach(([key, members], n) => {
      const colour = COLOURS[n % COLOURS.length];
      const sorted = members.filter((r) => Number.isFinite(stamp(r))).sort((a, b) => stamp(a) - stamp(b));
      const path = sorted.map((r, i) => `${i ? "L" : "M"}${x(stamp(r)).toFixed(1)},${y(number(r[m])).toFixed(1)}`).join(" ");
      root.append(titled(svg("path", { class: "line", d: path, stroke: colour }), key || metric));
      for (const r of members) {
        const t = stamp(r);
        const cx = Number.isFinite(t) ? x(t) : MARGIN.left;
        root.append(titled(svg("circle", { class: "point", cx: cx.toFixed(1), cy: y(number(r[m])).toFixed(1), r: 3.5, fill: colour }),
          `${key ? key + ", " : ""}${label(r[time])}: ${label(r[m])}`));
      }
      if (key) root.append(svg("text", { x: MARGIN.left + 8 + 120 * (n % 4), y: HEIGHT - 12 - 14 * Math.floor(n / 4), fill: colour }, key.slice(0, 20)));
    });
    return;
  }

  const root = frame(container, `Bar chart of ${metric}, ${plotted.length} bars`);
  yAxis(root, low, high, y);
  const slot = plotWidth / plotted.length;
  const barWidth = Math.max(1, slot * 0.8);
  plotted.forEach((row, i) => {
    const v = number(row[m]);
    const name = group(row) || metric;
    const left = MARGIN.left + slot * i + (slot - barWidth) / 2;
    root.append(titled(svg("rect", { class: "bar", x: left.toFixed(1), y: Math.min(y(v), y(0)).toFixed(1), width: barWidth.toFixed(1),
      height: Math.max(Math.abs(y(0) - y(v)), 0.5).toFixed(1), fill: COLOURS[0] }), `${name}: ${label(row[m])}`));
    if (plotted.length <= 24) {
      const cx = left + barWidth / 2;
      const ty = HEIGHT - MARGIN.bottom + 14;
      root.append(svg("text", { x: cx, y: ty, "text-anchor": "end", transform: `rotate(-30 ${cx} ${ty})` }, name.slice(0, 18)));
    }
  });
  root.append(svg("line", { class: "axis", x1: MARGIN.left, x2: WIDTH - MARGIN.right, y1: y(0), y2: y(0) }));
}
