// The Code Studio, file manager and notes pages of a running node in headless Chromium (Debian's build
// through playwright-core), signed in the ways a person signs in: the device owner by the sign-in
// link the node printed, another account through the main page's sign-in form, and nobody at
// all. Prints one line of JSON with what each named check saw; the gtest that starts the node
// judges it against the folders on disk. A check that throws reports {error}.
//
// Usage: node owner_pages_check.mjs '<json>' where the JSON holds
//   base     the node's origin, http://127.0.0.1:<port>
//   signIn   the sign-in link the node printed
//   guest    {username, password} of an account that is not the owner's
//   checks   the names of the checks to run
import { chromium } from 'playwright-core';

const { base, signIn, guest, checks } = JSON.parse(process.argv[2] ?? '{}');
const result = {};
const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});

const storedToken = (page) =>
  page.evaluate(() => sessionStorage.getItem('sivo_token') ?? localStorage.getItem('sivo_token') ?? '');

const asOwner = (p) => p.goto(signIn);
async function asGuest(p) {
  await p.goto(`${base}/`);
  await p.getByTestId('sign-in-username').fill(guest.username);
  await p.getByTestId('sign-in-password').fill(guest.password);
  await p.getByTestId('sign-in-submit').click();
}

// A page of a fresh browser context, signed in by `signInOn` when one is given, with `page` of
// the node opened in the same tab (where the sign-in lives) once its agent function `agent` is
// there. Dialogs are accepted.
async function opened(signInOn, path = 'code-studio.html', agent = '__sivoCodeStudioCommand') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  page.on('dialog', (d) => d.accept());
  if (signInOn) {
    await signInOn(page);
    await page.waitForFunction(() => !!(sessionStorage.getItem('sivo_token') || localStorage.getItem('sivo_token')));
  }
  await page.goto(`${base}/${path}`);
  await page.waitForFunction((name) => typeof window[name] === 'function', agent);
  page.agent = agent;
  return page;
}
const studio = (signInOn) => opened(signInOn);

// Runs the commands one after another through the page's agent function; their answers.
const run = (page, commands) =>
  page.evaluate(async ({ name, list }) => {
    const out = [];
    for (const c of list) out.push(await window[name](c));
    return out;
  }, { name: page.agent, list: commands });

// The page's Publish button, and the status line it leaves. Commands sent to the agent function
// leave the status line alone, so until a control is used it still shows the page's "Ready.".
async function clickPublish(page) {
  await page.getByTestId('publish').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="code-status"]').dataset.kind !== 'info');
  return {
    status: await page.getByTestId('code-status').getAttribute('data-kind'),
    message: await page.getByTestId('code-status').textContent(),
    id: await page.getByTestId('project-id').textContent(),
    folder: await page.getByTestId('project-folder').textContent(),
  };
}

async function check(name, body) {
  if (!checks?.includes(name)) return;
  try {
    result[name] = await body();
  } catch (error) {
    result[name] = { error: String(error?.stack ?? error).slice(0, 2000) };
  }
}

