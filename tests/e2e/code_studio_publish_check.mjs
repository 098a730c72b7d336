// The Code Studio page of a running node in headless Chromium (Debian's build through
// playwright-core), signed in the ways a person signs in: the device owner by the sign-in link the
// node printed, another account through the main page's sign-in form, and nobody at all. Prints
// one line of JSON with what each saw; the gtest that starts the node judges it against the
// project folder on disk.
//
// Usage: node code_studio_publish_check.mjs '<json>' where the JSON holds
//   base     the node's origin, http://127.0.0.1:<port>
//   signIn   the sign-in link the node printed
//   guest    {username, password} of an account that is not the owner's
import { chromium } from 'playwright-core';

const { base, signIn, guest } = JSON.parse(process.argv[2] ?? '{}');
const result = {};
const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});

const storedToken = (page) =>
  page.evaluate(() => sessionStorage.getItem('sivo_token') ?? localStorage.getItem('sivo_token') ?? '');

// A page of a fresh browser context, signed in by `signInOn` when one is given, with the Code
// Studio opened in the same tab (where the sign-in lives).
async function studio(signInOn) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  if (signInOn) {
    await signInOn(page);
    await page.waitForFunction(() => !!(sessionStorage.getItem('sivo_token') || localStorage.getItem('sivo_token')));
  }
  await page.goto(`${base}/code-studio.html`);
  await page.waitForFunction(() => typeof window.__sivoCodeStudioCommand === 'function');
  return page;
}

const run = (page, commands) =>
  page.evaluate(async (list) => {
    const out = [];
    for (const c of list) out.push(await window.__sivoCodeStudioCommand(c));
    return out;
  }, commands);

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
  try {
    result[name] = await body();
  } catch (error) {
    result[name] = { error: String(error?.stack ?? error).slice(0, 2000) };
  }
}

await check('owner', async () => {
  const page = await studio((p) => p.goto(signIn));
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
  const second = await studio((p) => p.goto(signIn));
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

await check('guest', async () => {
  const page = await studio(async (p) => {
    await p.goto(`${base}/`);
    await p.getByTestId('sign-in-username').fill(guest.username);
    await p.getByTestId('sign-in-password').fill(guest.password);
    await p.getByTestId('sign-in-submit').click();
  });
  const results = await run(page, [
    { action: 'load', id: 'code-0123456789abcdef', discard: true },
    { action: 'addFile', path: 'a.js', content: '1' },
    { action: 'publish' },
  ]);
  return { results, stillSignedIn: (await storedToken(page)) !== '', problems: page.problems };
});

await check('signedOut', async () => {
  const page = await studio(null);
  const results = await run(page, [
    { action: 'load', id: 'code-0123456789abcdef', discard: true },
    { action: 'addFile', path: 'b.js', content: '2' },
    { action: 'publish' },
  ]);
  return { results, problems: page.problems };
});

await browser.close();
console.log(JSON.stringify(result));
