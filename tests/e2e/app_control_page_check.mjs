// The chat page as an app-control window, in headless Chromium (Debian's build through
// playwright-core): signs in with the node's sign-in key, waits until the page's chat socket is
// connected, hands the operator "switch to dark mode" with the owner's token and waits for the
// page to turn dark. Prints one line of JSON with the theme before and after, what the page kept,
// the queued job and the page's uncaught errors; the gtest judges the facts.
//
// Usage: node app_control_page_check.mjs '<json>' with {base, key, token, model}
import { chromium } from 'playwright-core';

const { base, key, token, model } = JSON.parse(process.argv[2] ?? '{}');
const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const result = { problems: [] };
try {
  const context = await browser.newContext({ colorScheme: 'light' });
  const page = await context.newPage();
  page.on('pageerror', (e) => result.problems.push(e.message));
  page.setDefaultTimeout(30000);
  await page.goto(`${base}/?key=${key}`);
  await page.getByTestId('app').waitFor();
  await page.locator('[data-testid="connection-status"][data-state="connected"]').waitFor();
  result.themeBefore = await page.evaluate(() => document.documentElement.dataset.theme);
  const queued = await fetch(`${base}/api/operator`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ task: 'switch to dark mode', model }),
  });
  result.job = await queued.json();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  result.theme = await page.evaluate(() => document.documentElement.dataset.theme);
  result.kept = await page.evaluate(() => localStorage.getItem('sivo_theme'));
} catch (error) {
  result.error = String(error?.message ?? error);
}
await browser.close();
console.log(JSON.stringify(result));
