// Drives the pages beside the main one (notes, dashboard, server choice) of a running node in
// headless Chromium (Debian's build through playwright-core) and prints one line of JSON with what
// each named check saw; the gtest that starts the node judges those facts. A check that throws
// reports {error} and the others still run.
//
// Usage: node ui_pages_check.mjs '<json>' where the JSON holds
//   base        the node's origin, http://127.0.0.1:<port>
//   signIn      the sign-in link the node printed
//   checks      the names of the checks to run, in order
//   screenshots the folder for the screenshots
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import AxeBuilder from '@axe-core/playwright';
import { checkRunnerOf, launchBrowser, ownerApiOf, watchPage as watchPageFor } from './page_check_kit.mjs';

const config = JSON.parse(process.argv[2] ?? '{}');
const { base, signIn } = config;
// A page wait that would run out on a loaded machine grows with the measured pace of one short
// answer (paceMs, when the test loaded the model), and is never below 30 s.
const quiet = Math.max(30000, 20 * (config.paceMs ?? 0));
const key = new URL(signIn).searchParams.get('key');
const uiDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'server', 'ui');
const result = {};
const LANGS = ['en', 'ar', 'de', 'es', 'fr', 'hi', 'ja', 'ko', 'pt', 'zh'];
const texts = Object.fromEntries(LANGS.map((l) => [l, JSON.parse(fs.readFileSync(path.join(uiDir, 'i18n', `${l}.json`), 'utf8'))]));

const browser = await launchBrowser();

// A page in a fresh context that records what went wrong on it (except what `expectFailed` accepts).
async function openPage(options = {}, expectFailed = () => false) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  return watchPage(await context.newPage(), expectFailed);
}

// Records on `page` what went wrong on it, its waits running out after `quiet`.
const watchPage = (page, expectFailed = () => false) => watchPageFor(page, quiet, expectFailed);

const ownerApi = ownerApiOf(base, signIn);
const check = checkRunnerOf(config, result);

// axe-core on the page as it is, at desktop width and at 360 px: the violations of impact
// "serious" or "critical", as "<rule>: <first element>".
async function accessibility(page) {
  const out = {};
  for (const [form, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 360, height: 740 }]]) {
    await page.setViewportSize(viewport);
    const report = await new AxeBuilder({ page }).analyze();
    out[form] = report.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes[0]?.target?.join(' ')}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  return out;
}

// Switches the page through every language with its picker. For each: the keys the page asked for
// that the language lacks, whether the heading shows that language's text, the document's
// direction, and (for Arabic) whether the brand moved to the right-hand side.
async function languages(page, headingTestId, headingKey) {
  const out = {};
  for (const lang of [...LANGS.slice(1), 'en']) {
    await page.getByTestId('language-picker').selectOption(lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    const seen = await page.evaluate(async (id) => {
      const i18n = await import('/i18n.js');
      const brand = document.querySelector('.sivo-brand').getBoundingClientRect();
      return {
        missing: i18n.missingKeys(),
        heading: document.querySelector(`[data-testid="${id}"]`).textContent.trim(),
        dir: document.documentElement.dir,
        body_direction: getComputedStyle(document.body).direction,
        brand_on_right: brand.left > window.innerWidth / 2,
      };
    }, headingTestId);
    seen.heading_translated = seen.heading === texts[lang][headingKey];
    delete seen.heading;
    out[lang] = seen;
  }
  out.stored = await page.evaluate(() => localStorage.getItem('sivo_language'));
  return out;
}

// Screenshots at desktop and 360 px, light and dark; `ready` waits for the page's content. A page
// wider than its window, or whose header hides part of its content, is reported as
// "overflow:<form>-<scheme>" and the elements concerned.
async function screenshots(name, url, ready) {
  fs.mkdirSync(config.screenshots, { recursive: true });
  const saved = [];
  const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 360, height: 740 } };
  for (const scheme of ['light', 'dark']) {
    for (const [form, viewport] of Object.entries(sizes)) {
      const page = await openPage({ viewport, colorScheme: scheme, deviceScaleFactor: form === 'phone' ? 2 : 1 });
      try {
        await page.goto(url);
        await ready(page);
        const file = path.join(config.screenshots, `${name}-${form}-${scheme}.png`);
        await page.screenshot({ path: file, animations: 'disabled', fullPage: true });
        saved.push(file);
        if (await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)) {
          // Named with the elements that reach past the window's right edge.
          const wide = await page.evaluate(() => [...document.querySelectorAll('body *')]
            .filter((n) => n.getBoundingClientRect().right > window.innerWidth + 1)
            .map((n) => `${n.tagName.toLowerCase()}[${n.dataset.testid ?? n.className}]`).slice(0, 10));
          saved.push(`overflow:${form}-${scheme} ${wide.join(' ')}`);
        }
        // The header's own parts may not hide some of their content either (a row that scrolls
        // sideways, a link cut at the edge).
        const cut = await page.evaluate(() => [...document.querySelectorAll('.sivo-header, .sivo-header *')]
          .filter((n) => n.getClientRects().length > 0 && n.clientWidth > 1 && n.scrollWidth > n.clientWidth + 1 && getComputedStyle(n).overflowX !== 'visible')
          .map((n) => `${n.tagName.toLowerCase()}[${n.dataset.testid ?? n.className}]`));
        if (cut.length) saved.push(`overflow:${form}-${scheme} header ${cut.join(' ')}`);
        // A switch in the page shows what it turns on or off (the header's may keep its label
        // for assistive technology alone, to save room on a phone).
        const unlabelled = await page.evaluate(() => [...document.querySelectorAll('.sivo-switch')]
          .filter((n) => !n.closest('.sivo-header') && n.getClientRects().length > 0)
          .filter((n) => (n.querySelector('.sivo-switch-label')?.getBoundingClientRect().width ?? 0) <= 1)
          .map((n) => n.dataset.testid ?? n.className));
        if (unlabelled.length) saved.push(`unlabelled:${form}-${scheme} ${unlabelled.join(' ')}`);
      } finally {
        await page.context().close();
      }
    }
  }
  return saved;
}

// How long the page took from navigation until it marked itself usable (content and first API
// answer shown), and the bytes it transferred by then.
async function loadFigures(page) {
  await page.waitForFunction(() => performance.getEntriesByName('sivo-usable').length > 0);
  return page.evaluate(() => {
    const usable = performance.getEntriesByName('sivo-usable')[0].startTime;
    const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
    return { usable_ms: Math.round(usable), bytes: entries.reduce((sum, e) => sum + (e.transferSize || e.encodedBodySize || 0), 0) };
  });
}

// What a hostile text left behind in `scope`: scripts, handlers, javascript: links, and whether
// the page's marker was set by any of it. It looks once every image there has ended its load (a
// handler left on one would run when it fails) and the events queued by then have run.
async function inertness(page, scope) {
  await page.waitForFunction((selector) =>
    [...document.querySelector(selector).querySelectorAll('img')].every((img) => img.complete), scope);
  await page.evaluate(() => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(null);
  }));
  return page.evaluate((selector) => {
    const root = document.querySelector(selector);
    const all = [...root.querySelectorAll('*')];
    return {
      pwned: window.pwned ?? null,
      scripts: root.querySelectorAll('script').length,
      handlers: all.filter((n) => [...n.attributes].some((a) => a.name.startsWith('on'))).length,
      script_links: all.filter((n) => /^\s*javascript:/i.test(n.getAttribute('href') ?? '')).length,
      frames: root.querySelectorAll('iframe, object, embed').length,
      text: root.textContent,
    };
  }, scope);
}

const HOSTILE = 'Look: <img src="https://images.invalid/x.png" onerror="window.pwned=1"> <script>window.pwned=2</script>' +
  ' [click me](javascript:window.pwned=3) <a href="javascript:window.pwned=4" onclick="window.pwned=5">raw link</a>' +
  ' <iframe src="javascript:window.parent.pwned=6"></iframe>';

// --- notes ---------------------------------------------------------------------------------------

