// Opens one preview page in headless Chromium (Debian's build through playwright-core), waits until
// the page's own script has set its title from what its fetch brought back, and prints one line of
// JSON with the answer's status, the title and the page's uncaught errors. The gtest judges them.
//
// Usage: node preview_fetch_check.mjs '<json>' with {url}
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
  page.on('console', (m) => { if (m.type() === 'error') result.problems.push(m.text()); });
  const response = await page.goto(url);
  result.status = response ? response.status() : 0;
  await page.waitForFunction(() => document.title.startsWith('got') || document.title.startsWith('failed'),
                             null, { timeout: 20000 });
  result.title = await page.title();
} catch (e) {
  result.error = String(e);
}
await browser.close();
console.log(JSON.stringify(result));
