// Device A's chat page, in headless Chromium inside A's network namespace, as the window that
// commands from device B reach: signs in with A's sign-in key, waits for the chat socket, then has
// B's owner send B's /api/mesh/command (from inside B's namespace, with B's local key) naming A:
// a theme switch, then an address to open, a new agent and a model switch, which the page must
// ask about (the test says no to the address and yes to the others).
// Prints one line of JSON with the theme before and after, B's answers (status and body), the
// questions the page asked and its uncaught errors; the gtest judges the facts.
//
// Usage: node mesh_command_page_check.mjs '<json>' with {base, key, peerNs, peerKey, target}
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const run = promisify(execFile);
const { base, key, peerNs, peerKey, target } = JSON.parse(process.argv[2] ?? '{}');

// B's owner asks B to run the command on `target`; B's status and answer.
async function commandFromPeer(action, params) {
  const body = JSON.stringify({ action, params, device_id: target });
  const { stdout } = await run('ip', [
    'netns', 'exec', peerNs, 'curl', '-s', '-m', '60', '-w', '\n%{http_code}', '-X', 'POST',
    '-H', 'Content-Type: application/json', '-H', `x-sivo-local-key: ${peerKey}`,
    '--data-binary', body, 'http://127.0.0.1:18000/api/mesh/command',
  ]);
  const cut = stdout.lastIndexOf('\n');
  let answer = null;
  try {
    answer = JSON.parse(stdout.slice(0, cut));
  } catch {
    answer = stdout.slice(0, cut);
  }
  return { status: Number(stdout.slice(cut + 1)), answer };
}

const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const result = { problems: [], questions: [] };
try {
  const context = await browser.newContext({ colorScheme: 'light' });
  const page = await context.newPage();
  page.on('pageerror', (e) => result.problems.push(e.message));
  // The person at A's window says no to whatever B asks it to open, and yes to a new agent and a
// model switch.
  page.on('dialog', (dialog) => {
    result.questions.push(dialog.message());
    const yes = dialog.message().includes('create the agent') || dialog.message().includes('switch the chat model');
    (yes ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  page.setDefaultTimeout(30000);
  await page.goto(`${base}/?key=${key}`);
  await page.getByTestId('app').waitFor();
  await page.locator('[data-testid="connection-status"][data-state="connected"]').waitFor();
  result.themeBefore = await page.evaluate(() => document.documentElement.dataset.theme);
  result.theme_command = await commandFromPeer('app_set_theme', { theme: 'dark' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  result.theme = await page.evaluate(() => document.documentElement.dataset.theme);
  result.navigate_command = await commandFromPeer('app_navigate', { url: 'https://example.org/' });
  result.pages = context.pages().length;
  result.agent_command = await commandFromPeer('app_create_agent', { name: 'Ada', role: 'researcher' });
  result.model_command = await commandFromPeer('app_set_model', { model: 'remote/helper-model' });
} catch (error) {
  result.error = String(error?.message ?? error);
}
await browser.close();
console.log(JSON.stringify(result));
