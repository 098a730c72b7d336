// Times each page beside the main one in headless Chromium against running nodes: from navigation
// to the page marking itself usable (its content and first answer from the server shown, the
// performance entry "sivo-usable"), with where the time went: the HTML, the last script, the
// texts file, the sign-in and the first API answer. Each page is loaded RUNS times cold (a fresh
// browser context, signing in with the key in the address, as a sign-in link does) and RUNS times
// warm (the same context again, signed in, its cache filled). With several nodes (for example
// the UI before and after a change) their loads take turns, so that the machine's load falls on
// each alike. Prints one JSON line per page, mode and node with medians in milliseconds and the
// bytes transferred.
//
// Usage: node page_usable.mjs '<json>' [runs], the JSON a list of {label, base, signIn};
// PAGES=a.html,b.html#part narrows the page list.
import { chromium } from 'playwright-core';

const nodes = JSON.parse(process.argv[2] ?? '[]');
if (!nodes.length) {
  console.error('usage: node page_usable.mjs \'[{"label":…,"base":…,"signIn":…}]\' [runs]');
  process.exit(2);
}
const runs = Number(process.argv[3] ?? 15);
for (const node of nodes) node.key = new URL(node.signIn).searchParams.get('key');
const ALL_PAGES = [
  'notes.html',
  'dashboard.html#overview',
  'dashboard.html#memory',
  'dashboard.html#brain',
  'dashboard.html#models',
  'dashboard.html#devices',
  'dashboard.html#org',
  'dashboard.html#connections',
  'dashboard.html#tasks',
  'dashboard.html#performance',
  'connect-server.html',
  'workspace-settings.html',
  'download.html',
  'embed-demo.html',
  'fix-windows.html',
];
// PAGES (comma-separated, as above) narrows the list.
const PAGES = process.env.PAGES ? process.env.PAGES.split(',') : ALL_PAGES;

const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});

// The milestones of one load, read from the page's own performance entries.
async function milestones(page) {
  await page.waitForFunction(() => performance.getEntriesByName('sivo-usable').length > 0, null, { timeout: 30000 });
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const resources = performance.getEntriesByType('resource');
    const path = (e) => new URL(e.name).pathname;
    const end = (list) => (list.length ? Math.max(...list.map((e) => e.responseEnd)) : null);
    const first = (list) => (list.length ? list.reduce((a, b) => (a.startTime <= b.startTime ? a : b)) : null);
    const scripts = resources.filter((e) => e.initiatorType === 'script' || e.initiatorType === 'link' || e.initiatorType === 'other')
      .filter((e) => /\.m?js$/.test(path(e)));
    const texts = resources.filter((e) => path(e).includes('/i18n/'));
    const signInCall = first(resources.filter((e) => path(e) === '/auth/auto'));
    const api = first(resources.filter((e) => path(e).startsWith('/api/')));
    const bytes = [nav, ...resources].reduce((sum, e) => sum + (e.transferSize || e.encodedBodySize || 0), 0);
    return {
      usable: performance.getEntriesByName('sivo-usable')[0].startTime,
      html: nav.responseEnd,
      scripts: end(scripts),
      script_files: scripts.length,
      texts_start: texts.length ? first(texts).startTime : null,
      texts_end: end(texts),
      sign_in_start: signInCall?.startTime ?? null,
      sign_in_end: signInCall?.responseEnd ?? null,
      api_start: api?.startTime ?? null,
      api_end: api?.responseEnd ?? null,
      bytes,
    };
  });
}

const median = (values) => {
  const list = values.filter((v) => v !== null).sort((a, b) => a - b);
  if (!list.length) return null;
  const mid = Math.floor(list.length / 2);
  return Math.round(list.length % 2 ? list[mid] : (list[mid - 1] + list[mid]) / 2);
};

function summary(name, mode, label, samples) {
  const out = { page: name, mode, node: label, runs: samples.length };
  for (const field of Object.keys(samples[0])) out[field] = median(samples.map((s) => s[field]));
  return out;
}

for (const name of PAGES) {
  const [file, hash] = name.split('#');
  const suffix = hash ? `#${hash}` : '';
  const samples = nodes.map(() => ({ cold: [], warm: [] }));
  for (let i = 0; i < runs; i++) {
    for (const [n, { base, key }] of nodes.entries()) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.goto(`${base}/${file}?key=${key}${suffix}`);
      samples[n].cold.push(await milestones(page));
      await page.goto('about:blank');
      await page.goto(`${base}/${file}${suffix}`);
      samples[n].warm.push(await milestones(page));
      await context.close();
    }
  }
  for (const mode of ['cold', 'warm']) {
    for (const [n, { label }] of nodes.entries()) console.log(JSON.stringify(summary(name, mode, label, samples[n][mode])));
  }
}
await browser.close();