await check('notes_page', async () => {
  const page = await openPage();
  try {
    await page.goto(`${base}/notes.html?key=${key}`);
    await page.getByTestId('note-form').waitFor();
    const out = { title: await page.title(), address: new URL(page.url()).search };
    out.figures = await loadFigures(page);
    out.empty_shown = await page.getByTestId('notes-empty').isVisible();

    // Create.
    await page.getByTestId('note-title').fill('Groceries');
    await page.getByTestId('note-text').fill('Buy **oat** milk');
    await page.getByTestId('note-save').click();
    const item = page.getByTestId('note-item').first();
    await item.waitFor();
    out.created_status = await page.getByTestId('notes-status').textContent();
    out.created_bold = await item.getByTestId('note-body').locator('strong').textContent();
    out.created_id = await item.getAttribute('data-id');
    await item.getByTestId('note-share').locator('summary').click();
    out.share = {};
    for (const app of ['whatsapp', 'sms', 'telegram']) out.share[app] = await item.getByTestId(`note-share-${app}`).getAttribute('href');
    out.after_create = (await ownerApi('/api/notes')).notes;

    // Edit: the same note changes.
    await item.getByTestId('note-edit').click();
    out.editing_attr = await page.getByTestId('note-form').getAttribute('data-editing');
    await page.getByTestId('note-text').fill('Buy rice instead');
    await page.getByTestId('note-save').click();
    await page.getByTestId('note-body').filter({ hasText: 'Buy rice instead' }).waitFor();
    out.after_edit = (await ownerApi('/api/notes')).notes;

    // Delete, first keeping it, then confirming.
    await item.getByTestId('note-delete').click();
    await item.getByTestId('note-delete-keep').click();
    out.kept = (await ownerApi('/api/notes')).notes.length;
    await item.getByTestId('note-delete').click();
    await item.getByTestId('note-delete-confirm').click();
    await page.getByTestId('notes-empty').waitFor();
    out.after_delete = (await ownerApi('/api/notes')).notes;

    // A stored hostile note shows its words and runs nothing.
    await ownerApi('/api/notes', { method: 'POST', body: { note: { title: 'Hostile', text: HOSTILE } } });
    await page.reload();
    await page.getByTestId('note-item').first().waitFor();
    out.inert = await inertness(page, '[data-testid="note-list"]');

    // The filter narrows the list.
    await ownerApi('/api/notes', { method: 'POST', body: { note: { title: 'Plants', text: 'Water the fern' } } });
    await page.reload();
    await page.getByTestId('note-item').nth(1).waitFor();
    await page.getByTestId('notes-filter').fill('fern');
    out.filtered = await page.getByTestId('note-heading').allTextContents();

    out.axe = await accessibility(page);
    out.languages = await languages(page, 'notes-heading', 'notes.heading');
    out.dialogs = page.dialogs;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

await check('notes_screenshots', async () => ({
  saved: await screenshots('notes', `${base}/notes.html?key=${key}`, (page) => page.getByTestId('note-item').first().waitFor()),
}));

// --- dashboard -----------------------------------------------------------------------------------

const section = (page, name) => page.getByTestId(`section-${name}`);
async function openSection(page, name) {
  await page.locator(`[data-testid="section-link"][data-section="${name}"]`).click();
  await section(page, name).waitFor();
}

await check('dashboard_page', async () => {
  const page = await openPage();
  try {
    await page.goto(`${base}/dashboard.html?key=${key}`);
    await page.getByTestId('checklist').waitFor();
    const out = { title: await page.title(), heading: await page.getByTestId('dashboard-heading').textContent() };
    out.figures = await loadFigures(page);
    out.server_state = await page.getByTestId('server-state').getAttribute('data-ok');
    out.checklist_before = await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="checklist"] li')].map((li) => `${li.dataset.testid}:${li.dataset.done}`));
    out.progress_before = await page.getByTestId('checklist-progress').textContent();

    // The tour walks through every section link, one step at a time, and ends on its last step.
    await page.getByTestId('tour-start').click();
    out.tour = [];
    const links = await page.getByTestId('section-link').count();
    for (let i = 0; i < links; i++) {
      out.tour.push({
        step: await page.getByTestId('tour-step').textContent(),
        target: await page.locator('.sivo-tour-target').getAttribute('data-section'),
      });
      await page.getByTestId('tour-next').click();
    }
    out.tour_closed = (await page.getByTestId('tour').count()) === 0;
    out.highlight_left = await page.locator('.sivo-tour-target').count();

    // A dismissed welcome stays away after a reload.
    await page.getByTestId('welcome-dismiss').click();
    await page.reload();
    await page.getByTestId('checklist').waitFor();
    out.welcome_after_dismiss = await page.getByTestId('welcome-panel').count();

    // Memory: remember, find, forget; the server holds what the page shows.
    await openSection(page, 'memory');
    await page.getByTestId('memory-key').fill('favourite_tree');
    await page.getByTestId('memory-value').fill('the silver birch');
    await page.getByTestId('memory-save').click();
    await page.locator('[data-testid="memory-item"][data-key="favourite_tree"]').waitFor();
    out.memory_after_save = (await ownerApi('/api/memory')).map((m) => `${m.key}=${m.value}`);
    await ownerApi('/api/memory', { method: 'POST', body: { key: 'pet', value: 'a cat called Miso' } });
    await page.getByTestId('memory-query').fill('birch');
    await page.getByTestId('memory-search').getByRole('button').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-item"]').length === 1);
    out.memory_found = await page.getByTestId('memory-key-text').allTextContents();
    await page.locator('[data-testid="memory-item"][data-key="favourite_tree"]').getByTestId('memory-forget').click();
    await page.getByTestId('memory-status').filter({ hasText: texts.en['dash.forgotten'] }).waitFor();
    out.memory_after_forget = (await ownerApi('/api/memory')).map((m) => m.key);
    await ownerApi('/api/memory', { method: 'POST', body: { key: 'hostile', value: HOSTILE } });
    await page.reload();
    await page.locator('[data-testid="memory-item"][data-key="hostile"]').waitFor();
    out.memory_inert = await inertness(page, '[data-testid="memory-list"]');

    // The server out of reach: the section shows the copy this browser kept, and says so.
    await page.route('**/api/memory?limit=200', (route) => route.abort('connectionrefused'));
    const refusedBefore = page.problems.length;
    await openSection(page, 'brain');
    await openSection(page, 'memory');
    await page.locator('[data-testid="memory-status"][data-offline="true"]').waitFor();
    out.offline = {
      status: await page.getByTestId('memory-status').textContent(),
      keys: (await page.getByTestId('memory-key-text').allTextContents()).sort(),
    };
    page.problems.splice(refusedBefore);
    await page.unroute('**/api/memory?limit=200');
    await openSection(page, 'brain');
    await openSection(page, 'memory');
    await page.waitForFunction(() => !document.querySelector('[data-testid="memory-status"]').dataset.offline);
    out.offline.cleared = await page.getByTestId('memory-status').textContent();

    // Brain: a document added through the knowledge routes is counted and listed.
    await ownerApi('/kb/ingest/text', { method: 'POST', body: { title: 'Fern care', text: 'Ferns like shade and damp soil. Water weekly.' } });
    await openSection(page, 'brain');
    await page.getByTestId('brain-document').first().waitFor();
    out.brain = { documents: await page.getByTestId('brain-documents').textContent(), listed: await page.getByTestId('brain-document').locator('strong').allTextContents() };

    await openSection(page, 'devices');
    await page.waitForFunction(() => document.querySelector('[data-testid="device-list"]').children.length > 0 ||
      !document.querySelector('[data-testid="devices-empty"]').hidden);
    out.devices = { listed: await page.getByTestId('device-item').count(), api: (await ownerApi('/api/devices')).length };

    await openSection(page, 'performance');
    await page.waitForFunction(() => document.querySelector('[data-testid="perf-engine"]').textContent !== '–');
    out.engine_before = await page.getByTestId('perf-engine').textContent();

    // Models: the tiny model is switched to from the dashboard; the lane starts and answers.
    await openSection(page, 'models');
    const row = page.locator('[data-testid="model-row"][data-model="tiny-llama.gguf"]');
    await row.waitFor();
    await row.getByTestId('model-switch').click();
    await page.waitForFunction(() => {
      const s = document.querySelector('[data-testid="model-status"]');
      return s.dataset.kind === 'ok' || s.dataset.kind === 'error';
    }, null, { timeout: Math.max(240000, 8 * quiet) });
    out.switch_kind = await page.getByTestId('model-status').getAttribute('data-kind');
    out.active_after = (await ownerApi('/api/models/active')).loaded_model ?? null;
    await openSection(page, 'performance');
    await page.getByTestId('perf-refresh').click();
    await page.waitForFunction((before) => document.querySelector('[data-testid="perf-engine"]').textContent !== before, out.engine_before);
    out.engine_after = await page.getByTestId('perf-engine').textContent();
    await openSection(page, 'overview');
    await page.getByTestId('checklist').waitFor();
    out.checklist_after = await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="checklist"] li')].map((li) => `${li.dataset.testid}:${li.dataset.done}`));

    out.axe = await accessibility(page);
    await openSection(page, 'memory');
    out.axe_memory = await accessibility(page);
    out.languages = await languages(page, 'dashboard-heading', 'dash.heading');
    out.dialogs = page.dialogs;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

await check('dashboard_screenshots', async () => ({
  saved: await screenshots('dashboard', `${base}/dashboard.html?key=${key}`, (page) => page.getByTestId('checklist').waitFor()),
}));

// The dashboard's other sections, each opened straight from its address.

// Clears a status line, runs `action`, and returns the status line's next text and kind.
async function statusAfter(page, testid, action) {
  await page.evaluate((id) => {
    const node = document.querySelector(`[data-testid="${id}"]`);
    node.textContent = '';
    delete node.dataset.kind;
  }, testid);
  await action();
  await page.waitForFunction((id) => document.querySelector(`[data-testid="${id}"]`).textContent !== '', testid);
  const node = page.getByTestId(testid);
  return { text: await node.textContent(), kind: await node.getAttribute('data-kind') };
}

async function openDashboardAt(name, origin = base) {
  const page = await openPage();
  await page.goto(`${origin}/dashboard.html?key=${key}#${name}`);
  await section(page, name).waitFor();
  await page.waitForFunction(() => performance.getEntriesByName('sivo-usable').length > 0);
  return page;
}

// What every dashboard section must show: its load figures, axe at both widths with it open,
// the ten languages, no dialog and no problem.
async function sectionBasics(page, out) {
  out.figures = await loadFigures(page);
  out.axe = await accessibility(page);
  out.languages = await languages(page, 'dashboard-heading', 'dash.heading');
  out.dialogs = page.dialogs;
  out.problems = page.problems;
  return out;
}

await check('dashboard_org', async () => {
  const page = await openDashboardAt('org');
  try {
    const out = {};
    await page.getByTestId('org-empty').waitFor();
    // Created: listed with its owner's role and the one member, and stored.
    await page.getByTestId('org-name').fill('Acme Labs');
    out.created = await statusAfter(page, 'org-status', () => page.getByTestId('org-create').click());
    const item = page.getByTestId('org-item').first();
    await item.waitFor();
    out.listed = {
      title: await item.getByTestId('org-title').textContent(),
      role: await item.getByTestId('org-role').textContent(),
      members: await item.getByTestId('org-member').allTextContents(),
    };
    const orgs = await ownerApi('/api/orgs');
    out.api_after_create = orgs.map((o) => `${o.name}:${o.role}:${o.member_count}`);
    out.api_members = (orgs[0]?.members ?? []).map((m) => m.username);

    // A new invite code is shown; an unknown code is refused, the shown one joins.
    out.invite = await statusAfter(page, 'org-status', () => item.getByTestId('org-invite').click());
    out.invite_code = await item.getByTestId('org-invite-code').textContent();
    await page.getByTestId('join-code').fill('not-a-real-code');
    out.join_bad = await statusAfter(page, 'org-status', () => page.getByTestId('join-submit').click());
    await page.getByTestId('join-code').fill(out.invite_code);
    out.joined = await statusAfter(page, 'org-status', () => page.getByTestId('join-submit').click());
    out.members_after_join = (await ownerApi('/api/orgs'))[0]?.member_count ?? null;

    // The shared brain's figures.
    await page.getByTestId('org-item').first().getByTestId('org-brain').click();
    await page.getByTestId('org-brain-figures').waitFor();
    out.brain = {
      memories: await page.getByTestId('org-brain-memories').textContent(),
      subaccounts: await page.getByTestId('org-brain-subaccounts').textContent(),
      scope: await page.getByTestId('org-brain-scope').textContent(),
    };

    // Deleted only after the confirmation.
    const again = page.getByTestId('org-item').first();
    await again.getByTestId('org-delete').click();
    await again.getByTestId('org-delete-keep').click();
    out.kept = (await ownerApi('/api/orgs')).length;
    await again.getByTestId('org-delete').click();
    out.deleted = await statusAfter(page, 'org-status', () => again.getByTestId('org-delete-confirm').click());
    await page.getByTestId('org-empty').waitFor();
    out.after_delete = await ownerApi('/api/orgs');

    // A stored hostile name shows its words and runs nothing.
    await ownerApi('/api/orgs', { method: 'POST', body: { name: HOSTILE } });
    await page.reload();
    await page.getByTestId('org-item').first().waitFor();
    out.inert = await inertness(page, '[data-testid="org-list"]');
    return await sectionBasics(page, out);
  } finally {
    await page.context().close();
  }
});

await check('dashboard_connections', async () => {
  const page = await openDashboardAt('connections');
  try {
    const out = {};
    await page.getByTestId('connections-empty').waitFor();
    const add = async (platform, account, credential) => {
      await page.getByTestId('connection-platform').selectOption(platform);
      await page.getByTestId('connection-account').fill(account);
      await page.getByTestId('connection-credential').fill(credential);
      return statusAfter(page, 'connections-status', () => page.getByTestId('connection-add').click());
    };
    const itemNamed = (name) => page.getByTestId('connection-item').filter({ has: page.getByTestId('connection-title').getByText(name, { exact: true }) });
    const seen = async (name) => {
      const item = itemNamed(name);
      return {
        status: await item.getAttribute('data-status'),
        state: await item.getByTestId('connection-state').textContent(),
        message: (await item.getByTestId('connection-message').count()) ? await item.getByTestId('connection-message').textContent() : null,
      };
    };

    // A bot whose variable is not set: stored as needing set-up; the test says what is missing.
    out.added = await add('telegram', 'Team bot', 'SIVO_UI_TEST_ABSENT_TOKEN');
    await itemNamed('Team bot').waitFor();
    out.stored = (await ownerApi('/api/connections')).connections.map((c) =>
      ({ platform: c.platform, account_name: c.account_name, credential_key: c.credential_key, permissions: c.permissions, status: c.status }));
    out.test_missing = await statusAfter(page, 'connections-status', () => itemNamed('Team bot').getByTestId('connection-test').click());
    await page.waitForFunction(() => document.querySelector('[data-testid="connection-item"][data-status="needs_config"] [data-testid="connection-message"]'));
    out.missing_item = await seen('Team bot');

    // An account whose variable the node has: the test finds it ready, and its value is shown nowhere.
    await add('github', 'Sivo on GitHub', 'SIVO_UI_TEST_GITHUB_TOKEN');
    await itemNamed('Sivo on GitHub').waitFor();
    out.test_ready = await statusAfter(page, 'connections-status', () => itemNamed('Sivo on GitHub').getByTestId('connection-test').click());
    await page.locator('[data-testid="connection-item"][data-status="connected"]').waitFor();
    out.ready_item = await seen('Sivo on GitHub');
    out.secret_shown = (await page.evaluate(() => document.documentElement.outerHTML)).includes('ghp-ui-test-secret');

    // Permissions change from the page.
    const send = itemNamed('Sivo on GitHub').locator('[data-testid="connection-permission"][data-permission="send"]');
    out.permissions_saved = await statusAfter(page, 'connections-status', () => send.check());
    out.permissions_after = (await ownerApi('/api/connections')).connections.find((c) => c.platform === 'github')?.permissions ?? null;

    // Deleted only after the confirmation.
    await itemNamed('Team bot').getByTestId('connection-delete').click();
    await itemNamed('Team bot').getByTestId('connection-delete-keep').click();
    out.kept = (await ownerApi('/api/connections')).connections.length;
    await itemNamed('Team bot').getByTestId('connection-delete').click();
    out.deleted = await statusAfter(page, 'connections-status', () => itemNamed('Team bot').getByTestId('connection-delete-confirm').click());
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="connection-item"]').length === 1);
    out.after_delete = (await ownerApi('/api/connections')).connections.map((c) => c.account_name);

    await ownerApi('/api/connections', { method: 'POST', body: { platform: 'custom', account_name: HOSTILE } });
    await page.reload();
    await page.getByTestId('connection-item').nth(1).waitFor();
    out.inert = await inertness(page, '[data-testid="connection-list"]');
    return await sectionBasics(page, out);
  } finally {
    await page.context().close();
  }
});

await check('dashboard_memory_care', async () => {
  for (const entry of [
    { key: 'office_plant', value: 'The office plant is a fern' },
    { key: 'spare_fact', value: 'The spare key is under the mat' },
    { key: 'hostile_fact', value: HOSTILE },
    { key: 'home_town', value: 'Lives in Porto', pinned: true },
  ]) await ownerApi('/api/memory', { method: 'POST', body: entry });
  const inboxIds = {};
  for (const [name, content] of [['tea', 'The user prefers green tea'], ['hostile', HOSTILE]]) {
    inboxIds[name] = (await ownerApi('/api/memory/inbox', { method: 'POST', body: { content, source: 'chat' } })).id;
  }
  const page = await openDashboardAt('memory');
  try {
    const out = {};
    const apiKeys = async () => (await ownerApi('/api/memory')).map((m) => m.key).sort();
    await page.waitForFunction(() => document.querySelector('[data-testid="stats-count"]').textContent !== '–');
    const stats = await ownerApi('/api/memory/stats');
    out.figures_shown = { count: await page.getByTestId('stats-count').textContent(), pinned: await page.getByTestId('stats-pinned').textContent() };
    out.figures_api = { count: String(stats.count), pinned: String(stats.pinned) };
    out.review_box_visible = await page.getByTestId('storage-review-box').isVisible();

    // The review lists the unpinned entries; nothing picked is refused before any call.
    await page.getByTestId('storage-review').click();
    await page.getByTestId('review-item').first().waitFor();
    out.review_keys = (await page.getByTestId('review-key').allTextContents()).sort();
    out.review_inert = await inertness(page, '[data-testid="review-list"]');
    out.nothing_picked = await statusAfter(page, 'storage-status', () => page.getByTestId('review-forget').click());
    const pick = (k) => page.getByTestId('review-item')
      .filter({ has: page.getByTestId('review-key').getByText(k, { exact: true }) }).getByTestId('review-pick').check();

    // The count the server matched is asked for; when the entries change before the answer, the
    // server refuses and nothing is forgotten.
    await pick('office_plant');
    await pick('spare_fact');
    await page.getByTestId('review-forget').click();
    await page.getByTestId('forget-confirm-box').waitFor();
    out.question = await page.getByTestId('forget-confirm-text').textContent();
    await ownerApi('/api/memory', { method: 'DELETE', body: { key: 'spare_fact', value: 'The spare key is under the mat' } });
    out.moved = await statusAfter(page, 'storage-status', () => page.getByTestId('forget-confirm').click());
    out.after_moved = await apiKeys();

    // Cancelled: nothing forgotten. Confirmed: exactly the picked entries go, the pinned one stays.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="review-item"]').length === 2);
    await pick('office_plant');
    await pick('hostile_fact');
    await page.getByTestId('review-forget').click();
    await page.getByTestId('forget-cancel').click();
    out.confirm_hidden_after_cancel = await page.getByTestId('forget-confirm-box').isHidden();
    out.after_cancel = await apiKeys();
    await page.getByTestId('review-forget').click();
    await page.getByTestId('forget-confirm-box').waitFor();
    out.forgot = await statusAfter(page, 'storage-status', () => page.getByTestId('forget-confirm').click());
    out.after_forget = await apiKeys();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-item"]').length === 1);
    out.listed_after_forget = await page.getByTestId('memory-key-text').allTextContents();

    // Picked, then forgotten elsewhere before the count is asked: nothing is offered to confirm.
    await ownerApi('/api/memory', { method: 'POST', body: { key: 'gone_soon', value: 'A passing thought' } });
    await page.getByTestId('storage-review').click();
    await page.getByTestId('review-item').first().waitFor();
    await pick('gone_soon');
    await ownerApi('/api/memory', { method: 'DELETE', body: { key: 'gone_soon', value: 'A passing thought' } });
    out.gone_before_count = await statusAfter(page, 'storage-status', () => page.getByTestId('review-forget').click());
    out.gone_confirm_hidden = await page.getByTestId('forget-confirm-box').isHidden();
    out.axe_memory = await accessibility(page);

    // The inbox in the brain section: hostile content inert; kept becomes a memory; dropped goes.
    await openSection(page, 'brain');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="inbox-item"]').length === 2);
    out.inbox_inert = await inertness(page, '[data-testid="inbox-list"]');
    const inboxItem = (id) => page.locator(`[data-testid="inbox-item"][data-id="${id}"]`);
    out.kept = await statusAfter(page, 'inbox-status', () => inboxItem(inboxIds.tea).getByTestId('inbox-keep').click());
    out.kept_memory = (await ownerApi('/api/memory')).filter((m) => m.key === `inbox_${inboxIds.tea}`).map((m) => m.value);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="inbox-item"]').length === 1);
    out.dropped = await statusAfter(page, 'inbox-status', () => inboxItem(inboxIds.hostile).getByTestId('inbox-drop').click());
    await page.getByTestId('inbox-empty').waitFor();
    out.inbox_after = (await ownerApi('/api/memory/inbox')).items;
    return await sectionBasics(page, out);
  } finally {
    await page.context().close();
  }
});

await check('dashboard_system', async () => {
  const page = await openDashboardAt('performance');
  try {
    const out = {};
    await page.waitForFunction(() => document.querySelector('[data-testid="doctor-state"]').textContent !== '' &&
      document.querySelector('[data-testid="sys-cores"]').textContent !== '–');
    const [info, doctor] = [await ownerApi('/api/system/info'), await ownerApi('/api/doctor')];
    out.cores = { shown: await page.getByTestId('sys-cores').textContent(), api: String(info.cpu_cores) };
    out.python = await page.getByTestId('sys-python').textContent();
    out.memory_shown = await page.getByTestId('sys-memory').textContent();
    out.doctor = {
      status: await page.getByTestId('doctor-state').getAttribute('data-status'),
      api_status: doctor.status,
      state: await page.getByTestId('doctor-state').textContent(),
      names: await page.getByTestId('doctor-check').evaluateAll((rows) => rows.map((r) => `${r.dataset.name}:${r.dataset.status}`)),
      api_names: doctor.checks.map((c) => `${c.name}:${c.status}`),
      engine_fix: await page.locator('[data-testid="doctor-check"][data-name="llama-server"] [data-testid="doctor-check-fix"]').textContent(),
    };
    out.checked = await statusAfter(page, 'doctor-status', () => page.getByTestId('doctor-refresh').click());
    out.fix_visible = await page.getByTestId('doctor-fix').isVisible();
    await page.getByTestId('doctor-fix').click();
    await page.getByTestId('doctor-fixed').first().waitFor({ timeout: 2 * quiet });
    out.fixed = { status: await page.getByTestId('doctor-status').textContent(), lines: await page.getByTestId('doctor-fixed').allTextContents() };
    out.axe_performance = await accessibility(page);

    // The models section lists the lanes the server reports, each with its state.
    await openSection(page, 'models');
    await page.getByTestId('lane-item').first().waitFor();
    out.lanes = await page.getByTestId('lane-item').evaluateAll((rows) => rows.map((r) => `${r.dataset.id}:${r.dataset.status}`));
    out.api_lanes = (await ownerApi('/api/gpu/lanes')).lanes.map((l) => `${l.id}:${l.status}`);
    out.lane_roles = await page.getByTestId('lane-role').allTextContents();
    return await sectionBasics(page, out);
  } finally {
    await page.context().close();
  }
});

// Another account of the device signs in with its password: the owner's tools (storage review,
// inbox, repairs) are not offered, and nothing the page asks for is refused.
await check('dashboard_member', async () => {
  const json = { 'Content-Type': 'application/json', Origin: base };
  const credentials = JSON.stringify({ username: 'sam', password: 'another long phrase' });
  const registered = await fetch(`${base}/auth/register`, { method: 'POST', headers: json, body: credentials });
  if (registered.status !== 201) throw new Error(`register: ${registered.status} ${await registered.text()}`);
  // Until the device account has a name every signed-in subject is that account.
  const named = await ownerApi('/auth/change-username', { method: 'POST', body: { new_username: 'robin' } });
  if (named.ok !== true) throw new Error(`rename: ${JSON.stringify(named)}`);
  const page = await openPage();
  try {
    await page.goto(`${base}/dashboard.html#memory`);
    await page.getByTestId('sign-in-form').waitFor();
    await page.getByTestId('sign-in-username').fill('sam');
    await page.getByTestId('sign-in-password').fill('another long phrase');
    await page.getByTestId('sign-in-submit').click();
    await section(page, 'memory').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="stats-count"]').textContent !== '–');
    const out = {
      account: await page.getByTestId('account-name').textContent(),
      review_hidden: await page.getByTestId('storage-review-box').isHidden(),
    };
    await openSection(page, 'brain');
    await page.waitForFunction(() => document.querySelector('[data-testid="brain-documents"]').textContent !== '–');
    out.inbox_hidden = await page.getByTestId('inbox-box').isHidden();
    await openSection(page, 'performance');
    await page.waitForFunction(() => document.querySelector('[data-testid="doctor-state"]').textContent !== '');
    out.fix_hidden = await page.getByTestId('doctor-fix').isHidden();
    out.doctor_status = await page.getByTestId('doctor-state').getAttribute('data-status');
    out.still_signed_in = await page.getByTestId('dashboard').isVisible();
    out.dialogs = page.dialogs;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

// --- recurring tasks -----------------------------------------------------------------------------

// Every system notification the page shows is noted in window.shownNotifications (title, body,
// tag) on its way to the browser's own Notification.
const NOTED_NOTIFICATIONS = () => {
  const Browser = window.Notification;
  window.shownNotifications = [];
  class Noted extends Browser {
    constructor(title, options = {}) {
      super(title, options);
      window.shownNotifications.push({ title, body: options.body ?? '', tag: options.tag ?? '' });
    }
  }
  Object.defineProperty(Noted, 'permission', { get: () => Browser.permission });
  Noted.requestPermission = (...args) => Browser.requestPermission(...args);
  window.Notification = Noted;
};

const storedTasks = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('sivo_scheduled_tasks') ?? 'null')?.tasks ?? null);
const shownNotifications = (page) => page.evaluate(() => window.shownNotifications);
const taskRow = (page) => page.getByTestId('task-item').first();
async function taskSeen(page) {
  const item = taskRow(page);
  return {
    name: await item.getByTestId('task-name').textContent(),
    interval: await item.getByTestId('task-interval').textContent(),
    next: await item.getByTestId('task-next').textContent(),
    last: await item.getByTestId('task-last').textContent(),
    enabled: await item.getAttribute('data-enabled'),
  };
}

async function fillTask(page, { name, message = '', every, unit }) {
  await page.getByTestId('task-name-input').fill(name);
  await page.getByTestId('task-message-input').fill(message);
  await page.getByTestId('task-every').fill(String(every));
  await page.getByTestId('task-unit').selectOption(unit);
}

await check('dashboard_tasks', async () => {
  const out = {};
  // Not asked yet: the page says reminders stay on the page and offers to ask.
  // It is also where the load is measured: the other page's clock is the test's.
  const unasked = await openDashboardAt('tasks');
  try {
    await unasked.getByTestId('tasks-empty').waitFor();
    out.figures = await loadFigures(unasked);
    out.unasked = {
      state: await unasked.getByTestId('notify-state').getAttribute('data-state'),
      text: await unasked.getByTestId('notify-state').textContent(),
      allow_visible: await unasked.getByTestId('notify-allow').isVisible(),
    };
  } finally {
    await unasked.context().close();
  }

  let page = await openPage();
  await page.context().grantPermissions(['notifications'], { origin: base });
  await page.context().addInitScript(NOTED_NOTIFICATIONS);
  try {
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.goto(`${base}/dashboard.html?key=${key}#tasks`);
    await page.getByTestId('tasks-empty').waitFor();
    out.heading = await page.locator('#h-tasks').textContent();
    out.form_heading = await page.getByTestId('task-form-heading').textContent();
    out.granted = {
      state: await page.getByTestId('notify-state').getAttribute('data-state'),
      allow_hidden: await page.getByTestId('notify-allow').isHidden(),
    };

    // A name of spaces is refused in the page's words; nothing is stored.
    await fillTask(page, { name: '   ', every: 1, unit: 'minutes' });
    out.no_name = await statusAfter(page, 'tasks-status', () => page.getByTestId('task-save').click());
    out.after_no_name = await storedTasks(page);

    // Created: listed and kept in browser storage, first due one interval on.
    await fillTask(page, { name: 'Stretch', message: 'Stand up and stretch', every: 1, unit: 'minutes' });
    out.created = await statusAfter(page, 'tasks-status', () => page.getByTestId('task-save').click());
    await taskRow(page).waitFor();
    out.listed = await taskSeen(page);
    const [made] = await storedTasks(page);
    out.stored = { name: made.name, message: made.message, every: made.every, unit: made.unit, enabled: made.enabled,
      last_run: made.last_run, first_after_ms: made.next_run - made.created_at };

    // The minute passes: the notification is shown once, the status line says so, the last run is
    // kept and the next one is a minute after the first.
    await page.clock.fastForward('01:01');
    await page.waitForFunction(() => (window.shownNotifications ?? []).length > 0);
    await page.getByTestId('task-last').filter({ hasNotText: texts.en['sched.never_run'] }).waitFor();
    out.notifications = await shownNotifications(page);
    out.fired_status = await page.getByTestId('tasks-status').textContent();
    const [fired] = await storedTasks(page);
    out.fired = { last_after_ms: fired.last_run - made.created_at, next_after_ms: fired.next_run - made.created_at };
    out.last_shown = await page.getByTestId('task-last').textContent();
    // Shown on the page too, above the sections, until dismissed.
    out.reminder = {
      visible: await page.getByTestId('task-reminder').isVisible(),
      names: await page.getByTestId('task-reminder-name').allTextContents(),
      messages: await page.getByTestId('task-reminder-message').allTextContents(),
    };
    await page.getByTestId('task-reminder-dismiss').click();
    out.reminder.dismissed = await page.getByTestId('task-reminder').isHidden();

    // Kept across a reload: the same last run is shown, and nothing fires again early.
    await page.reload();
    await taskRow(page).waitFor();
    out.after_reload = { last: await page.getByTestId('task-last').textContent(), stored: (await storedTasks(page))[0].last_run === fired.last_run,
      notifications: (await shownNotifications(page)).length };

    // A second tab runs the same timers on the same clock (the browser context's): when the task
    // is due both tabs look, only one fires it, and the other shows the new last run.
    const second = await page.context().newPage();
    second.problems = [];
    second.on('pageerror', (e) => second.problems.push(`pageerror: ${e.message}`));
    await second.goto(`${base}/dashboard.html#tasks`);
    await taskRow(second).waitFor();
    await page.clock.fastForward('01:00');
    await second.getByTestId('task-last').filter({ hasNotText: out.last_shown }).waitFor();
    await page.getByTestId('task-last').filter({ hasNotText: out.last_shown }).waitFor();
    await second.waitForTimeout(300);
    const [twice] = await storedTasks(page);
    out.two_tabs = {
      first: (await shownNotifications(page)).length,
      second: (await shownNotifications(second)).length,
      runs_apart_ms: twice.last_run - fired.last_run,
      second_last: await second.getByTestId('task-last').textContent(),
      first_last: await page.getByTestId('task-last').textContent(),
      problems: second.problems,
    };
    await second.close();

    // Edited: the same task with its new name and interval; its last run stays.
    await taskRow(page).getByTestId('task-edit').click();
    out.editing = { heading: await page.getByTestId('task-form-heading').textContent(),
      attr: (await page.getByTestId('task-form').getAttribute('data-editing')) === made.id,
      name: await page.getByTestId('task-name-input').inputValue() };
    await fillTask(page, { name: 'Stretch break', message: 'Shoulders too', every: 2, unit: 'hours' });
    out.updated = await statusAfter(page, 'tasks-status', () => page.getByTestId('task-save').click());
    await page.getByTestId('task-name').filter({ hasText: 'Stretch break' }).waitFor();
    const edited = await storedTasks(page);
    const editedAt = await page.evaluate(() => Date.now());
    out.after_edit = { count: edited.length, same_id: edited[0].id === made.id, name: edited[0].name, message: edited[0].message,
      every: edited[0].every, unit: edited[0].unit, last_kept: edited[0].last_run === twice.last_run,
      next_in_ms: edited[0].next_run - editedAt };
    out.listed_after_edit = await taskSeen(page);
    out.form_after_edit = { heading: await page.getByTestId('task-form-heading').textContent(),
      editing: await page.getByTestId('task-form').getAttribute('data-editing') };

    // Paused: three hours pass without a notification; resumed, it goes on from now without
    // catching up on what it missed.
    const before = (await shownNotifications(page)).length;
    out.paused = await statusAfter(page, 'tasks-status', () => taskRow(page).getByTestId('task-enabled').click());
    out.paused_item = await taskSeen(page);
    out.paused_stored = (await storedTasks(page))[0].enabled;
    await page.clock.fastForward('03:00:00');
    await page.waitForTimeout(300);
    out.while_paused = (await shownNotifications(page)).length - before;
    out.resumed = await statusAfter(page, 'tasks-status', () => taskRow(page).getByTestId('task-enabled').click());
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('sivo_scheduled_tasks') ?? 'null')?.tasks?.[0]?.enabled === true);
    const resumedAt = await page.evaluate(() => Date.now());
    const [resumed] = await storedTasks(page);
    out.after_resume = { enabled: resumed.enabled, next_ahead: resumed.next_run > resumedAt, fired: (await shownNotifications(page)).length - before };

    // No dashboard open for ten hours (five of its slots): the one that opens then fires the task
    // once, and its series goes on after that moment.
    const blank = watchPage(await page.context().newPage());
    blank.problems.push(...page.problems);
    blank.dialogs.push(...page.dialogs);
    await page.close();
    page = blank;
    await page.clock.fastForward('10:00:00');
    await page.goto(`${base}/dashboard.html#tasks`);
    await page.getByTestId('task-reminder').waitFor();
    await page.waitForTimeout(300);
    const reopenedAt = await page.evaluate(() => Date.now());
    const [caught] = await storedTasks(page);
    out.reopened = {
      notifications: (await shownNotifications(page)).length,
      reminders: await page.getByTestId('task-reminder-item').count(),
      fired_at_open: caught.last_run > resumed.next_run && caught.last_run <= reopenedAt,
      next_in_ms: caught.next_run - reopenedAt,
    };

    // Deleted only after the confirmation.
    await taskRow(page).getByTestId('task-delete').click();
    await taskRow(page).getByTestId('task-delete-keep').click();
    out.kept = (await storedTasks(page)).length;
    await taskRow(page).getByTestId('task-delete').click();
    out.deleted = await statusAfter(page, 'tasks-status', () => taskRow(page).getByTestId('task-delete-confirm').click());
    await page.getByTestId('tasks-empty').waitFor();
    out.after_delete = await storedTasks(page);

    // Hostile text typed into a task shows its words and runs nothing, in the list and when it fires.
    await fillTask(page, { name: '<img src=x onerror="window.pwned=7">Plants', message: HOSTILE, every: 1, unit: 'minutes' });
    await page.getByTestId('task-save').click();
    await taskRow(page).waitFor();
    // It fires while another section is open: the reminder shows there.
    await openSection(page, 'overview');
    await page.clock.fastForward('01:01');
    await page.waitForFunction(() => window.shownNotifications.some((n) => n.title.endsWith('Plants')));
    await page.getByTestId('task-reminder').waitFor();
    out.reminder_on_overview = await section(page, 'overview').isVisible();
    out.inert_reminder = await inertness(page, '[data-testid="task-reminder"]');
    out.reminder_shot = path.join(config.screenshots, 'dashboard-task-reminder-desktop-light.png');
    await page.screenshot({ path: out.reminder_shot, animations: 'disabled' });
    await openSection(page, 'tasks');
    out.inert = await inertness(page, '[data-testid="section-tasks"]');
    out.hostile_notification = (await shownNotifications(page)).at(-1).title;
    out.axe = await accessibility(page);
    out.languages = await languages(page, 'dashboard-heading', 'dash.heading');
    out.dialogs = page.dialogs;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

await check('dashboard_tasks_screenshots', async () => ({
  saved: await screenshots('dashboard-tasks', `${base}/dashboard.html?key=${key}#tasks`, async (page) => {
    await page.getByTestId('tasks-empty').waitFor();
    await fillTask(page, { name: 'Water the plants', message: 'The fern and the basil', every: 3, unit: 'days' });
    await page.getByTestId('task-save').click();
    await taskRow(page).waitFor();
  }),
}));

// Each section's screenshots, taken after its check left some rows in it.
for (const [name, ready] of [
  ['org', (page) => page.getByTestId('org-item').first().waitFor()],
  ['connections', (page) => page.getByTestId('connection-item').first().waitFor()],
  ['memory', (page) => page.waitForFunction(() => document.querySelector('[data-testid="stats-count"]').textContent !== '–')],
  ['performance', (page) => page.getByTestId('doctor-check').first().waitFor()],
]) {
  await check(`dashboard_${name}_screenshots`, async () => ({
    saved: await screenshots(`dashboard-${name}`, `${base}/dashboard.html?key=${key}#${name}`, ready),
  }));
}

// --- server choice -------------------------------------------------------------------------------

await check('connect_page', async () => {
  // A loopback port that nothing listens on: one the system just handed out and took back.
  const closedPort = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
  const closed = `http://127.0.0.1:${closedPort}`;
  const page = await openPage({}, (url) => url.startsWith(closed) || url.includes('ERR_CONNECTION_REFUSED'));
  try {
    await page.goto(`${base}/connect-server.html`);
    await page.getByTestId('connect-form').waitFor();
    const out = { title: await page.title(), current: await page.getByTestId('connect-current').textContent() };
    out.figures = await loadFigures(page);
    const stored = () => page.evaluate(() => [localStorage.getItem('sivo_server_url'), localStorage.getItem('sivo_local_api_host')]);
    const attempt = async (address, keyText) => {
      await page.getByTestId('server-address').fill(address);
      await page.getByTestId('server-key').fill(keyText);
      await page.getByTestId('connect-submit').click();
      await page.waitForFunction(() => document.querySelector('[data-testid="connect-status"]').dataset.kind === 'error');
      return { status: await page.getByTestId('connect-status').textContent(), stored: await stored() };
    };
    out.invalid = await attempt('javascript:alert(1)', '');
    out.bad_key = await attempt(base, 'not a key');
    out.closed = await attempt(`127.0.0.1:${closedPort}`, '');
    out.closed_address = closed;
    out.recent_hidden = await page.getByTestId('recent-servers-box').isHidden();

    out.axe = await accessibility(page);
    out.languages = await languages(page, 'connect-heading', 'connect.heading');

    // The sign-in link alone: its address is checked and kept, its key signs in, the chat opens.
    await page.getByTestId('server-address').fill('');
    await page.getByTestId('server-key').fill(signIn);
    await page.getByTestId('connect-submit').click();
    await page.waitForURL(`${base}/`);
    await page.getByTestId('app').waitFor();
    out.landed = { path: new URL(page.url()).pathname, account: await page.getByTestId('account-name').textContent(), stored: await stored() };
    await page.goto(`${base}/connect-server.html`);
    await page.getByTestId('recent-server').first().waitFor();
    out.recent = await page.getByTestId('recent-server').allTextContents();
    out.dialogs = page.dialogs;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

await check('connect_screenshots', async () => ({
  saved: await screenshots('connect-server', `${base}/connect-server.html`, (page) => page.getByTestId('connect-form').waitFor()),
}));

// --- workspace settings and the app lock ----------------------------------------------------------

await check('settings_lock', async () => {
  const out = {};
  const plain = await openPage();
  try {
    await plain.goto(`${base}/workspace-settings.html?key=${key}`);
    await plain.getByTestId('lock-form').waitFor();
    out.title = await plain.title();
    out.figures = await loadFigures(plain);
    out.axe = await accessibility(plain);
    out.languages = await languages(plain, 'settings-heading', 'settings.heading');
    out.plain_problems = plain.problems;
  } finally {
    await plain.context().close();
  }
  // The lock's own flow runs on the page's clock, moved forward by the test.
  const page = await openPage();
  try {
    await page.clock.install();
    await page.goto(`${base}/workspace-settings.html?key=${key}`);
    await page.getByTestId('lock-form').waitFor();
    const token = await page.evaluate(async () => (await import('/api.js')).getToken());
    const storage = () => page.evaluate(() => ({
      local: JSON.stringify({ ...localStorage }),
      session: JSON.stringify({ ...sessionStorage }),
      record: JSON.parse(localStorage.getItem('sivo_app_lock') ?? 'null'),
    }));
    const status = async () => {
      await page.waitForFunction(() => document.querySelector('[data-testid="lock-status"]').textContent !== '');
      const text = await page.getByTestId('lock-status').textContent();
      await page.evaluate(() => (document.querySelector('[data-testid="lock-status"]').textContent = ''));
      return text;
    };
    const setPinWith = async (pin, again) => {
      await page.getByTestId('lock-new-pin').fill(pin);
      await page.getByTestId('lock-confirm-pin').fill(again);
      await page.getByTestId('lock-save').click();
      return status();
    };
    out.mismatch = await setPinWith('2580', '2581');
    out.too_short = await setPinWith('12', '12');
    await page.getByTestId('lock-idle').selectOption('60');
    out.saved = await setPinWith('2580', '2580');
    out.state_on = await page.getByTestId('lock-state').getAttribute('data-on');
    // Reached by a number address, the page offers no security key (WebAuthn needs a name).
    out.passkey_on_ip = {
      available: await page.getByTestId('passkey-state').getAttribute('data-available'),
      add_hidden: await page.getByTestId('passkey-add').isHidden(),
    };
    const locked = await storage();
    out.sealed = {
      token_in_local: locked.local.includes(token),
      token_in_session: locked.session.includes(token),
      record_fields: Object.keys(locked.record).sort(),
      iterations: locked.record.iterations,
      salt_bytes: Buffer.from(locked.record.salt, 'base64').length,
      pin_in_record: JSON.stringify(locked.record).includes('"2580"'),
    };

    // Idle: nothing at 30 s, locked after the minute.
    await page.clock.fastForward('00:30');
    out.locked_at_30s = await page.getByTestId('app-lock').count();
    await page.clock.fastForward('00:35');
    await page.getByTestId('app-lock').waitFor();
    const idleLocked = await storage();
    out.after_idle = {
      token_in_local: idleLocked.local.includes(token),
      token_in_session: idleLocked.session.includes(token),
      page_token: await page.evaluate(async () => (await import('/api.js')).getToken()),
    };

    // Wrong PINs are slowed down; the right one during the wait is refused too.
    const tryPin = async (pin) => {
      await page.evaluate(() => { for (const e of document.querySelectorAll('[data-testid="lock-error"]')) e.textContent = ''; });
      await page.getByTestId('lock-pin').fill(pin);
      await page.getByTestId('lock-unlock').click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="app-lock"]') ||
        document.querySelector('[data-testid="lock-error"]').textContent !== '');
      return (await page.getByTestId('app-lock').count()) ? page.getByTestId('lock-error').textContent() : 'unlocked';
    };
    out.tries = [await tryPin('1111'), await tryPin('2222'), await tryPin('3333'), await tryPin('2580')];
    await page.clock.fastForward('00:02');
    out.after_wait = await tryPin('2580');
    out.unlocked_token_same = (await page.evaluate(async () => (await import('/api.js')).getToken())) === token;
    out.me_after_unlock = await page.evaluate(async () => (await (await import('/api.js')).get('/api/auth/me'))?.username ?? null);

    // Another tab holds only the sealed token: the notes page and the chat page open locked.
    const other = await page.context().newPage();
    other.on('pageerror', (e) => page.problems.push(`pageerror (second tab): ${e.message}`));
    await other.goto(`${base}/notes.html`);
    await other.getByTestId('app-lock').waitFor();
    out.second_tab = {
      token: await other.evaluate(async () => (await import('/api.js')).getToken()),
      notes_hidden: await other.getByTestId('notes-page').isHidden(),
    };
    await other.getByTestId('lock-pin').fill('2580');
    await other.getByTestId('lock-unlock').click();
    await other.getByTestId('notes-page').waitFor();
    out.second_tab.opened = await other.getByTestId('notes-page').isVisible();
    await other.goto(`${base}/`);
    await other.getByTestId('app').waitFor();
    out.second_tab.chat_open = await other.getByTestId('app').isVisible();
    await other.close();

    if (process.env.SIVO_UI_SCREENSHOT_LOCK !== '0') {
      await page.getByTestId('lock-now').click();
      await page.getByTestId('app-lock').waitFor();
      const file = path.join(config.screenshots, 'app-lock-desktop-light.png');
      await page.screenshot({ path: file, animations: 'disabled' });
      out.lock_screenshot = file;
      await page.getByTestId('lock-pin').fill('2580');
      await page.getByTestId('lock-unlock').click();
      await page.getByTestId('app-lock').waitFor({ state: 'detached' });
    }

    // Turned off with the PIN: the token is back where a kept sign-in lives, nothing sealed left.
    await page.getByTestId('lock-remove-pin').fill('2580');
    await page.getByTestId('lock-remove').click();
    out.removed = await status();
    const open = await storage();
    out.after_remove = { record: open.record, token_in_local: open.local.includes(token), state: await page.getByTestId('lock-state').getAttribute('data-on') };
    out.dialogs = page.dialogs;
    out.problems = [...out.plain_problems, ...page.problems];
    delete out.plain_problems;
    return out;
  } finally {
    await page.context().close();
  }
});

// The security key as the lock's second way in, with a virtual authenticator (PRF capable) in
// the browser. WebAuthn needs the page reached by name, so this page is opened at localhost.
await check('settings_passkey', async () => {
  const named = base.replace('127.0.0.1', 'localhost');
  const page = await openPage();
  try {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', ctap2Version: 'ctap2_1', transport: 'internal', hasResidentKey: true,
        hasUserVerification: true, isUserVerified: true, hasPrf: true, automaticPresenceSimulation: true,
      },
    });
    const credentials = async () => (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials.length;
    const pageToken = () => page.evaluate(async () => (await import('/api.js')).getToken());
    const record = () => page.evaluate(() => JSON.parse(localStorage.getItem('sivo_app_lock') ?? 'null'));
    await page.goto(`${named}/workspace-settings.html?key=${key}`);
    await page.getByTestId('lock-form').waitFor();
    const token = await pageToken();
    const out = { hidden_without_lock: await page.getByTestId('passkey-form').isHidden() };
    await page.getByTestId('lock-new-pin').fill('2580');
    await page.getByTestId('lock-confirm-pin').fill('2580');
    await page.getByTestId('lock-save').click();
    await page.locator('[data-testid="lock-state"][data-on="true"]').waitFor();
    const state = page.getByTestId('passkey-state');
    out.offered = { available: await state.getAttribute('data-available'), on: await state.getAttribute('data-on') };

    // A wrong PIN makes no credential; the right one adds it, sealing only the PIN's key.
    await page.getByTestId('passkey-pin').fill('1111');
    out.wrong_pin = await statusAfter(page, 'lock-status', () => page.getByTestId('passkey-add').click());
    out.credentials_after_wrong = await credentials();
    await page.getByTestId('passkey-pin').fill('2580');
    out.added = await statusAfter(page, 'lock-status', () => page.getByTestId('passkey-add').click());
    const stored = await record();
    out.stored = {
      fields: Object.keys(stored.passkey ?? {}).sort(),
      token_in_record: JSON.stringify(stored).includes(token),
      salt_bytes: Buffer.from(stored.passkey?.salt ?? '', 'base64').length,
    };
    out.credentials = await credentials();
    out.state_after_add = await state.getAttribute('data-on');
    out.screenshots = [path.join(config.screenshots, 'workspace-settings-passkey-desktop-light.png')];
    await page.screenshot({ path: out.screenshots[0], animations: 'disabled', fullPage: true });

    // Locked, then opened by the authenticator alone: the same token, which the server accepts.
    await page.getByTestId('lock-now').click();
    await page.getByTestId('app-lock').waitFor();
    out.screenshots.push(path.join(config.screenshots, 'app-lock-passkey-desktop-light.png'));
    await page.screenshot({ path: out.screenshots[1], animations: 'disabled' });
    out.locked_token = await pageToken();
    await page.getByTestId('lock-passkey').click();
    await page.getByTestId('app-lock').waitFor({ state: 'detached' });
    out.opened_same_token = (await pageToken()) === token;
    out.me = await page.evaluate(async () => (await (await import('/api.js')).get('/api/auth/me'))?.username ?? null);

    // A record whose sealed key was swapped for another opens nothing.
    const good = await record();
    await page.evaluate((r) => {
      const bytes = Uint8Array.from(atob(r.passkey.wrapped.data), (c) => c.charCodeAt(0));
      bytes[0] ^= 0xff;
      r.passkey.wrapped.data = btoa(String.fromCharCode(...bytes));
      localStorage.setItem('sivo_app_lock', JSON.stringify(r));
    }, good);
    await page.getByTestId('lock-now').click();
    await page.getByTestId('app-lock').waitFor();
    await page.getByTestId('lock-passkey').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="lock-error"]').textContent !== '');
    out.tampered = { error: await page.getByTestId('lock-error').textContent(), token: await pageToken() };
    await page.evaluate((r) => localStorage.setItem('sivo_app_lock', JSON.stringify(r)), good);
    await page.getByTestId('lock-pin').fill('2580');
    await page.getByTestId('lock-unlock').click();
    await page.getByTestId('app-lock').waitFor({ state: 'detached' });

    // Removed: the lock screen offers the PIN alone again.
    out.removed = await statusAfter(page, 'lock-status', () => page.getByTestId('passkey-remove').click());
    out.after_remove = { passkey: (await record()).passkey ?? null, on: await state.getAttribute('data-on') };
    await page.getByTestId('lock-now').click();
    await page.getByTestId('app-lock').waitFor();
    out.passkey_button_after_remove = await page.getByTestId('lock-passkey').count();
    await page.getByTestId('lock-pin').fill('2580');
    await page.getByTestId('lock-unlock').click();
    await page.getByTestId('app-lock').waitFor({ state: 'detached' });

    // A new PIN makes a new key the security key never sealed: the page says to add it again.
    await page.getByTestId('passkey-pin').fill('2580');
    out.added_again = await statusAfter(page, 'lock-status', () => page.getByTestId('passkey-add').click());
    await page.getByTestId('lock-new-pin').fill('4711');
    await page.getByTestId('lock-confirm-pin').fill('4711');
    out.new_pin = await statusAfter(page, 'lock-status', () => page.getByTestId('lock-save').click());
    out.after_new_pin = { passkey: (await record()).passkey ?? null, on: await state.getAttribute('data-on') };

    // An authenticator that cannot verify the person opens nothing; the PIN still does. (Last: the
    // browser's stand-in authenticator refuses every later request once one has failed.)
    await page.getByTestId('passkey-pin').fill('4711');
    await page.getByTestId('passkey-add').click();
    await page.locator('[data-testid="passkey-state"][data-on="true"]').waitFor();
    await cdp.send('WebAuthn.setUserVerified', { authenticatorId, isUserVerified: false });
    await page.getByTestId('lock-now').click();
    await page.getByTestId('app-lock').waitFor();
    await page.getByTestId('lock-passkey').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="lock-error"]').textContent !== '');
    out.unverified = { error: await page.getByTestId('lock-error').textContent(), token: await pageToken() };
    await page.getByTestId('lock-pin').fill('4711');
    await page.getByTestId('lock-unlock').click();
    await page.getByTestId('app-lock').waitFor({ state: 'detached' });

    out.axe = await accessibility(page);
    out.dialogs = page.dialogs;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

await check('settings_screenshots', async () => ({
  saved: await screenshots('workspace-settings', `${base}/workspace-settings.html?key=${key}`, (page) => page.getByTestId('lock-form').waitFor()),
}));

// --- the chat widget ------------------------------------------------------------------------------

// The rate the demo page's widget receives its reply at (bytes a second). The tiny model writes
// its whole reply in a few tens of milliseconds, so a browser that a loaded machine leaves waiting
// that long reads every piece in one go and the widget has nothing to show between empty and
// whole. The browser hands a body received at a set rate to the page in pieces of about 1.5 kB;
// at this rate one comes every three quarters of a second and the reply's events (a few hundred
// bytes each) come over several seconds, so a widget that shows each piece as it arrives is seen
// growing however slow the machine is, and one that waits for the whole reply still shows it in
// one step. A reply whose body fits in one piece (the node sends a short answer in a few events,
// a sentence or a run of words each; pieces were seen of up to about 2.1 kB) reaches the page whole
// whatever the widget does, so the test judges the growth only of a body of more than 3 kB. The node's own streaming is checked where
// its events are read off the socket.
const widgetReceiveRate = 2000;

// Sends `text` in the widget under `host` and follows the reply: its text lengths as it grew, its
// final state and text. With `receiveRate` (bytes a second) the page receives no faster than that
// until the reply has ended.
async function widgetExchange(page, host, text, receiveRate = 0) {
  const cdp = receiveRate ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: receiveRate, uploadThroughput: -1 });
  }
  // The reply's body as the browser received it: its size says how many pieces it came in.
  const answered = receiveRate
    ? page.waitForResponse((r) => r.url().endsWith('/v1/chat/completions') && r.request().method() === 'POST')
    : null;
  try {
    const out = await widgetReplyOf(page, host, text);
    if (answered) out.body_bytes = (await (await answered).body()).length;
    return out;
  } finally {
    if (cdp) {
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await cdp.detach();
    }
  }
}

