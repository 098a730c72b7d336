// Drives the generator, swarm, office, flow builder and workbench pages, the shared style sheets
// and the main page's ways to the operator, projects, image models and the other pages, on a
// running node in headless Chromium (Debian's build through playwright-core), and prints one line
// of JSON with what each named check saw; the gtest that starts the node judges those facts. A
// check that throws reports {error} and the others still run.
//
// Usage: node tool_pages_check.mjs '<json>' where the JSON holds
//   base        the node's origin, http://127.0.0.1:<port>
//   signIn      the sign-in link the node printed
//   checks      the names of the checks to run, in order
import http from 'node:http';
import AxeBuilder from '@axe-core/playwright';
import { checkRunnerOf, launchBrowser, ownerApiOf, watchPage } from './page_check_kit.mjs';

const config = JSON.parse(process.argv[2] ?? '{}');
const { base, signIn } = config;
const quiet = Math.max(30000, 20 * (config.paceMs ?? 0));
const key = new URL(signIn).searchParams.get('key');
const result = {};

const browser = await launchBrowser();

// A page in a fresh context that records what went wrong on it (except what `expectFailed` accepts).
async function openPage(expectFailed = () => false, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true, ...options });
  return watchPage(await context.newPage(), quiet, expectFailed);
}

const ownerApi = ownerApiOf(base, signIn);
const check = checkRunnerOf(config, result);

const text = (page, id) => page.getByTestId(id).textContent();
const waitAttr = (page, id, attr, pattern = '.') =>
  page.waitForFunction(([i, a, p]) => new RegExp(p).test(document.querySelector(`[data-testid="${i}"]`)?.getAttribute(a) ?? ''), [id, attr, pattern]);
// Whether the page is wider than its window (something pushes it sideways).
const overflows = (page) => page.evaluate(() => document.scrollingElement.scrollWidth > window.innerWidth + 1);

