// Opens one page in headless Chromium (Debian's build through playwright-core), waits until the
// page sets window.__understandAnythingReady, and prints one line of JSON with that value, the
// page's uncaught errors and the node rows it lists. The gtest judges the facts.
//
// Usage: node understand_ready_check.mjs '<json>' with {url}
import { chromium } from 'playwright-core';

const { url } = JSON.parse(process.argv[2] ?? '{}');
const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const result = { problems: [] };
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => result.problems.push(e.message));
  page.setDefaultTimeout(20000);
  await page.goto(url);
  await page.waitForFunction(() => window.__understandAnythingReady !== undefined);
  result.ready = await page.evaluate(() => window.__understandAnythingReady);
  result.rows = await page.locator('#list .row').count();
  await page.locator('#list .row').first().click();
  result.detail = (await page.locator('#detail h2').textContent()) ?? '';
} catch (e) {
  result.error = String(e);
}
await browser.close();
console.log(JSON.stringify(result));
