// Drives the web UI of a running node in headless Chromium (Debian's build through playwright-core)
// and prints one line of JSON with what each named check saw; the gtest that starts the node
// judges those facts. A check that throws reports {error} and the others still run.
//
// Usage: node ui_browser_check.mjs '<json>' where the JSON holds
//   base        the node's origin, http://127.0.0.1:<port>
//   signIn      the sign-in link the node printed
//   checks      the names of the checks to run, in order
//   screenshots the folder for the screenshots (check "screenshots")
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import AxeBuilder from '@axe-core/playwright';

const config = JSON.parse(process.argv[2] ?? '{}');
const { base, signIn } = config;
// A page wait that would run out on a loaded machine grows with the measured pace of one short
// answer (paceMs, when the test loaded the model), and is never below 30 s.
const quiet = Math.max(30000, 20 * (config.paceMs ?? 0));
const result = {};

const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});

// A browser context whose pages report what went wrong on them (uncaught errors, dialogs).
async function newPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.dialogs = [];
  page.on('dialog', async (d) => {
    page.dialogs.push({ type: d.type(), message: d.message() });
    await d.accept();
  });
  page.setDefaultTimeout(quiet);
  return page;
}

// Signs in with the sign-in link's key, opens the settings dialog of the main page and the
// named tab; the locator of the mounted panel.
async function openSettings(page, tab) {
  await page.goto(`${base}/?key=${new URL(signIn).searchParams.get('key')}`);
  await page.getByTestId('app').waitFor();
  await page.getByTestId('settings-button').click();
  await page.getByTestId(`settings-tab-${tab}`).click();
  const panel = page.getByTestId('settings-panel');
  await panel.getByTestId(`panel-${tab}`).waitFor();
  return panel;
}

