// Device A's chat page, in headless Chromium inside A's network namespace, as the window a chat
// turn's device actions reach: signs in with A's sign-in key, waits for the chat socket, sends one
// message whose ability runs in this window (an address to open) and one that names another of
// the person's devices, and waits for the line each one leaves under its reply.
// Prints one line of JSON with the tabs the page opened, the device-action lines under each
// reply, the number of open pages at the end, the page's uncaught errors and its failed requests
// (with those still under way when a step gave up); the gtest judges the facts.
//
// Usage: node device_action_page_check.mjs '<json>' with {base, key, here, elsewhere}
import { chromium } from 'playwright-core';

const { base, key, here, elsewhere } = JSON.parse(process.argv[2] ?? '{}');

const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const result = { problems: [], opened: [], lines: [] };
// Requests the page made that have not ended, and those that failed: what a page that never
// showed its app waited on or lost (one lost module and its script never runs).
const pending = new Map();
try {
  const context = await browser.newContext();
  context.on('page', (opened) => result.opened.push(opened.url()));
  const page = await context.newPage();
  result.opened = [];
  page.on('pageerror', (e) => result.problems.push(e.message));
  page.setDefaultTimeout(45000);
  page.on('request', (r) => pending.set(r, r.url()));
  page.on('requestfinished', (r) => pending.delete(r));
  page.on('requestfailed', (r) => {
    pending.delete(r);
    result.failed_requests = [...(result.failed_requests ?? []), `${r.url()} ${r.failure()?.errorText ?? ''}`];
  });
  await page.goto(`${base}/?key=${key}`);
  await page.getByTestId('app').waitFor();
  await page.locator('[data-testid="connection-status"][data-state="connected"]').waitFor();

  // The reply's lines once `count` of them are there and the turn has ended.
  const linesOf = async (reply, count) => {
    await page.waitForFunction(
      ([index, wanted]) => {
        const replies = document.querySelectorAll('[data-testid="message"][data-role="assistant"]');
        const turn = replies[index];
        return turn && !turn.classList.contains('streaming') &&
          turn.querySelectorAll('[data-testid="device-action"]').length >= wanted;
      },
      [reply, count],
    );
    return page.evaluate((index) => {
      const turn = document.querySelectorAll('[data-testid="message"][data-role="assistant"]')[index];
      return [...turn.querySelectorAll('[data-testid="device-action"]')].map((line) => line.textContent);
    }, reply);
  };
  const send = async (text) => {
    await page.getByTestId('composer').fill(text);
    await page.getByTestId('composer').press('Enter');
  };

  const popup = context.waitForEvent('page');
  await send(here);
  const tab = await popup;
  await tab.waitForLoadState('domcontentloaded').catch(() => {});
  result.opened_url = tab.url();
  result.lines.push(await linesOf(0, 1));
  await send(elsewhere);
  result.lines.push(await linesOf(1, 1));
  // A moment for anything the second frame would wrongly open here.
  await page.waitForTimeout(500);
  result.pages = context.pages().length;
} catch (error) {
  result.error = String(error?.message ?? error);
  // What the page showed instead, for the report.
  const page = browser.contexts()[0]?.pages()[0];
  if (page) {
    result.url = page.url();
    result.pending_requests = [...pending.values()];
    result.sign_in_error = await page.locator('[data-testid="sign-in-error"]').textContent({ timeout: 1000 }).catch(() => null);
  }
}
await browser.close();
console.log(JSON.stringify(result));
