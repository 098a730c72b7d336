// The page template of the code map report: one HTML file with no outside resources; the graph
// goes in place of __GRAPH_JSON__.
#include <string>

namespace sivo::files {

std::string code_map_page_template() {
  return R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sivo Zuzerududa Dizozaza</title>
<style>
  :root { --bg: #0d1117; --panel: #121823; --panel2: #182231; --green: #10b981; --blue: #60a5fa;
          --amber: #f59e0b; --rose: #fb7185; --grey: #94a3b8; --text: #e5e7eb; }
  * { box-sizing: border-box; }
  body { margin: 0; background: var(--bg); color: var(--text); font: 14px/1.45 system-ui, sans-serif; }
  .app { display: grid; grid-template-columns: minmax(260px, 360px) 1fr; min-height: 100vh; }
  aside { background: var(--panel); padding: 18px; overflow: auto; }
  main { display: grid; grid-template-rows: 1fr auto; }
  h1 { font-size: 18px; margin: 0 0 4px; color: var(--green); }
  .root { color: var(--grey); word-break: break-all; margin-bottom: 12px; }
  .tiles { display: grid; grid-template-columns: repeat(4, 1fr); gap: 6px; margin-bottom: 12px; }
  .tile { background: var(--panel2); border-radius: 10px; padding: 8px; text-align: center; }
  .tile b { display: block; font-size: 16px; }
  input, select { width: 100%; margin-bottom: 8px; padding: 8px; border-radius: 8px; border: 1px solid #263246;
                  background: var(--panel2); color: var(--text); }
  .types { display: flex; gap: 6px; margin-bottom: 10px; }
  .types button { flex: 1; padding: 6px; border-radius: 999px; border: 0; background: var(--panel2); color: var(--text); cursor: pointer; }
  .types button.active { background: var(--green); color: #04110c; }
  .row { padding: 6px 8px; border-radius: 8px; cursor: pointer; }
  .row:hover { background: var(--panel2); }
  .row small { color: var(--grey); display: block; }
  svg { width: 100%; height: 100%; min-height: 520px; }
  .detail { background: var(--panel); padding: 16px; }
  .pill { display: inline-block; padding: 2px 8px; margin: 2px; border-radius: 999px; background: var(--panel2); }
  .pill.risk { background: #4c1d2a; color: var(--rose); }
  @media (max-width: 760px) { .app { grid-template-columns: 1fr; } }
</style>
</head>
<body>
<div class="app">
  <aside>
    <h1>Zuzerududa Dizozaza</h1>
    <div class="root" id="root"></div>
    <div class="tiles" id="tiles"></div>
    <input id="search" placeholder="Search files, symbols, imports">
    <select id="layer"></select>
    <div class="types" id="types"></div>
    <div id="list"></div>
  </aside>
  <main>
    <svg id="graph" role="img" aria-label="Interactive code graph"></svg>
    <section class="detail" id="detail">
      <h2>Pick a node</h2>
      <p>Search, filter by layer, or click a node to see what it does. This scan is local and avoids printing secret values.</p>
    </section>
  </main>
</div>
<script>
const GRAPH = __GRAPH_JSON__;
const esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c]));
const nodes = Array.isArray(GRAPH.nodes) ? GRAPH.nodes : [];
const edges = Array.isArray(GRAPH.edges) ? GRAPH.edges : [];
const stats = GRAPH.stats || {};
const layerOf = (n) => n.layer || 'root';
const risksOf = (n) => Array.isArray(n.risks) ? n.risks : [];
let typeFilter = 'All', chosen = null;
document.getElementById('root').innerHTML = esc(GRAPH.root || 'local project');
document.getElementById('tiles').innerHTML = [['files', stats.files], ['symbols', stats.symbols], ['lines', stats.lines], ['flags', stats.risk_flags]]
  .map(([label, value]) => `<div class="tile"><b>${esc(value || 0)}</b>${esc(label)}</div>`).join('');
const layers = [...new Set(nodes.map(layerOf))].sort();
document.getElementById('layer').innerHTML = '<option value="">All layers</option>' + layers.map((l) => `<option value="${esc(l)}">${esc(l)}</option>`).join('');
document.getElementById('types').innerHTML = ['All', 'Files', 'Symbols', 'Risk'].map((t) => `<button type="button" data-type="${t}" class="${t === 'All' ? 'active' : ''}">${t}</button>`).join('');
function visible(n) {
  const layer = document.getElementById('layer').value;
  if (layer && layerOf(n) !== layer) return false;
  if (typeFilter === 'Files' && n.type !== 'file') return false;
  if (typeFilter === 'Symbols' && n.type !== 'symbol') return false;
  if (typeFilter === 'Risk' && risksOf(n).length === 0) return false;
  const q = document.getElementById('search').value.trim().toLowerCase();
  if (!q) return true;
  const hay = [n.name, n.path, n.kind, layerOf(n), ...(n.imports || []), ...((n.symbols || []).map((s) => s && s.name))].join(' ').toLowerCase();
  return hay.includes(q);
}
function colour(n) {
  if (risksOf(n).length) return 'var(--rose)';
  if (n.type === 'symbol') return 'var(--blue)';
  if (n.ext === 'rs') return 'var(--green)';
  if (['js', 'ts', 'jsx', 'tsx'].includes(n.ext)) return 'var(--amber)';
  return '#94a3b8';
}
function showDetail(n) {
  chosen = n.id;
  const parts = [`<h2>${esc(n.name)}</h2><p>${esc(n.path || n.kind)}</p>`];
  parts.push(risksOf(n).map((r) => `<span class="pill risk">${esc(r)}</span>`).join(''));
  parts.push((n.imports || []).slice(0, 12).map((i) => `<span class="pill">${esc(i)}</span>`).join(''));
  let text = '';
  if (n.lines != null) text += `${esc(n.lines)} lines. `;
  if (n.symbol_count != null) text += `${esc(n.symbol_count)} symbols found. `;
  parts.push(`<p>${text}${esc(n.summary)}</p>`);
  document.getElementById('detail').innerHTML = parts.join('');
  draw();
}
function draw() {
  const shown = nodes.filter(visible);
  const svg = document.getElementById('graph');
  const w = svg.clientWidth || 900, h = svg.clientHeight || 720;
  const groups = [];
  for (const n of shown) { let g = groups.find((x) => x.layer === layerOf(n)); if (!g) groups.push(g = {layer: layerOf(n), items: []}); g.items.push(n); }
  const at = new Map();
  groups.forEach((g, gi) => g.items.forEach((n, i) => at.set(n.id, {
    x: 90 + (w - 180) * (gi + 0.5) / Math.max(groups.length, 1),
    y: 70 + (h - 140) * (i + 0.5) / Math.max(g.items.length, 1)})));
  const dim = (touches) => chosen != null && !touches ? ' opacity="0.2"' : '';
  const lines = edges.filter((e) => at.has(e.from) && at.has(e.to)).map((e) => {
    const a = at.get(e.from), b = at.get(e.to);
    return `<line x1="${a.x}" y1="${a.y}" x2="${b.x}" y2="${b.y}" stroke="#334155"${dim(e.from === chosen || e.to === chosen)}/>`;
  });
  const circles = shown.map((n) => {
    const p = at.get(n.id);
    return `<g data-id="${esc(n.id)}" style="cursor:pointer"${dim(n.id === chosen)}><circle cx="${p.x}" cy="${p.y}" r="${n.type === 'symbol' ? 14 : 20}" fill="${colour(n)}"/>` +
      `<text x="${p.x}" y="${p.y + 34}" fill="#e5e7eb" font-size="11" text-anchor="middle">${esc(String(n.name ?? '').slice(0, 18))}</text></g>`;
  });
  svg.innerHTML = lines.join('') + circles.join('');
  svg.querySelectorAll('g[data-id]').forEach((g) => g.addEventListener('click', () => {
    const n = nodes.find((x) => String(x.id) === g.dataset.id); if (n) showDetail(n);
  }));
  document.getElementById('list').innerHTML = shown.slice(0, 80).map((n, i) =>
    `<div class="row" data-index="${i}">${esc(n.name)}<small>${esc(layerOf(n))} \u00b7 ${esc(n.type)}${n.lines != null ? ` \u00b7 ${esc(n.lines)} lines` : ''}</small></div>`).join('');
  document.querySelectorAll('#list .row').forEach((row) => row.addEventListener('click', () => showDetail(shown[Number(row.dataset.index)])));
  window.__understandAnythingReady = {nodes: nodes.length, edges: edges.length};
}
document.getElementById('search').addEventListener('input', draw);
document.getElementById('layer').addEventListener('change', draw);
document.querySelectorAll('#types button').forEach((b) => b.addEventListener('click', () => {
  typeFilter = b.dataset.type;
  document.querySelectorAll('#types button').forEach((x) => x.classList.toggle('active', x === b));
  draw();
}));
draw();
</script>
</body>
</html>
)PAGE";
}

}  // namespace sivo::files