// The exchange of widgetExchange, at whatever pace the page receives.
async function widgetReplyOf(page, host, text) {
  await page.evaluate((selector) => {
    window.widgetLengths = [];
    const root = document.querySelector(selector).shadowRoot;
    new MutationObserver(() => {
      const last = [...root.querySelectorAll('.msg.assistant')].at(-1);
      const length = last ? last.textContent.length : 0;
      if (window.widgetLengths.at(-1) !== length) window.widgetLengths.push(length);
    }).observe(root, { childList: true, subtree: true, characterData: true });
  }, host);
  const widget = page.locator(host);
  await widget.locator('input').fill(text);
  await widget.locator('button').click();
  const reply = widget.locator('.msg.assistant').last();
  // However slow the machine, the reply either grows or ends: the wait fails only when it stayed
  // the same for the whole quiet bound.
  const ended = () => page.evaluate((selector) => {
    const last = [...document.querySelector(selector).shadowRoot.querySelectorAll('.msg.assistant')].at(-1);
    return Boolean(last && last.dataset.state !== 'streaming');
  }, host);
  let seen = -1;
  let since = Date.now();
  while (!(await ended())) {
    const now = await page.evaluate(() => window.widgetLengths.length);
    if (now !== seen) {
      seen = now;
      since = Date.now();
    } else if (Date.now() - since > quiet) {
      throw new Error(`the widget's reply stayed the same for ${quiet} ms: ${JSON.stringify(await page.evaluate(() => window.widgetLengths))}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    state: await reply.getAttribute('data-state'),
    // Cut by code points: a cut inside a surrogate pair leaves a lone half that is not valid JSON.
    text: Array.from(await reply.textContent()).slice(0, 200).join(''),
    lengths: await page.evaluate(() => window.widgetLengths),
    user: await widget.locator('.msg.user').last().textContent(),
  };
}

await check('embed_demo', async () => {
  const page = await openPage();
  try {
    await page.goto(`${base}/embed-demo.html?key=${key}`);
    await page.locator('[data-testid="embed-widget"] input').waitFor();
    const out = { title: await page.title() };
    out.figures = await loadFigures(page);
    const token = await page.evaluate(async () => (await import('/api.js')).getToken());
    out.snippet = await page.getByTestId('embed-snippet').textContent();
    out.token_in_page_text = (await page.evaluate(() => document.documentElement.outerHTML)).includes(token);
    out.isolation = await page.evaluate(() => {
      const host = document.querySelector('[data-testid="embed-widget"]');
      return { shadow: !!host.shadowRoot, light_children: host.children.length, inputs_outside: document.querySelectorAll('main input').length };
    });
    out.reply = await widgetExchange(page, '[data-testid="embed-widget"]', 'Hello there', widgetReceiveRate);
    out.axe = await accessibility(page);
    out.languages = await languages(page, 'embed-heading', 'embed.heading');
    out.dialogs = page.dialogs;
    out.problems = page.problems;

    // The same widget on a site the node does not allow: no answer reaches it, and that site
    // cannot fetch a token from the node either.
    const foreign = http.createServer((req, res) => {
      res.setHeader('content-type', 'text/html');
      res.end(`<!doctype html><html lang="en"><head><title>Another site</title></head><body><main>` +
        `<script src="${base}/embed.js" data-server="${base}" data-token="${token}"></script></main></body></html>`);
    });
    await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
    const foreignBase = `http://127.0.0.1:${foreign.address().port}`;
    const other = await openPage({}, () => true);
    try {
      await other.goto(`${foreignBase}/`);
      await other.locator('.sivo-chat-widget input').waitFor();
      out.foreign = await widgetExchange(other, '.sivo-chat-widget', 'Hello from elsewhere');
      out.foreign.token_fetch = await other.evaluate(async (nodeBase) => {
        try {
          const answer = await fetch(`${nodeBase}/auth/auto`);
          return `read ${answer.status}`;
        } catch {
          return 'blocked';
        }
      }, base);
    } finally {
      await other.context().close();
      foreign.close();
    }
    return out;
  } finally {
    await page.context().close();
  }
});

await check('embed_screenshots', async () => ({
  saved: await screenshots('embed-demo', `${base}/embed-demo.html?key=${key}`, (page) => page.locator('[data-testid="embed-widget"] input').waitFor()),
}));

// --- the pages without sign-in: download and Windows repair ----------------------------------------

async function staticPage(file, heading, headingKey, inspect) {
  const page = await openPage();
  try {
    const apiCalls = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/api/') || url.pathname.startsWith('/auth/') || url.pathname.startsWith('/v1/')) apiCalls.push(url.pathname);
    });
    await page.goto(`${base}/${file}`);
    await page.getByTestId(heading).waitFor();
    const out = { title: await page.title() };
    out.figures = await loadFigures(page);
    out.seen = await inspect(page);
    out.api_calls = apiCalls;
    out.axe = await accessibility(page);
    out.languages = await languages(page, heading, headingKey);
    out.dialogs = page.dialogs;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
}