// The page at phone width: whether it fits, and axe-core's serious or critical findings at both
// widths, as "<rule>: <first element>".
async function phoneFit(page) {
  const findings = async () => (await new AxeBuilder({ page }).analyze()).violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes[0]?.target?.join(' ')}`);
  const fit = { axe_desktop: await findings() };
  await page.setViewportSize({ width: 360, height: 740 });
  fit.overflow = await overflows(page);
  fit.axe_phone = await findings();
  await page.setViewportSize({ width: 1280, height: 800 });
  return fit;
}

await check('generator_page', async () => {
  const page = await openPage();
  await page.goto(`${base}/generator.html?key=${key}`);
  await page.getByTestId('image-form').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="model-status"]')?.textContent.trim());
  const out = { title: await page.title(), heading: await text(page, 'generator-heading'), model_status: await text(page, 'model-status') };
  out.recent_before = await page.getByTestId('recent-item').count();
  // A picture of text: the node renders it exactly and keeps it with the account's generations.
  await page.getByTestId('model-engine').selectOption('exact_layout');
  await page.getByTestId('image-prompt').fill('A poster that says Harbour Festival');
  await page.getByTestId('image-width').fill('512');
  await page.getByTestId('image-height').fill('512');
  await page.getByTestId('image-create').click();
  await waitAttr(page, 'result-image', 'data-source');
  await page.waitForFunction(() => document.querySelector('[data-testid="result-image"]').complete);
  const image = page.getByTestId('result-image');
  out.made = {
    source: await image.getAttribute('data-source'),
    src: await image.getAttribute('src'),
    width: await image.evaluate((i) => i.naturalWidth),
    caption: await text(page, 'result-caption'),
    status: await text(page, 'generator-status'),
  };
  await page.locator('[data-testid="recent-item"]').first().waitFor();
  out.recent_after = await page.getByTestId('recent-item').evaluateAll((items) => items.map((i) => i.dataset.name));
  out.outputs = ((await ownerApi('/api/media/outputs')).items ?? []).map((i) => i.name);
  // A picture only a model can make, on a node without one: a placeholder that says so.
  await page.getByTestId('model-engine').selectOption('native');
  await page.getByTestId('image-prompt').fill('a red fox asleep in fresh snow');
  await page.getByTestId('image-create').click();
  await waitAttr(page, 'result-image', 'data-source', 'placeholder');
  out.placeholder = {
    src_kind: (await image.getAttribute('src')).slice(0, 22),
    width: await image.evaluate((i) => i.naturalWidth),
    caption: await text(page, 'result-caption'),
    status_kind: await page.getByTestId('generator-status').getAttribute('data-kind'),
  };
  out.outputs_after = ((await ownerApi('/api/media/outputs')).items ?? []).length;
  // With the person's own image server set, that server makes the picture the node cannot. It is
  // an outside program this machine does not run: a stand-in answers its txt2img call.
  const asked = [];
  const pixel = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const imageServer = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
    if (req.method === 'OPTIONS') return res.end();
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      asked.push([req.url, JSON.parse(body || '{}').prompt]);
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ images: [pixel] }));
    });
  });
  await new Promise((r) => imageServer.listen(0, '127.0.0.1', r));
  await page.getByTestId('image-server').fill(`http://127.0.0.1:${imageServer.address().port}/`);
  await page.getByTestId('image-server').dispatchEvent('change');
  await page.getByTestId('image-create').click();
  await waitAttr(page, 'result-image', 'data-source', 'image_server');
  out.served = { asked, src: await image.getAttribute('src'), caption: await text(page, 'result-caption'),
    kept: await page.evaluate(() => localStorage.getItem('sivo_image_server_url')) };
  imageServer.close();
  out.phone = await phoneFit(page);
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('swarm_page', async () => {
  const page = await openPage();
  await page.goto(`${base}/swarm.html?key=${key}`);
  await page.locator('[data-testid="agent-item"]').first().waitFor();
  const out = { title: await page.title(), heading: await text(page, 'swarm-heading') };
  out.agents_shown = await page.getByTestId('agent-item').evaluateAll((items) => items.map((i) => i.dataset.id));
  const agents = await ownerApi('/api/swarm/agents');
  out.agents_api = (Array.isArray(agents) ? agents : agents.agents ?? []).map((a) => a.id);
  // The agents, the state and the tasks load side by side: the state is read once it is shown.
  await page.waitForFunction(() => document.querySelector('[data-testid="swarm-state"]').textContent.trim() !== '');
  out.state = await text(page, 'swarm-state');
  out.empty_shown = await page.getByTestId('tasks-empty').isVisible();
  await page.getByTestId('task-name').fill('Morning digest');
  await page.getByTestId('task-schedule').fill('0 9 * * *');
  await page.getByTestId('task-prompt').fill('Summarise what the team did yesterday.');
  await page.getByTestId('task-save').click();
  const item = page.getByTestId('task-item').first();
  await item.waitFor();
  const stored = async () => {
    const a = await ownerApi('/api/swarm/tasks/background');
    return (Array.isArray(a) ? a : a.tasks ?? []).map((t) => ({ name: t.name, schedule: t.schedule, prompt: t.task_prompt, enabled: Boolean(t.enabled) }));
  };
  out.after_create = await stored();
  out.created_status = await text(page, 'swarm-status');
  await item.getByTestId('task-toggle').click();
  await page.locator('[data-testid="task-item"][data-enabled="false"]').waitFor();
  out.after_pause = await stored();
  await page.getByTestId('task-item').first().getByTestId('task-run').click();
  await page.waitForFunction(() => /started/.test(document.querySelector('[data-testid="swarm-status"]').textContent));
  out.run_status = await text(page, 'swarm-status');
  await page.getByTestId('task-item').first().getByTestId('task-delete').click();
  await page.getByTestId('tasks-empty').waitFor();
  out.after_delete = await stored();
  out.phone = await phoneFit(page);
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('office_page', async () => {
  // Without the office socket on this node, the browser reports the refused upgrade.
  const officeSocket = (await fetch(`${base}/ws/office`)).status !== 404;
  const page = await openPage((t) => !officeSocket && t.includes('/ws/office'));
  await page.goto(`${base}/office.html?key=${key}`);
  await waitAttr(page, 'office-scene', 'data-characters', '^[1-9]');
  await waitAttr(page, 'office-live', 'data-state', '^(live|unavailable)$');
  if (officeSocket) await waitAttr(page, 'office-live', 'data-updates', '^[1-9]');
  const out = { title: await page.title(), heading: await text(page, 'office-heading'), socket_route: officeSocket };
  const scene = page.getByTestId('office-scene');
  out.characters = Number(await scene.getAttribute('data-characters'));
  out.working = Number(await scene.getAttribute('data-working'));
  out.painted = await scene.evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const colours = new Set();
    for (let i = 0; i < d.length; i += 4 * 97) colours.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
    return colours.size;
  });
  out.people = await page.getByTestId('office-person').evaluateAll((items) => items.map((i) => i.dataset.id));
  const agents = await ownerApi('/api/agents');
  out.agents_api = (Array.isArray(agents) ? agents : agents.agents ?? []).map((a) => a.id);
  out.agents_running = (Array.isArray(agents) ? agents : agents.agents ?? []).filter((a) => a.status === 'running').length;
  out.running_ids = (Array.isArray(agents) ? agents : agents.agents ?? []).filter((a) => a.status === 'running').map((a) => a.id);
  out.live = await page.getByTestId('office-live').getAttribute('data-state');
  out.updates = Number((await page.getByTestId('office-live').getAttribute('data-updates')) ?? 0);
  out.board = await text(page, 'office-board');
  if (officeSocket) {
    // An agent set to work appears at work with the socket's next message; the page asks the
    // agents route nothing more, so only the socket can have told it.
    const before = out.working;
    const agent = out.people.find((id) => !out.running_ids?.includes(id)) ?? out.people[0];
    out.set_running = (await ownerApi(`/api/agents/${agent}`, { method: 'PUT', body: { status: 'running' } })).status ?? null;
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid="office-scene"]').dataset.working) === n, before + 1);
    out.working_after_push = Number(await scene.getAttribute('data-working'));
    out.person_working = await page.locator(`[data-testid="office-person"][data-id="${agent}"]`).getAttribute('data-working');
    await ownerApi(`/api/agents/${agent}`, { method: 'PUT', body: { status: 'idle' } });
  }
  await page.getByTestId('schedule-name').fill('Stand-up notes');
  await page.getByTestId('schedule-cron').fill('30 8 * * *');
  await page.getByTestId('schedule-prompt').fill('Collect what each agent did.');
  await page.getByTestId('schedule-save').click();
  await page.getByTestId('schedule-item').first().waitFor();
  const tasks = async () => ((await ownerApi('/api/scheduled-tasks')).tasks ?? []).map((t) => [t.name, t.cron_expression, t.task_prompt]);
  out.after_create = await tasks();
  out.listed = await page.getByTestId('schedule-item').count();
  await page.getByTestId('schedule-item').first().getByTestId('schedule-delete').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="schedule-item"]').length === 0);
  out.after_delete = await tasks();
  out.phone = await phoneFit(page);
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('flows_page', async () => {
  const page = await openPage();
  await page.goto(`${base}/flows.html`);
  await page.locator('[data-testid="flow-step"]').first().waitFor();
  const out = { title: await page.title(), heading: await text(page, 'flows-heading') };
  const add = async (kind, label) => {
    await page.getByTestId('step-kind').selectOption(kind);
    await page.getByTestId('step-label').fill(label);
    await page.getByTestId('step-add').click();
  };
  await add('ask', 'Summarise the news');
  await add('end', 'Done');
  // A second start is refused.
  await add('start', 'Again');
  out.second_start = await page.getByTestId('flows-status').getAttribute('data-kind');
  await page.getByTestId('flow-check').click();
  out.problems_unlinked = await page.getByTestId('flow-problems').locator('li').allTextContents();
  const linkSteps = async (from, to) => {
    await page.getByTestId('link-from').selectOption(from);
    await page.getByTestId('link-to').selectOption(to);
    await page.getByTestId('link-add').click();
  };
  await linkSteps('s1', 's2');
  await linkSteps('s2', 's3');
  await page.getByTestId('flow-check').click();
  out.order = await page.getByTestId('flow-order').locator('li').allTextContents();
  out.checked = await text(page, 'flows-status');
  out.links = await page.getByTestId('flow-link').evaluateAll((ls) => ls.map((l) => `${l.dataset.from}>${l.dataset.to}`));
  // Dragged, the step moves and its link follows.
  const step = page.locator('[data-testid="flow-step"][data-id="s2"]');
  const box = await step.boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 120, box.y + 140, { steps: 5 });
  await page.mouse.up();
  const moved = await step.boundingBox();
  out.dragged = { dx: Math.round(moved.x - box.x), dy: Math.round(moved.y - box.y) };
  // Kept in this browser: after a reload the same flow, its place and its links.
  await page.reload();
  await page.locator('[data-testid="flow-step"][data-id="s3"]').waitFor();
  const again = await page.locator('[data-testid="flow-step"][data-id="s2"]').boundingBox();
  out.after_reload = {
    steps: await page.getByTestId('flow-step').count(),
    links: await page.getByTestId('flow-link').count(),
    same_place: Math.abs(again.x - moved.x) < 2 && Math.abs(again.y - moved.y) < 2,
  };
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('flow-export').click()]);
  const exported = JSON.parse(await (await import('node:fs')).promises.readFile(await download.path(), 'utf8'));
  out.exported = { file: download.suggestedFilename(), steps: exported.steps.map((s) => s.kind), links: exported.links.length };
  out.phone = await phoneFit(page);
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('rarerorid_page', async () => {
  const page = await openPage();
  await page.goto(`${base}/rarerorid.html?key=${key}`);
  await waitAttr(page, 'bench-health', 'data-ok');
  const out = { title: await page.title(), heading: await text(page, 'bench-heading'), lead: await text(page, 'bench-lead') };
  out.health_ok = await page.getByTestId('bench-health').getAttribute('data-ok');
  // The live preview follows the source.
  await page.getByTestId('bench-source').fill('<!doctype html><html><body><h1 id="t">Harbour</h1><script>document.getElementById("t").textContent += " live"; try { parent.document.title = "taken"; } catch (e) { document.title = "kept apart"; }</script></body></html>');
  const preview = page.frameLocator('[data-testid="bench-preview"]');
  await preview.locator('h1', { hasText: 'Harbour live' }).waitFor();
  out.preview = await preview.locator('h1').textContent();
  out.title_after_preview = await page.title();
  // Each application, and the browser, in the pane.
  out.apps = {};
  for (const id of ['3d-studio', 'flows', 'image-studio', 'video-studio', 'world-lab']) {
    await page.getByTestId(`bench-app-${id}`).click();
    await page.waitForFunction((want) => {
      const f = document.querySelector('[data-testid="bench-app-frame"]');
      // The document loaded in the frame, not the one before it that the frame still shows.
      const d = f?.contentDocument;
      return f && !f.hidden && d?.location.pathname.endsWith(`/${want}.html`) && d.readyState === 'complete' && d.title;
    }, id);
    out.apps[id] = await page.getByTestId('bench-app-frame').evaluate((f) => f.contentDocument.title);
  }
  await page.getByTestId('bench-tab-browser').click();
  await page.waitForFunction(() => {
    const d = document.querySelector('[data-testid="bench-app-frame"]').contentDocument;
    return d?.location.pathname.endsWith('/browser-studio.html') && d.readyState === 'complete' && d.title;
  });
  out.apps.browser = await page.getByTestId('bench-app-frame').evaluate((f) => f.contentDocument.title);
  await page.getByTestId('bench-tab-desktop').click();
  await page.waitForFunction(() => !/Taking a picture/.test(document.querySelector('[data-testid="desktop-state"]').textContent));
  out.desktop = { state: await text(page, 'desktop-state'), image_shown: await page.getByTestId('desktop-image').isVisible() };
  out.desktop_api = await ownerApi('/api/computer/screenshot', { method: 'POST', body: {} });
  // A change asked for goes to the operator as a job, which the page then follows.
  await page.getByTestId('change-request').fill('Make the heading blue.');
  await page.getByTestId('change-send').click();
  await waitAttr(page, 'bench-job', 'data-job', '^[0-9]+$');
  out.job = Number(await page.getByTestId('bench-job').getAttribute('data-job'));
  out.job_status = await text(page, 'bench-status');
  out.address = new URL(page.url()).search;
  await ownerApi('/api/operator/cancel', { method: 'POST', body: {} });
  out.phone = await phoneFit(page);
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('main_actions', async () => {
  const page = await openPage();
  const made = await ownerApi('/api/conversations', { method: 'POST', body: { title: 'Trip planning' } });
  const other = await ownerApi('/api/projects', { method: 'POST', body: { name: 'Holidays' } });
  await page.goto(`${base}/?key=${key}`);
  const item = page.locator(`[data-testid="conversation-item"][data-id="${made.id}"]`);
  await item.waitFor();
  const out = { conversation: made.id };

  // Every page the menu names answers, and the dashboard link leads there.
  await page.getByTestId('pages-menu').locator('summary').click();
  const links = await page.getByTestId('pages-menu').locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  out.page_links = {};
  for (const href of links) out.page_links[href] = (await fetch(new URL(href, base))).status;

  // Move to Project: into a new project, then into the one made before; the node keeps it in one.
  await item.getByTestId('conversation-move').click();
  await page.getByTestId('move-dialog').waitFor();
  out.projects_offered = await page.getByTestId('move-project').locator('option').allTextContents();
  await page.getByTestId('move-new-name').fill('Summer 2027');
  await page.getByTestId('move-ok').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid="move-dialog"]').open);
  out.toast_after_new = await page.getByTestId('toast').textContent();
  const filed = async () => Object.fromEntries(((await ownerApi('/api/projects')).projects ?? []).map((p) => [p.name, p.conversation_ids]));
  out.after_new = await filed();
  await item.getByTestId('conversation-move').click();
  await page.getByTestId('move-project').selectOption(other.id);
  await page.getByTestId('move-ok').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid="move-dialog"]').open);
  out.after_move = await filed();
  // A conversation the account does not have is not filed.
  out.foreign = await ownerApi(`/chat/projects/${other.id}`, { method: 'PATCH', body: { conversation_id: 999999 } });

  // New Task: the operator takes it as a job, about this conversation when asked.
  await item.getByTestId('conversation-open').click();
  await page.getByTestId('new-task').click();
  await page.getByTestId('new-task-dialog').waitFor();
  await page.getByTestId('new-task-text').fill('List the files in my projects folder.');
  await page.getByTestId('new-task-link').check();
  const [sent] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/operator') && r.method() === 'POST'),
    page.getByTestId('new-task-start').click(),
  ]);
  out.task_body = JSON.parse(sent.postData());
  await page.waitForFunction(() => /^[0-9]+$/.test(document.querySelector('[data-testid="toast"]').dataset.job ?? ''));
  out.task_job = Number(await page.getByTestId('toast').getAttribute('data-job'));
  out.task_toast = await page.getByTestId('toast').textContent();
  out.dialog_open_after_task = await page.getByTestId('new-task-dialog').evaluate((d) => d.open);
  await ownerApi('/api/operator/cancel', { method: 'POST', body: {} });
  // On the best of the person's devices: the mesh's placement decides (this node has no peer).
  await page.evaluate(() => delete document.querySelector('[data-testid="toast"]').dataset.job);
  await page.getByTestId('new-task').click();
  await page.getByTestId('new-task-text').fill('Count the photos from last summer.');
  await page.getByTestId('new-task-anywhere').check();
  const [placed] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/mesh/handoff/dispatch')),
    page.getByTestId('new-task-start').click(),
  ]);
  out.placed_body = JSON.parse(placed.request().postData());
  out.placed = await placed.json();
  await page.waitForFunction(() => /^[0-9]+$/.test(document.querySelector('[data-testid="toast"]').dataset.job ?? ''));
  out.placed_job = Number(await page.getByTestId('toast').getAttribute('data-job'));
  await ownerApi('/api/operator/cancel', { method: 'POST', body: {} });

  // Image model download: the packs the node proposes, as its policy names them.
  await page.getByTestId('image-models-button').click();
  await page.waitForFunction(() => !/Asking the node/.test(document.querySelector('[data-testid="image-models-status"]').textContent));
  out.packs_shown = await page.getByTestId('image-pack').evaluateAll((ps) => ps.map((p) => ({ id: p.dataset.id, state: p.querySelector('[data-testid="image-pack-state"]').textContent, download: Boolean(p.querySelector('[data-testid="image-pack-download"]')) })));
  const policy = await ownerApi('/api/media/model-pack-policy');
  out.policy_packs = [policy.image?.recommended_pack, policy.image?.ultra_quality_pack, policy.image?.max_quality_pack, ...(policy.image?.available_packs ?? [])]
    .filter(Boolean).map((p) => ({ id: p.id, downloadable: Boolean(p.downloadable), installed: Boolean(p.installed) }));
  out.advice = await text(page, 'image-models-advice');
  const download = page.getByTestId('image-pack-download').first();
  if (await download.count()) {
    const [asked] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/models/store/download')),
      download.click(),
    ]);
    out.download_body = JSON.parse(asked.postData());
    await page.waitForFunction(() => /stopped|installed/.test(document.querySelector('[data-testid="image-models-status"]').textContent));
    out.download_status = await text(page, 'image-models-status');
  }
  await page.getByTestId('image-models-close').click();
  await page.getByTestId('pages-menu').locator('a[href="./dashboard.html"]').click();
  await page.waitForURL(/dashboard\.html/);
  out.dashboard_title = await page.title();
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