// A stand-in for an OpenAI-compatible provider on a loopback port: answers chat completions with a
// fixed text, lists two models, and remembers the Authorization header of each request.
function startStandIn() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null });
      res.setHeader('content-type', 'application/json');
      if (req.url.endsWith('/models')) {
        res.end(JSON.stringify({ data: [{ id: 'stand-listed-2' }, { id: 'stand-listed-1' }] }));
      } else if (req.url.endsWith('/chat/completions')) {
        res.end(JSON.stringify({
          id: 'c1', object: 'chat.completion',
          choices: [{ index: 0, message: { role: 'assistant', content: 'OK from the stand-in' }, finish_reason: 'stop' }],
        }));
      } else {
        res.statusCode = 404;
        res.end('{}');
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

// The chat socket frames of the check that runs now, reported with its error when it fails.
let socketFrames = [];

async function check(name, run) {
  if (!config.checks?.includes(name)) return;
  socketFrames = [];
  try {
    result[name] = await run();
  } catch (error) {
    result[name] = { error: String(error?.message ?? error).slice(0, 2000),
      frames: socketFrames.slice(-40).map((f) => `${f.dir}:${f.type}`) };
  }
}

// Providers panel: add a provider with a key, see the key masked (never in the page in full),
// test it, list its models, edit it without retyping the key, remove it.
await check('providers_panel', async () => {
  const standIn = await startStandIn();
  const page = await newPage();
  try {
    const panel = await openSettings(page, 'providers');
    await panel.getByTestId('provider-row').first().waitFor();
    const key = 'sk-standin-0123456789-secret';
    await panel.getByTestId('provider-id-input').fill('standin');
    await panel.getByTestId('provider-type-input').selectOption('openai-compat');
    await panel.getByTestId('provider-name-input').fill('Stand-in');
    await panel.getByTestId('provider-url-input').fill(`http://127.0.0.1:${standIn.port}/v1`);
    await panel.getByTestId('provider-key-input').fill(key);
    await panel.getByTestId('provider-models-input').fill('stand-model');
    const listed = page.waitForResponse((r) => r.url().endsWith('/api/providers') && r.request().method() === 'GET');
    await panel.getByTestId('provider-save').click();
    const listBody = await (await listed).text();
    const row = panel.locator('[data-testid="provider-row"][data-provider-id="standin"]');
    await row.waitFor();
    const out = {
      key_shown: await row.getByTestId('provider-key').textContent(),
      key_input_after_save: await panel.getByTestId('provider-key-input').inputValue(),
      key_in_page: (await page.content()).includes(key),
      key_in_list_answer: listBody.includes(key),
      url_shown: await row.getByTestId('provider-url').textContent(),
    };

    await row.getByTestId('provider-test').click();
    const status = panel.getByTestId('provider-status');
    await page.waitForFunction(() => !document.querySelector('[data-testid="provider-status"]').textContent.startsWith('Testing'));
    out.test_status = await status.textContent();
    out.test_kind = await status.getAttribute('data-kind');
    out.stand_in_saw_key = standIn.seen.some((s) => s.url.endsWith('/chat/completions') && s.authorization === `Bearer ${key}`);

    await row.getByTestId('provider-models').click();
    await row.getByTestId('provider-model-list').locator('li').first().waitFor();
    out.models_listed = await row.getByTestId('provider-model-list').locator('li').allTextContents();

    // Editing without typing a key keeps the stored one.
    await row.getByTestId('provider-edit').click();
    out.edit_key_value = await panel.getByTestId('provider-key-input').inputValue();
    out.edit_key_placeholder = await panel.getByTestId('provider-key-input').getAttribute('placeholder');
    await panel.getByTestId('provider-name-input').fill('Stand-in renamed');
    await panel.getByTestId('provider-save').click();
    await row.getByTestId('provider-name').filter({ hasText: 'Stand-in renamed' }).waitFor();
    out.key_after_edit = await row.getByTestId('provider-key').textContent();

    await row.getByTestId('provider-delete').click();
    await row.waitFor({ state: 'detached' });
    out.removed = (await panel.locator('[data-provider-id="standin"]').count()) === 0;
    out.dialogs = page.dialogs.map((d) => d.type);
    out.core_rows_have_remove = await panel.locator('[data-provider-id="llama-server"] [data-testid="provider-delete"]').count();
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
    standIn.server.close();
  }
});

// Health panel: the report is shown readably and matches what the server answers.
await check('health_panel', async () => {
  const page = await newPage();
  try {
    const panel = await openSettings(page, 'health');
    await panel.getByTestId('health-status').waitFor();
    return {
      status_line: await panel.getByTestId('health-status').textContent(),
      database: await panel.getByTestId('health-database').textContent(),
      chat_lane: await panel.getByTestId('health-chat-lane').textContent(),
      raw_is_json: JSON.parse(await panel.getByTestId('health-raw').textContent()).ok === true,
      problems: page.problems,
    };
  } finally {
    await page.context().close();
  }
});

// Models panel: the installed tiny model is switched to for chat; the panel follows the lane's
// start and says when it is ready.
await check('models_panel', async () => {
  const page = await newPage();
  try {
    const panel = await openSettings(page, 'models');
    const row = panel.locator('[data-testid="model-row"][data-model="tiny-llama.gguf"]');
    await row.waitFor();
    const before = await row.getAttribute('data-status');
    // Every text the status line shows, in order.
    await page.evaluate(() => {
      window.modelStatusSeen = [];
      const node = document.querySelector('[data-testid="model-status"]');
      new MutationObserver(() => {
        const t = node.textContent;
        if (window.modelStatusSeen.at(-1) !== t) window.modelStatusSeen.push(t);
      }).observe(node, { childList: true, characterData: true, subtree: true });
    });
    await row.getByTestId('model-switch').click();
    await page.waitForFunction(() => {
      const s = document.querySelector('[data-testid="model-status"]');
      return s.dataset.kind === 'ok' || s.dataset.kind === 'error';
    }, null, { timeout: Math.max(240000, 8 * quiet) });
    await row.locator('.sivo-badge', { hasText: 'active' }).waitFor();
    return {
      before,
      seen: await page.evaluate(() => window.modelStatusSeen),
      final_kind: await panel.getByTestId('model-status').getAttribute('data-kind'),
      active_name: await panel.getByTestId('model-active-name').textContent(),
      after: await row.getAttribute('data-status'),
      problems: page.problems,
    };
  } finally {
    await page.context().close();
  }
});

// Installed-app files: the manifest and its icons as the browser fetches them, and the service
// worker, which clears the old caches, removes itself and leaves the page that registered it alone.
await check('installed_app', async () => {
  const page = await newPage();
  try {
    await page.goto(`${base}/`);
    const manifest = await page.evaluate(async () => {
      const answer = await fetch('/manifest.json', { cache: 'no-store' });
      return { type: answer.headers.get('content-type'), body: await answer.json() };
    });
    const icons = [];
    for (const icon of manifest.body.icons ?? []) {
      const answer = await page.request.get(`${base}${icon.src}`);
      const bytes = await answer.body();
      // A PNG's width and height sit at bytes 16 and 20 of its header; an icon file (00 00 01 00)
      // lists its images after a 6-byte head, 16 bytes each, width and height a byte each (0 for 256).
      let size = null;
      if (bytes.length >= 6 && bytes.readUInt32BE(0) === 0x00000100) {
        const sides = [];
        for (let i = 0; i < bytes.readUInt16LE(4) && 6 + 16 * i + 2 <= bytes.length; i++) {
          const w = bytes[6 + 16 * i] || 256, h = bytes[7 + 16 * i] || 256;
          sides.push(`${w}x${h}`);
        }
        size = sides.join(' ');
      } else if (bytes.length >= 24) {
        size = `${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`;
      }
      icons.push({ src: icon.src, sizes: icon.sizes, declared_type: icon.type, status: answer.status(),
        type: answer.headers()['content-type'], size });
    }
    const worker = await page.evaluate(async () => {
      window.notReloaded = true;
      for (const name of ['sivo-static-v3', 'sivo-shell-1', 'sivo-dashboard-2', 'kept-cache']) {
        const cache = await caches.open(name);
        await cache.put('/probe', new Response('x'));
      }
      await navigator.serviceWorker.register('/sw.js');
      const until = Date.now() + 15000;
      while ((await navigator.serviceWorker.getRegistrations()).length && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 100));
      }
      return {
        registrations: (await navigator.serviceWorker.getRegistrations()).length,
        caches: (await caches.keys()).sort(),
        controlled: !!navigator.serviceWorker.controller,
      };
    });
    // A reload would have cleared the marker.
    await page.waitForTimeout(500);
    worker.same_page = await page.evaluate(() => window.notReloaded === true);
    return { manifest: manifest.body, manifest_type: manifest.type, icons, worker, problems: page.problems };
  } finally {
    await page.context().close();
  }
});