// The installers the download page shows, card by card, and what each link fetches.
async function installersShown(page) {
  const files = await page.getByTestId('download-file').evaluateAll((items) => items.map((item) => ({
    card: item.closest('[data-testid="platform-card"]')?.dataset.platform ?? null,
    id: item.dataset.id,
    label: item.querySelector('[data-testid="download-file-link"]').textContent,
    href: item.querySelector('[data-testid="download-file-link"]').href,
    size: item.querySelector('[data-testid="download-file-size"]').textContent,
    checksum: item.querySelector('[data-testid="download-file-checksum"]')?.textContent ?? null,
  })));
  for (const file of files) {
    file.fetched = await page.evaluate(async (href) => {
      const answer = await fetch(href);
      return { status: answer.status, bytes: (await answer.arrayBuffer()).byteLength };
    }, file.href);
  }
  return {
    files,
    version: await page.getByTestId('download-version').textContent(),
    none_shown: await page.getByTestId('download-none').isVisible(),
    pwned: await page.evaluate(() => window.pwned ?? null),
  };
}

await check('download_page', () => staticPage('download.html', 'download-heading', 'download.heading', async (page) => {
  await page.getByTestId('download-version').filter({ hasText: /\S/ }).waitFor();
  return {
    detected: await page.getByTestId('download-detected').textContent(),
    server: await page.getByTestId('download-server').textContent(),
    current: await page.locator('[data-testid="platform-card"][data-current="true"]').evaluateAll((cards) => cards.map((c) => c.dataset.platform)),
    platforms: await page.getByTestId('platform-card').evaluateAll((cards) => cards.map((c) => c.dataset.platform)),
    ...(await installersShown(page)),
  };
}));

