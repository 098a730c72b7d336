// The chat page while the operator works on a request typed into it, in headless Chromium
// (Debian's build through playwright-core): signs in with the node's sign-in key, waits until the
// page's chat socket is connected, sends the request from the composer and keeps every note the
// page's toast shows until one holds `until`. Prints one line of JSON with the notes in order, the
// narration lines its socket received and the page's uncaught errors; the gtest judges the facts.
//
// Usage: node operator_chat_page_check.mjs '<json>' with {base, key, request, until}
import { chromium } from 'playwright-core';

const { base, key, request, until } = JSON.parse(process.argv[2] ?? '{}');
const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const result = { problems: [], notes: [], narrations: [] };
try {
  const page = await (await browser.newContext()).newPage();
  page.on('pageerror', (e) => result.problems.push(e.message));
  // The narration lines the page's socket received, to tell a line never sent from one not shown.
  page.on('websocket', (ws) =>
    ws.on('framereceived', ({ payload }) => {
      try {
        const event = JSON.parse(String(payload));
        if (event?.type === 'op_narration') result.narrations.push(event.text);
      } catch {
        // Not a JSON frame.
      }
    }),
  );
  page.setDefaultTimeout(120000);
  await page.goto(`${base}/?key=${key}`);
  await page.getByTestId('app').waitFor();
  await page.locator('[data-testid="connection-status"][data-state="connected"]').waitFor();
  // Every text the toast takes, however soon the next one replaces it.
  await page.evaluate(() => {
    window.__notes = [];
    const toast = document.querySelector('[data-testid="toast"]');
    new MutationObserver(() => {
      const text = toast.textContent;
      if (text && window.__notes[window.__notes.length - 1] !== text) window.__notes.push(text);
    }).observe(toast, { childList: true, characterData: true, subtree: true });
  });
  await page.getByTestId('composer').fill(request);
  await page.getByTestId('send').click();
  await page.waitForFunction((words) => window.__notes.some((n) => n.includes(words)), until);
} catch (error) {
  result.error = String(error?.message ?? error);
}
try {
  result.notes = await browser.contexts()[0].pages()[0].evaluate(() => window.__notes ?? []);
} catch {
  // The page is gone: the notes kept so far are all there are.
}
await browser.close();
console.log(JSON.stringify(result));