// --- the main page ------------------------------------------------------------------------------

// Records the chat socket's frames of a page: the types sent and received, in order.
function watchSocket(page) {
  const frames = socketFrames;
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/chat/ws')) return;
    const note = (dir) => (f) => {
      try {
        const data = JSON.parse(typeof f.payload === 'string' ? f.payload : f.payload.toString());
        const frame = { dir, type: data.type, cid: data.cid ?? data.conversation_id ?? null };
        if (data.attachments !== undefined) frame.attachments = data.attachments;
        if (typeof data.message === 'string') frame.message = data.message;
        frames.push(frame);
      } catch {
        frames.push({ dir, type: '?' });
      }
    };
    ws.on('framesent', note('sent'));
    ws.on('framereceived', note('got'));
  });
  return frames;
}

// Opens the sign-in link the node printed, as a person following it does: the server sends the
// browser on to the page, which signs in with the key.
async function openSignedIn(page) {
  await page.goto(signIn);
  await page.getByTestId('app').waitFor();
  await page.locator('[data-testid="connection-status"][data-state="connected"]').waitFor();
}

// JSON from the server with the page's own token (for facts the page does not show).
function pageApi(page, path, options = {}) {
  return page.evaluate(async ({ path, options }) => {
    const { request } = await import('/api.js');
    return request(path, options);
  }, { path, options });
}

// The conversations the page's account holds, as the node lists them.
async function listConversations(page) {
  const listed = await pageApi(page, '/api/conversations');
  return Array.isArray(listed) ? listed : listed.conversations ?? [];
}