await check('codeStudioOwner', async () => {
  const page = await studio(asOwner);
  const first = await run(page, [
    { action: 'configureProject', name: 'Tide clock' },
    { action: 'addFile', path: 'src/app.js', content: "console.log('tide');\n" },
    { action: 'addFile', path: 'index.html', content: '<p>tide</p>' },
    { action: 'publish' },
  ]);
  // The second publish from the page's own button: one file edited, one added, one dropped.
  await run(page, [
    { action: 'editFile', path: 'index.html', content: '<p>high tide</p>' },
    { action: 'addFile', path: 'style.css', content: 'p { color: teal; }' },
    { action: 'removeFile', path: 'src/app.js' },
  ]);
  const clicked = await clickPublish(page);
  const state = await run(page, [{ action: 'getState' }]);
  // Another editor publishes the project's present revision; this page's next publish, made
  // from the revision it saw, is then a conflict and changes nothing.
  const token = await storedToken(page);
  const otherEditor = async (revision, files) => (await fetch(`${base}/api/code-studio/commit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ project_id: state[0].id, name: 'Tide clock', expected_revision: revision, files }),
  })).json();
  const other = await otherEditor(state[0].revision, [
    { path: 'index.html', content: '<p>from the other editor</p>' },
    { path: 'style.css', content: 'p { color: teal; }' },
  ]);
  const late = await run(page, [
    { action: 'editFile', path: 'index.html', content: '<p>too late</p>' },
    { action: 'publish' },
    { action: 'getState' },
  ]);
  // Loading takes the other editor's revision back into the page, once the page's own unpublished
  // edit may be dropped; the next publish then goes through.
  const unsaved = await run(page, [{ action: 'load' }]);
  const reloaded = await run(page, [{ action: 'load', discard: true }, { action: 'openFile', path: 'index.html' }]);
  const reloadedText = await page.getByTestId('editor').inputValue();
  const after = await run(page, [
    { action: 'editFile', path: 'index.html', content: '<p>after the reload</p>' },
    { action: 'publish' },
  ]);
  // A second page of the owner opens the project by its id.
  const second = await studio(asOwner);
  const opened = await run(second, [{ action: 'load', id: state[0].id }, { action: 'openFile', path: 'index.html' }]);
  const openedText = await second.getByTestId('editor').inputValue();
  // A file longer than one read gives is never loaded cut (publishing the cut copy would cut it).
  const big = await otherEditor(4, [
    { path: 'index.html', content: '<p>after the reload</p>' },
    { path: 'style.css', content: 'p { color: teal; }' },
    { path: 'big.txt', content: 'x'.repeat(130000) },
  ]);
  const tooBig = await run(second, [{ action: 'load' }, { action: 'getState' }]);
  return { first, clicked, state: state[0], other, late, unsaved, reloaded, reloadedText, after, opened, openedText, big, tooBig,
    problems: [...page.problems, ...second.problems] };
});

await check('codeStudioGuest', async () => {
  const page = await studio(asGuest);
  const results = await run(page, [
    { action: 'load', id: 'code-0123456789abcdef', discard: true },
    { action: 'addFile', path: 'a.js', content: '1' },
    { action: 'publish' },
  ]);
  return { results, stillSignedIn: (await storedToken(page)) !== '', problems: page.problems };
});

await check('codeStudioSignedOut', async () => {
  const page = await studio(null);
  const results = await run(page, [
    { action: 'load', id: 'code-0123456789abcdef', discard: true },
    { action: 'addFile', path: 'b.js', content: '2' },
    { action: 'publish' },
  ]);
  return { results, problems: page.problems };
});

// The file manager, as the owner: it opens on this device's home folder; a folder is made and
// opened, a file written, read, renamed and uploaded beside it; one is removed by its button;
// the owner's SSH key is refused by the path rule.
await check('filesOwner', async () => {
  const page = await opened(asOwner, 'filesystem.html', '__sivoFilesCommand');
  const start = (await run(page, [{ action: 'getState' }]))[0];
  const steps = await run(page, [
    { action: 'mkdir', path: 'garden' },
    { action: 'browse', path: 'garden' },
    { action: 'write', path: 'bees.txt', content: 'Bees\n' },
    { action: 'read', path: 'bees.txt' },
    { action: 'move', from: 'bees.txt', to: 'hive.txt' },
    { action: 'write', path: 'old.txt', content: 'old' },
  ]);
  const preview = await page.getByTestId('preview').textContent();
  await page.getByTestId('upload').setInputFiles({ name: 'photo note.txt', mimeType: 'text/plain', buffer: Buffer.from('a note') });
  await page.waitForFunction(() => document.querySelector('[data-testid="files-status"]').textContent === 'Uploaded.' ||
    document.querySelector('[data-testid="files-status"]').dataset.kind === 'error');
  const uploaded = await page.getByTestId('files-status').textContent();
  await page.locator('[data-testid="entry-item"][data-path$="/old.txt"] [data-testid="entry-remove"]').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid="entry-item"][data-path$="/old.txt"]'));
  const listed = await page.$$eval('[data-testid="entry-item"]', (items) => items.map((i) => i.dataset.path.split('/').pop()));
  const refused = await run(page, [{ action: 'read', path: '~/.ssh/id_ed25519' }, { action: 'up' }, { action: 'export', download: false }]);
  return { start, steps, preview, uploaded, listed, refused, problems: page.problems };
});

// Another account's file manager is told the routes are the owner's and stays signed in.
await check('filesGuest', async () => {
  const page = await opened(asGuest, 'filesystem.html', '__sivoFilesCommand');
  const results = await run(page, [{ action: 'listDevices' }, { action: 'browse', path: '/' }]);
  return { results, stillSignedIn: (await storedToken(page)) !== '', problems: page.problems };
});

// The notes page of a signed-in account, by its agent function and its own list: two notes added,
// one given a new colour and text, one removed; the filter narrows what the page shows and the
// export holds every note.
await check('notesSignedIn', async () => {
  const page = await opened(asGuest, 'notes.html', '__sivoNotesCommand');
  const [first, second] = await run(page, [
    { action: 'addNote', title: 'Hive', text: 'Check the *queen* cells', color: 'yellow' },
    { action: 'addNote', text: 'Buy oat milk' },
  ]);
  const steps = await run(page, [
    { action: 'editNote', id: first.added, text: 'Queen cells checked', color: 'green' },
    { action: 'removeNote', id: second.added },
    { action: 'removeNote', id: second.added },
    { action: 'addNote', text: '   ' },
    { action: 'filter', words: ['queen'] },
  ]);
  const shown = await page.$$eval('[data-testid="note-item"]', (items) => items.map((i) => i.dataset.id));
  const filtered = (await run(page, [{ action: 'filter', words: 'nothing-like-this' }]))[0];
  const exported = (await run(page, [{ action: 'export', download: false }]))[0];
  return { first, second, steps, shown, filtered, exported, problems: page.problems };
});

await browser.close();
console.log(JSON.stringify(result));