// The same page when the server offers no installer.
await check('download_empty', async () => {
  const page = await openPage();
  try {
    await page.goto(`${base}/download.html`);
    await page.getByTestId('download-version').filter({ hasText: /\S/ }).waitFor();
    return { ...(await installersShown(page)), problems: page.problems };
  } finally {
    await page.context().close();
  }
});

// The models section's download from the hub (the test's stand-in): the status line follows the
// store's progress lines to "installed", the bar ends full and the installed list shows the file; a
// repository with no model file says why in the same line.
await check('models_download', async () => {
  const page = await openPage({}, (what) => what.includes('/api/models/store/download'));
  try {
    await page.goto(`${base}/dashboard.html?key=${key}`);
    await page.getByTestId('checklist').waitFor();
    await openSection(page, 'models');
    const status = page.getByTestId('model-download-status');
    await page.evaluate(() => {
      const line = document.querySelector('[data-testid="model-download-status"]');
      window.seenStatus = [];
      // Each text the line was given, from the records: mutations that land in one task reach
      // the observer together, and the line's text by then is only the last of them.
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.type === 'characterData') window.seenStatus.push(r.target.data);
          for (const n of r.addedNodes) window.seenStatus.push(n.textContent);
        }
      }).observe(line, { childList: true, characterData: true, subtree: true });
    });
    const finished = () => page.waitForFunction(() => {
      const line = document.querySelector('[data-testid="model-download-status"]');
      return line.dataset.kind === 'ok' || line.dataset.kind === 'error';
    });
    await page.getByTestId('model-download-repo').fill('tester/panel-chat-GGUF');
    await page.getByTestId('model-download-start').click();
    await finished();
    const out = {
      kind: await status.getAttribute('data-kind'),
      text: await status.textContent(),
      bar: await page.getByTestId('model-download-progress').evaluate((b) => b.value),
      seen: await page.evaluate(() => window.seenStatus),
    };
    await page.locator('[data-testid="model-row"][data-model="panel-chat-Q4_K_M.gguf"]').waitFor();
    out.listed = true;
    await page.getByTestId('model-download-repo').fill('tester/no-such-GGUF');
    await page.getByTestId('model-download-start').click();
    await page.waitForFunction(() => !document.querySelector('[data-testid="model-download-start"]').disabled
      && document.querySelector('[data-testid="model-download-status"]').dataset.kind === 'error');
    out.missing = { kind: await status.getAttribute('data-kind'), text: await status.textContent() };
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