// Sends a message and follows the reply: how its text grew while it streamed, and how it ended.
// The tiny test model writes until the turn's reply allowance runs out, which takes minutes, so
// every reply here is stopped once it has shown `pieces` growing texts: with the stop button
// (`stop: 'button'`) or with Escape (`stop: 'escape'`).
// `presses` Enters are pressed one after another, as a person who presses twice does.
async function sendAndFollow(page, text, { stop, pieces = 1, presses = 1 }) {
  const list = page.getByTestId('message-list');
  const before = await list.locator('[data-role="assistant"]').count();
  // Every length the reply's text had while it streamed, collected in the page from before the
  // message goes out: on a loaded machine a watch begun once the reply shows would miss the
  // pieces it had already grown by.
  await page.evaluate((index) => {
    const seen = [];
    window.replyLengthsSeen = seen;
    const look = () => {
      const reply = document.querySelectorAll('[data-testid="message-list"] [data-role="assistant"]')[index];
      if (!reply) return;
      const body = reply.querySelector('[data-testid="message-body"]');
      const n = body ? body.textContent.length : 0;
      if (seen.at(-1) !== n) seen.push(n);
    };
    window.replyWatch?.disconnect();
    window.replyWatch = new MutationObserver(look);
    window.replyWatch.observe(document.body, { childList: true, characterData: true, subtree: true });
  }, before);
  await page.getByTestId('composer').fill(text);
  for (let i = 0; i < presses; ++i) await page.getByTestId('composer').press('Enter');
  const reply = list.locator('[data-role="assistant"]').nth(before);
  await reply.waitFor();
  // A reply that never grows (its stream went to another bubble, or nowhere) fails the check.
  await page.evaluate(({ n, limit }) => new Promise((resolve, reject) => {
    const until = performance.now() + limit;
    const poll = () => {
      const grown = window.replyLengthsSeen.filter((l) => l > 0).length;
      if (grown >= n) resolve();
      else if (performance.now() > until) reject(new Error(`the reply showed ${grown} of ${n} growing texts`));
      else requestAnimationFrame(poll);
    };
    poll();
  }), { n: pieces, limit: 4 * quiet });
  const stopShown = await page.getByTestId('stop').isVisible();
  const lengths = await page.evaluate(() => window.replyLengthsSeen.slice());
  const framesBefore = socketFrames.length;
  if (stop === 'button') await page.getByTestId('stop').click();
  else await page.keyboard.press('Escape');
  await list.locator('[data-role="assistant"].streaming').waitFor({ state: 'detached', timeout: 8 * quiet });
  return {
    frames_after_stop: socketFrames.slice(framesBefore).filter((f) => f.dir === 'sent' || f.type === 'done')
      .map((f) => `${f.dir}:${f.type}`),
    stop_shown_while_streaming: stopShown,
    lengths,
    text: (await reply.getByTestId('message-body').textContent()) ?? '',
    stop_hidden: await page.getByTestId('stop').isHidden(),
    classes: await reply.getAttribute('class'),
  };
}