// The messages the main page shows: [role, text, offline, answered by].
const messages = (page) => page.getByTestId('message').evaluateAll((ms) => ms.map((m) => [
  m.dataset.role, (m.querySelector('[data-testid="message-body"]') ?? m.querySelector('.message-body'))?.textContent.trim() ?? '',
  m.dataset.offline === 'true', m.dataset.answeredBy ?? null]));

await check('offline_answers', async () => {
  // While offline, the page's requests and its socket fail: that is the case under test.
  const page = await openPage(() => offline);
  let offline = false;
  // The browser's offline mode stops requests but leaves an open socket be: the chat socket
  // passes through here, and is closed (and refused again) once the test goes offline.
  const sockets = [];
  await page.routeWebSocket(/\/chat\/ws/, (ws) => {
    if (offline) return ws.close({ code: 1006 });
    ws.connectToServer();
    sockets.push(ws);
  });
  // A note kept by the server: the main page keeps a copy in this browser's knowledge base.
  await ownerApi('/api/notes', { method: 'POST', body: { note: { title: 'Fern care', text: 'Water the ferns every Tuesday and keep them in shade.' } } });
  // And so is what the person asked Sivo to remember.
  await ownerApi('/api/memory', { method: 'POST', body: { key: 'bike_lock', value: 'the code is 4711' } });
  await page.goto(`${base}/?key=${key}`);
  await page.waitForFunction(() => document.querySelector('[data-testid="connection-status"]').dataset.state === 'connected');
  await page.waitForFunction(() => ['Tuesday', '4711'].every((w) => (localStorage.getItem('sivo_local_knowledge') ?? '').includes(w)));
  const conversations = ((await ownerApi('/api/conversations')).conversations ?? []).length;
  offline = true;
  await page.context().setOffline(true);
  for (const ws of sockets) await ws.close({ code: 1006 }).catch(() => {});
  await page.waitForFunction(() => document.querySelector('[data-testid="connection-status"]').dataset.state !== 'connected');
  const out = { state: await page.getByTestId('connection-status').getAttribute('data-state') };
  const ask = async (text, count) => {
    await page.getByTestId('composer').fill(text);
    await page.getByTestId('composer').press('Enter');
    await page.waitForFunction((n) => {
      const replies = document.querySelectorAll('[data-testid="message"][data-role="assistant"]');
      return replies.length === n && !replies[n - 1].classList.contains('streaming');
    }, count);
  };
  await ask('What is 12 times 12?', 1);
  await ask('25 km in miles', 2);
  await ask('When should I water the ferns?', 3);
  await ask('Write me a short poem about the sea', 4);
  await ask('What is my bike lock code?', 5);
  await ask('What is 2 plus 2, then 10 km in miles', 6);
  out.messages = await messages(page);
  out.notes = await page.locator('[data-testid="message"][data-role="assistant"] .message-notice').allTextContents();
  // A task asked for now cannot reach the operator; the dialog says so and stays open.
  await page.getByTestId('new-task').click();
  await page.getByTestId('new-task-text').fill('Tidy my downloads folder.');
  await page.getByTestId('new-task-start').click();
  await page.getByTestId('new-task-error').waitFor();
  out.task_error = await text(page, 'new-task-error');
  out.task_dialog_open = await page.getByTestId('new-task-dialog').evaluate((d) => d.open);
  await page.getByTestId('new-task-cancel').click();
  offline = false;
  await page.context().setOffline(false);
  // The failure is counted in this browser, and the health panel names its cause and a fix.
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-health').click();
  await page.getByTestId('health-failure').first().waitFor();
  out.failures = await page.getByTestId('health-failure').evaluateAll((items) => items.map((i) => [i.dataset.cause, i.textContent]));
  out.conversations_added = ((await ownerApi('/api/conversations')).conversations ?? []).length - conversations;
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('voice_command', async () => {
  const page = await openPage();
  // Speech recognition needs a speech service this machine does not have; a stand-in with the
  // same interface says what the person said.
  await page.addInitScript(() => {
    window.__recognitions = [];
    window.SpeechRecognition = class {
      constructor() { window.__recognitions.push(this); this.started = false; }
      start() { this.started = true; }
      stop() { this.started = false; this.onend?.(); }
    };
    window.__say = (transcript) => {
      const r = window.__recognitions.filter((x) => x.started).at(-1);
      r.onresult({ resultIndex: 0, results: [Object.assign([{ transcript }], { isFinal: true })] });
    };
  });
  await page.goto(`${base}/?key=${key}`);
  await page.waitForFunction(() => document.querySelector('[data-testid="connection-status"]').dataset.state === 'connected');
  const out = { before: await page.getByTestId('voice-toggle').getAttribute('aria-pressed') };
  await page.getByTestId('voice-toggle').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="voice-toggle"]').dataset.state === 'listening');
  out.listening = await page.evaluate(() => window.__recognitions.filter((r) => r.started).length);
  // Talk without the wake words is not sent; the wake words alone wake it for the next words.
  const voiceCalls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/voice/command')) voiceCalls.push(JSON.parse(r.postData())); });
  await page.evaluate(() => window.__say('the weather is nice today'));
  await page.evaluate(() => window.__say('Hey Sivo'));
  await page.waitForFunction(() => document.querySelector('[data-testid="voice-toggle"]').dataset.state === 'awake');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/voice/command')),
    page.evaluate(() => window.__say('remind me what a fern needs')),
  ]);
  out.voice_answer = await answer.json();
  await page.locator('[data-testid="message"][data-role="user"]').first().waitFor();
  out.voice_calls = voiceCalls;
  out.user_messages = (await messages(page)).filter((m) => m[0] === 'user').map((m) => m[1]);
  await page.getByTestId('voice-toggle').click();
  out.after_off = { pressed: await page.getByTestId('voice-toggle').getAttribute('aria-pressed'), running: await page.evaluate(() => window.__recognitions.filter((r) => r.started).length) };
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('offline_memory', async () => {
  let offline = false;
  const page = await openPage(() => offline);
  await page.goto(`${base}/dashboard.html?key=${key}#memory`);
  await page.locator('[data-testid="section-memory"]:not([hidden])').waitFor();
  await page.getByTestId('memory-form').waitFor();
  offline = true;
  await page.context().setOffline(true);
  await page.getByTestId('memory-key').fill('camp_stove');
  await page.getByTestId('memory-value').fill('the blue one in the shed');
  await page.getByTestId('memory-save').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="memory-status"]').dataset.kind === 'info');
  const stored = async () => ((await ownerApi('/api/memory')) ?? []).filter((m) => m.key === 'camp_stove').map((m) => m.value);
  const out = { status: await text(page, 'memory-status'), while_offline: await stored() };
  out.queued = await page.evaluate(async () => (await (await import('/local-db.js')).queuedChanges()).map((q) => q.change));
  // Back online, the browser pushes what it kept, and the list shows it from the server.
  await page.context().setOffline(false);
  offline = false;
  await page.locator('[data-testid="memory-item"][data-key="camp_stove"]').waitFor();
  out.after = await stored();
  out.queue_after = await page.evaluate(async () => (await (await import('/local-db.js')).queuedChanges()).length);
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('workbench_local_build', async () => {
  const page = await openPage();
  await page.goto(`${base}/rarerorid.html?key=${key}`);
  await waitAttr(page, 'bench-health', 'data-ok');
  const chats = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/chat')) chats.push(JSON.parse(r.postData()).messages.at(-1).content); });
  await page.getByTestId('local-build-goal').fill('A page with a big red button that says Hello.');
  const [handed] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/operator') && r.method() === 'POST', { timeout: 4 * quiet }),
    page.getByTestId('local-build-start').click(),
  ]);
  await waitAttr(page, 'bench-job', 'data-job', '^[0-9]+$');
  const out = {
    stages: await page.getByTestId('local-build-stages').locator('li').evaluateAll((ls) => ls.map((l) => l.dataset.stage)),
    chats: chats.length,
    fix_asks: chats.filter((c) => c.startsWith('Fix these problems')).length,
    handed_task: JSON.parse(handed.postData()).task,
    job: Number(await page.getByTestId('bench-job').getAttribute('data-job')),
    status: await text(page, 'bench-status'),
  };
  await ownerApi('/api/operator/cancel', { method: 'POST', body: {} });
  out.problems = page.problems;
  out.dialogs = page.dialogs;
  await page.context().close();
  return out;
});

await check('style_sheets', async () => {
  const out = {};
  for (const name of ['design-tokens.css', 'phone-band.css']) {
    const r = await fetch(`${base}/${name}`);
    out[name] = { status: r.status, type: r.headers.get('content-type'), etag: Boolean(r.headers.get('etag')) };
  }
  const page = await openPage();
  await page.goto(`${base}/swarm.html?key=${key}`);
  await page.getByTestId('swarm-page').waitFor();
  out.token = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--sivo-color-brand').trim());
  const columns = () => page.evaluate(() => getComputedStyle(document.querySelector('.tool-layout')).gridTemplateColumns.split(' ').length);
  out.columns_desktop = await columns();
  await page.setViewportSize({ width: 360, height: 740 });
  out.columns_phone = await columns();
  out.tools_full_width = await page.evaluate(() => {
    const tools = document.querySelector('.sivo-header-tools').getBoundingClientRect();
    const header = document.querySelector('.sivo-header').getBoundingClientRect();
    return tools.width > header.width * 0.8;
  });
  out.problems = page.problems;
  await page.context().close();
  return out;
});

process.stdout.write(`${JSON.stringify(result)}\n`);
await browser.close();