await check('fix_windows_page', () => staticPage('fix-windows.html', 'fix-heading', 'fix.heading', async (page) => ({
  steps: await page.getByTestId('fix-step').count(),
  first_step: await page.getByTestId('fix-step').first().textContent(),
  buttons_in_content: await page.locator('[data-testid="fix-windows"] button, [data-testid="fix-windows"] form').count(),
})));

// The showcase's demonstration pages as the node serves them: the list names each one, and each
// page opens under its sandbox with the shared shell (its header bar) and no error or failed request.
await check('showcase_pages', async () => {
  const listed = await ownerApi('/api/showcase');
  const pages = [];
  for (const entry of listed.showcase ?? []) {
    const page = await openPage();
    try {
      await page.goto(`${base}${entry.url}`);
      await page.locator('.showcase-bar').waitFor();
      await page.waitForTimeout(300);
      pages.push({ file: entry.file, title: entry.title, bar: await page.locator('.showcase-bar strong').textContent(),
                   problems: page.problems });
    } finally {
      await page.context().close();
    }
  }
  return { count: listed.count, pages };
});

await check('static_screenshots', async () => ({
  saved: [
    ...(await screenshots('download', `${base}/download.html`, (page) => page.getByTestId('download-heading').waitFor())),
    ...(await screenshots('fix-windows', `${base}/fix-windows.html`, (page) => page.getByTestId('fix-heading').waitFor())),
  ],
}));