// Sign in by link, a streamed reply, reload, rename, stop and delete on the main page.
await check('main_chat', async () => {
  const page = await newPage();
  watchSocket(page);
  try {
    const out = {};
    await openSignedIn(page);
    out.address_after_sign_in = new URL(page.url()).search;
    out.title = await page.title();

    // The first message makes its conversation; Enter is pressed twice while the server is slow
    // to make it, and the message still goes out once, into one conversation.
    const slowCreate = async (route) => {
      if (route.request().method() === 'POST') await new Promise((resolve) => setTimeout(resolve, 400));
      await route.continue();
    };
    await page.route('**/api/conversations', slowCreate);
    out.first = await sendAndFollow(page, 'Hi', { stop: 'button', pieces: 4, presses: 2 });
    await page.unroute('**/api/conversations', slowCreate);
    const item = page.locator('[data-testid="conversation-item"].active');
    await item.waitFor();
    const cid = await item.getAttribute('data-id');
    out.cid = cid;
    out.conversations_after_first = (await listConversations(page)).length;
    out.user_text = await page.locator('[data-testid="message-list"] [data-role="user"]').first().textContent();
    out.stored = await pageApi(page, `/api/conversations/${cid}/messages`);

    // Reload: the conversation and its two messages come back.
    await page.reload();
    await page.getByTestId('app').waitFor();
    await page.locator(`[data-testid="conversation-item"][data-id="${cid}"]`).getByTestId('conversation-open').click();
    await page.locator('[data-testid="message-list"] [data-role="assistant"]').first().waitFor();
    out.after_reload = {
      roles: await page.locator('[data-testid="message-list"] [data-role]').evaluateAll((ns) => ns.map((n) => n.dataset.role)),
      assistant: await page.locator('[data-testid="message-list"] [data-role="assistant"] [data-testid="message-body"]').first().textContent(),
    };

    // Stop a reply with Escape as soon as its first words show.
    await page.locator('[data-testid="connection-status"][data-state="connected"]').waitFor();
    out.stopped = await sendAndFollow(page, 'Tell me a long story about the sea.', { stop: 'escape' });
    const rows = await pageApi(page, `/api/conversations/${cid}/messages`);
    out.stopped_saved = (Array.isArray(rows) ? rows : rows.messages ?? []).filter((m) => m.role === 'assistant').map((m) => m.content);

    // Rename in place.
    const row = page.locator(`[data-testid="conversation-item"][data-id="${cid}"]`);
    await row.hover();
    await row.getByTestId('conversation-rename').click();
    await row.getByTestId('conversation-rename-input').fill('Renamed by the browser');
    await row.getByTestId('conversation-rename-input').press('Enter');
    await row.getByTestId('conversation-open').filter({ hasText: 'Renamed by the browser' }).waitFor();
    out.renamed = await pageApi(page, `/api/conversations/${cid}`);

    // Delete with confirmation.
    await row.hover();
    await row.getByTestId('conversation-delete').click();
    await page.getByTestId('confirm-ok').click();
    await row.waitFor({ state: 'detached' });
    const conversations = await listConversations(page);
    out.deleted = !conversations.some((c) => String(c.id) === String(cid));
    out.problems = page.problems;
    out.dialogs = page.dialogs;
    return out;
  } finally {
    await page.context().close();
  }
});

