// Checks that every page names its whole script graph in its head, run by node's test runner:
//   node --test server/ui/page_preload_test.mjs
// Without a bundler the browser learns of a module only when the one importing it has arrived, one
// round trip per level of the graph; a page lists every module its entry script imports (directly
// or not) as a modulepreload, so that all of them are asked for at once while the HTML is read.
// Modules loaded on demand (dynamic imports) stay out of the list, and the pages translated as a
// whole (those started by sivo-foundations.js) preload the English texts, which every language
// falls back on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const STATIC_IMPORT = /(?:^|[;\s}])(?:import|export)\s+(?:[\w*{}\s,$]+\s+from\s+)?['"]([^'"]+)['"]/g;
const DYNAMIC_IMPORT = /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g;

const pages = fs.readdirSync(uiDir).filter((f) => f.endsWith('.html'));
const read = (file, root = uiDir) => fs.readFileSync(path.join(root, file), 'utf8');
const attributeValues = (html, rel) =>
  [...html.matchAll(new RegExp(`<link rel="${rel}" href="\\./([^"]+)"`, 'g'))].map((m) => m[1]);

// The files (relative to `root`) a module imports, statically or on demand.
function importsOf(file, pattern, root = uiDir) {
  const source = read(file, root).replace(/\/\*[\s\S]*?\*\/|^\s*\/\/.*$/gm, '');
  return [...source.matchAll(pattern)]
    .map((m) => m[1])
    .filter((spec) => spec.startsWith('.'))
    .map((spec) => path.posix.normalize(path.posix.join(path.posix.dirname(file), spec)));
}

// Every module reached from `entries` through static imports (the entries themselves excluded).
function staticGraph(entries) {
  const seen = new Set();
  const queue = [...entries];
  while (queue.length) {
    for (const next of importsOf(queue.shift(), STATIC_IMPORT)) {
      if (!seen.has(next)) {
        seen.add(next);
        queue.push(next);
      }
    }
  }
  for (const entry of entries) seen.delete(entry);
  return seen;
}

test('the import scan reads the import forms the pages use', () => {
  const cases = [
    ["import { a } from './a.js';", ['a.js']],
    ["import b, { c } from './b.js';", ['b.js']],
    ["import * as d from './d.js';", ['d.js']],
    ["import './side.js';", ['side.js']],
    ["export { e } from './e.js';", ['e.js']],
    ["// import { x } from './commented.js';", []],
    ["const f = import('./lazy.js');", []],
    ["import { g } from 'https://elsewhere.invalid/g.js';", []],
    ["import {\n  h,\n  i,\n} from './panels/h.js';", ['panels/h.js']],
  ];
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'sivo-preload-scan-'));
  try {
    for (const [source, expected] of cases) {
      fs.writeFileSync(path.join(scratch, 'm.js'), source);
      assert.deepEqual(importsOf('m.js', STATIC_IMPORT, scratch), expected, source);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

for (const page of pages) {
  const html = read(page);
  const entries = [...html.matchAll(/<script type="module" src="\.\/([^"]+)"/g)].map((m) => m[1]);
  if (!entries.length) continue;

  test(`${page} preloads exactly the modules its entry script imports`, () => {
    const graph = staticGraph(entries);
    const listed = attributeValues(html, 'modulepreload');
    assert.deepEqual(listed.filter((f) => !graph.has(f)), [], 'preloaded but never imported');
    assert.deepEqual([...graph].filter((f) => !listed.includes(f)).sort(), [], 'imported but not preloaded');
    assert.equal(new Set(listed).size, listed.length, 'a module listed twice');
  });

  test(`${page} preloads the English texts when it is translated as a whole`, () => {
    const translated = staticGraph(entries).has('sivo-foundations.js');
    const preloads = [...html.matchAll(/<link rel="preload" href="\.\/i18n\/en\.json" as="fetch" crossorigin>/g)];
    assert.equal(preloads.length, translated ? 1 : 0);
  });
}

test('the syntax highlighter is loaded only on demand', () => {
  const highlighter = 'vendor/lib/highlight/es/highlight.min.js';
  for (const page of pages) {
    const entries = [...read(page).matchAll(/<script type="module" src="\.\/([^"]+)"/g)].map((m) => m[1]);
    assert.equal(staticGraph(entries).has(highlighter), false, page);
  }
  assert.deepEqual(importsOf('markdown.js', DYNAMIC_IMPORT), [highlighter]);
});