// The dashboard keeps this browser's offline copy in step with the account's change feed: what the
// server holds when the page opens is in the copy, and a conversation deleted meanwhile leaves it
// (with its messages) once the page is back on the network.
await check('offline_sync', async () => {
  const conversation = await ownerApi('/api/conversations', { method: 'POST', body: { title: 'Kept offline' } });
  await ownerApi(`/api/conversations/${conversation.id}/messages`, { method: 'POST', body: { role: 'user', content: 'Pack the tent' } });
  await ownerApi('/api/memory', { method: 'POST', body: { key: 'camp_site', value: 'by the lake', type: 'preference' } });
  const page = await openDashboardAt('overview');
  const copy = () => page.evaluate(async () => {
    const db = await import('/local-db.js');
    const [conversations, messages, memory, state] = await Promise.all(
      ['conversations', 'messages', 'memory', 'sync_state'].map((s) => db.readAll(s)));
    return { conversations, messages, memory, state };
  });
  const holds = (c) => c.conversations.some((x) => x.id === conversation.id);
  let first = await copy();
  for (let i = 0; i < 50 && !holds(first); i++) {
    await page.waitForTimeout(200);
    first = await copy();
  }
  await ownerApi(`/api/conversations/${conversation.id}`, { method: 'DELETE' });
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  let after = await copy();
  for (let i = 0; i < 50 && holds(after); i++) {
    await page.waitForTimeout(200);
    after = await copy();
  }
  const out = {
    titles: first.conversations.filter((c) => c.id === conversation.id).map((c) => c.title),
    messages: first.messages.filter((m) => m.conversation_id === conversation.id).map((m) => m.content),
    memory: first.memory.filter((m) => m.key === 'camp_site').map((m) => m.value),
    cursor_moved: Number(first.state.find((s) => s.key === 'cursor')?.value) > 0,
    deleted_gone: !holds(after),
    messages_gone: !after.messages.some((m) => m.conversation_id === conversation.id),
    cursor_after: Number(after.state.find((s) => s.key === 'cursor')?.value) > Number(first.state.find((s) => s.key === 'cursor')?.value),
    problems: page.problems,
  };
  await page.context().close();
  return out;
});

process.stdout.write(`${JSON.stringify(result)}\n`);
await browser.close();