// A picture attached with the composer's button: both picked files are uploaded with the page's
// token and shown as chips (the picture with its thumbnail), the one taken off again is not sent,
// and the message frame names the picture by its upload path; the turn looks at it.
const PIXEL_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC', 'base64');
await check('chat_attachment', async () => {
  const page = await newPage();
  watchSocket(page);
  try {
    const uploads = [];
    page.on('response', async (r) => {
      if (!r.url().endsWith('/api/upload') || r.request().method() !== 'POST') return;
      const authorization = r.request().headers().authorization ?? '';
      uploads.push({ status: r.status(), bearer: authorization.startsWith('Bearer '), answer: await r.json().catch(() => null) });
    });
    await openSignedIn(page);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByTestId('attach').click()]);
    await chooser.setFiles([
      { name: 'pixel.png', mimeType: 'image/png', buffer: PIXEL_PNG },
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not sent') },
    ]);
    const chips = page.getByTestId('attachments').getByTestId('attachment-chip');
    await page.locator('[data-testid="attachment-chip"][data-state="ready"]').nth(1).waitFor();
    const out = {
      chip_names: await chips.getByTestId('attachment-name').allTextContents(),
      previews: await chips.evaluateAll((ns) => ns.map((n) => n.querySelector('img')?.src.split(':')[0] ?? null)),
    };
    await chips.filter({ hasText: 'notes.txt' }).getByTestId('attachment-remove').click();
    await chips.filter({ hasText: 'notes.txt' }).waitFor({ state: 'detached' });
    out.chips_after_remove = await chips.getByTestId('attachment-name').allTextContents();

    await page.getByTestId('composer').fill('What colour is this pixel?');
    await page.getByTestId('composer').press('Enter');
    const list = page.getByTestId('message-list');
    await list.locator('[data-role="assistant"]').first().waitFor();
    // The turn looked at the picture and went on to its answer (or ended): stop what still streams.
    const until = Date.now() + 8 * quiet;
    const answered = () => socketFrames.some((f) => f.dir === 'got' && ['token', 'delta', 'error', 'done'].includes(f.type));
    while (!answered() && Date.now() < until) await page.waitForTimeout(100);
    if (await list.locator('[data-role="assistant"].streaming').count()) await page.keyboard.press('Escape');
    await list.locator('[data-role="assistant"].streaming').waitFor({ state: 'detached', timeout: 8 * quiet });
    const sent = socketFrames.filter((f) => f.dir === 'sent' && f.type === 'message');
    out.sent_attachments = sent.map((f) => f.attachments ?? null);
    out.looked = socketFrames.some((f) => f.dir === 'got' && f.type === 'thinking_progress' && f.message === 'Looking at your image…');
    out.bubble_attachments = await list.locator('[data-role="user"]').getByTestId('message-attachments')
      .locator('.attachment-name').allTextContents();
    out.tray_hidden = await page.getByTestId('attachments').isHidden();
    out.composer = await page.getByTestId('composer').inputValue();
    out.png_size = PIXEL_PNG.length;
    out.uploads = uploads;
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

// The sign-in screen takes the link exactly as the node printed it; the token lasts for the tab
// (it survives a reload) and signing out brings the screen back.
// "/install <pack>" in the composer is a model-pack pick, not a message: the node's installer
// answers in a line of its own (a pack this node does not know, so nothing is fetched), and no
// conversation or message is made.
await check('install_pick', async () => {
  const page = await newPage();
  try {
    await openSignedIn(page);
    const before = (await listConversations(page)).length;
    await page.getByTestId('composer').fill('/install no-such-pack');
    await page.getByTestId('composer').press('Enter');
    const note = page.locator('[data-testid="install-note"][data-pack="no-such-pack"][data-done="true"]');
    await note.waitFor();
    return {
      text: await note.textContent(),
      installed: await note.getAttribute('data-installed'),
      composer: await page.getByTestId('composer').inputValue(),
      user_messages: await page.locator('[data-testid="message-list"] [data-role="user"]').count(),
      conversations_added: (await listConversations(page)).length - before,
      problems: page.problems,
    };
  } finally {
    await page.context().close();
  }
});

await check('sign_in_link', async () => {
  const page = await newPage();
  try {
    await page.goto(`${base}/`);
    await page.getByTestId('sign-in').waitFor();
    const out = { app_hidden_before: await page.getByTestId('app').isHidden() };
    // The key field may sit in a folded section; a person unfolds it first.
    const fold = page.locator('details:has([data-testid="sign-in-key"]) > summary');
    if (await fold.count()) await fold.click();
    await page.getByTestId('sign-in-key').fill(signIn);
    await page.getByTestId('sign-in-key-submit').click();
    await page.getByTestId('app').waitFor();
    out.account = await page.getByTestId('account-name').textContent();
    await page.reload();
    await page.getByTestId('app').waitFor();
    out.after_reload_signed_in = await page.getByTestId('sign-in').isHidden();
    // A wrong key is refused on the screen.
    const other = await newPage();
    await other.goto(`${base}/?key=${'0'.repeat(64)}`);
    await other.getByTestId('sign-in-error').waitFor();
    out.wrong_key_error = await other.getByTestId('sign-in-error').textContent();
    out.wrong_key_app_hidden = await other.getByTestId('app').isHidden();
    await other.context().close();
    await page.getByTestId('sign-out').click();
    await page.getByTestId('sign-in').waitFor();
    out.signed_out_app_hidden = await page.getByTestId('app').isHidden();
    // Opening the printed link itself lands on the signed-in page, the key gone from the address.
    const opened = await newPage();
    await opened.goto(signIn);
    await opened.getByTestId('app').waitFor();
    out.link_account = await opened.getByTestId('account-name').textContent();
    out.link_address = opened.url();
    await opened.context().close();
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

// A stored reply holding markup that would run script is shown, and stays inert.
const HOSTILE = [
  'Look: <img src=x onerror="window.__pwned=1"> here.',
  '[click me](javascript:window.__pwned=2)',
  '<a href="javascript:window.__pwned=3">raw link</a>',
  '<script>window.__pwned=4</script>',
  '<svg onload="window.__pwned=5"></svg>',
  '<iframe src="javascript:parent.__pwned=6"></iframe>',
].join('\n\n');

await check('inert_markup', async () => {
  const page = await newPage();
  try {
    await openSignedIn(page);
    const made = await pageApi(page, '/api/conversations', { method: 'POST', body: { title: 'Hostile reply' } });
    const cid = made.id;
    await pageApi(page, `/api/conversations/${cid}/messages`, { method: 'POST', body: { role: 'user', content: 'show me' } });
    await pageApi(page, `/api/conversations/${cid}/messages`, { method: 'POST', body: { role: 'assistant', content: HOSTILE } });
    await page.reload();
    await page.getByTestId('app').waitFor();
    await page.locator(`[data-testid="conversation-item"][data-id="${cid}"]`).getByTestId('conversation-open').click();
    const body = page.locator('[data-testid="message-list"] [data-role="assistant"] [data-testid="message-body"]').first();
    await body.waitFor();
    await body.getByText('click me').waitFor();
    // Clicking every link the reply shows must not run anything either.
    for (const link of await body.locator('a').all()) await link.click({ force: true, modifiers: [] }).catch(() => {});
    const facts = await body.evaluate((node) => ({
      text: node.textContent,
      images_with_handlers: [...node.querySelectorAll('img')].filter((i) => [...i.attributes].some((a) => a.name.startsWith('on'))).length,
      any_handler: [...node.querySelectorAll('*')].some((e) => [...e.attributes].some((a) => a.name.startsWith('on'))),
      script_links: [...node.querySelectorAll('[href],[src]')].filter((e) => /^\s*javascript:/i.test(e.getAttribute('href') ?? e.getAttribute('src') ?? '')).length,
      scripts: node.querySelectorAll('script,iframe,svg').length,
      links: [...node.querySelectorAll('a')].map((a) => ({ text: a.textContent, href: a.getAttribute('href'), rel: a.getAttribute('rel') })),
    }));
    facts.pwned = await page.evaluate(() => window.__pwned ?? null);
    facts.dialogs = page.dialogs;
    facts.pages = page.context().pages().length;
    facts.problems = page.problems;
    return facts;
  } finally {
    await page.context().close();
  }
});

// A stored reply with a code block: the page loads without the syntax highlighter while it shows
// no code, and the block gets its colours and its copy button once the reply is opened.
await check('code_reply', async () => {
  const page = await newPage();
  try {
    await openSignedIn(page);
    const highlighterFetched = () => page.evaluate(() =>
      performance.getEntriesByType('resource').some((e) => e.name.includes('/highlight.min.js')));
    const out = { highlighter_at_load: await highlighterFetched() };
    const made = await pageApi(page, '/api/conversations', { method: 'POST', body: { title: 'Code reply' } });
    await pageApi(page, `/api/conversations/${made.id}/messages`, { method: 'POST', body: { role: 'user', content: 'a loop' } });
    await pageApi(page, `/api/conversations/${made.id}/messages`, {
      method: 'POST', body: { role: 'assistant', content: 'Here:\n\n```js\nfor (let i = 0; i < 3; i++) console.log(i);\n```\n' },
    });
    await page.reload();
    await page.getByTestId('app').waitFor();
    await page.locator(`[data-testid="conversation-item"][data-id="${made.id}"]`).getByTestId('conversation-open').click();
    const code = page.locator('[data-testid="message-list"] [data-role="assistant"] pre > code').first();
    await code.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="message-list"] pre > code.hljs') !== null);
    out.coloured_parts = await code.locator('span').count();
    out.text = await code.textContent();
    out.copy_button = await page.locator('[data-testid="message-list"] pre .code-copy').count();
    out.highlighter_after = await highlighterFetched();
    out.problems = page.problems;
    return out;
  } finally {
    await page.context().close();
  }
});

// The axe-core findings of impact "serious" or "critical" on the page as it is now, as
// "<rule>: <first element> (<what axe found there>)".
async function seriousFindings(page) {
  const report = await new AxeBuilder({ page }).analyze();
  return report.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes[0]?.target?.join(' ')} (${v.nodes[0]?.any?.[0]?.message ?? ''})`);
}

// The main page and its settings dialog's models panel, light and dark, at desktop and 360 px:
// axe's serious and critical findings, and every control of the chat header inside the window
// (none cut off at its edge, none squeezed narrower than its content).
await check('accessibility', async () => {
  const out = {};
  const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 360, height: 740 } };
  for (const scheme of ['light', 'dark']) {
    for (const [form, viewport] of Object.entries(sizes)) {
      const page = await newPage({ viewport, colorScheme: scheme });
      try {
        await openSignedIn(page);
        const seen = { main: await seriousFindings(page) };
        seen.header_cut = await page.evaluate(() => [...document.querySelectorAll('.chat-header > *, .chat-header .connection > *')]
          .filter((n) => n.getClientRects().length > 0)
          .filter((n) => {
            const box = n.getBoundingClientRect();
            return box.left < 0 || box.right > window.innerWidth || n.scrollWidth > n.clientWidth + 1;
          })
          .map((n) => n.dataset.testid ?? n.className));
        if (form === 'phone') await page.getByTestId('sidebar-toggle').click();
        await page.getByTestId('settings-button').click();
        await page.getByTestId('settings-tab-models').click();
        await page.getByTestId('settings-panel').getByTestId('model-row').first().waitFor();
        seen.models = await seriousFindings(page);
        seen.problems = page.problems;
        out[`${form}-${scheme}`] = seen;
      } finally {
        await page.context().close();
      }
    }
  }
  return out;
});

// The main page with a conversation open, light and dark, at desktop and phone widths, and the
// settings dialog; saved as PNG files in the screenshot folder.
await check('screenshots', async () => {
  fs.mkdirSync(config.screenshots, { recursive: true });
  const saved = [];
  const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 360, height: 740 } };
  let cid = null;
  for (const scheme of ['light', 'dark']) {
    for (const [form, viewport] of Object.entries(sizes)) {
      const page = await newPage({ viewport, colorScheme: scheme, deviceScaleFactor: form === 'phone' ? 2 : 1 });
      try {
        await openSignedIn(page);
        if (!cid) {
          const made = await pageApi(page, '/api/conversations', { method: 'POST', body: { title: 'Sorting in Python' } });
          cid = made.id;
          const say = (role, content) => pageApi(page, `/api/conversations/${cid}/messages`, { method: 'POST', body: { role, content } });
          await say('user', 'How do I sort a list of words by length in Python?');
          await say('assistant', 'Use `sorted` with `key=len`:\n\n```python\nwords = ["pear", "fig", "banana"]\nprint(sorted(words, key=len))  # [\'fig\', \'pear\', \'banana\']\n```\n\n- It returns a **new** list.\n- Add `reverse=True` for the longest first.');
          await page.reload();
          await page.getByTestId('app').waitFor();
        }
        const openDrawer = () => form === 'phone' && page.getByTestId('sidebar-toggle').click();
        if (form === 'phone') {
          await openDrawer();
          const drawer = path.join(config.screenshots, `drawer-${form}-${scheme}.png`);
          await page.screenshot({ path: drawer, animations: 'disabled' });
          saved.push(drawer);
        }
        await page.locator(`[data-testid="conversation-item"][data-id="${cid}"]`).getByTestId('conversation-open').click();
        await page.locator('[data-testid="message-list"] [data-role="assistant"]').first().waitFor();
        const file = path.join(config.screenshots, `main-${form}-${scheme}.png`);
        await page.screenshot({ path: file, animations: 'disabled' });
        saved.push(file);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        if (overflow) saved.push(`overflow:${form}-${scheme}`);
        await openDrawer();
        await page.getByTestId('settings-button').click();
        await page.getByTestId('settings-panel').locator('[data-testid="panel-providers"]').waitFor();
        await page.getByTestId('provider-row').first().waitFor();
        const settings = path.join(config.screenshots, `settings-${form}-${scheme}.png`);
        await page.screenshot({ path: settings, animations: 'disabled' });
        saved.push(settings);
        if (form === 'desktop') {
          for (const tab of ['models', 'health']) {
            await page.getByTestId(`settings-tab-${tab}`).click();
            await page.getByTestId(tab === 'models' ? 'model-row' : 'health-status').first().waitFor();
            const shot = path.join(config.screenshots, `settings-${tab}-${form}-${scheme}.png`);
            await page.screenshot({ path: shot, animations: 'disabled' });
            saved.push(shot);
          }
        }
      } finally {
        await page.context().close();
      }
    }
  }
  return { saved };
});

process.stdout.write(`${JSON.stringify(result)}\n`);
await browser.close();
