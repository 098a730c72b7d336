// Opens one page in headless Chromium (Debian's build through playwright-core), clicks the first
// element that matches a selector a number of times and prints one line of JSON with what the
// element read before and after, the page's uncaught errors and whether its scripts could reach
// the storage of the origin it came from (a sandboxed page has none of its own). The gtest judges
// the facts.
//
// Usage: node page_clicks_check.mjs '<json>' with {url, selector, clicks, read}; `read` (optional)
// selects the element whose text is read instead of the clicked one (a count shown beside its button).
import { chromium } from 'playwright-core';

const { url, selector, clicks, read } = JSON.parse(process.argv[2] ?? '{}');
const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const result = { problems: [] };
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => result.problems.push(e.message));
  page.setDefaultTimeout(20000);
  const response = await page.goto(url);
  result.status = response ? response.status() : 0;
  const target = page.locator(selector).first();
  const shown = read ? page.locator(read).first() : target;
  result.before = (await shown.textContent()) ?? '';
  for (let i = 0; i < clicks; i += 1) await target.click();
  result.after = (await shown.textContent()) ?? '';
  result.storage = await page.evaluate(() => {
    try {
      window.localStorage.getItem('x');
      return 'reachable';
    } catch (e) {
      return 'denied';
    }
  });
} catch (e) {
  result.error = String(e);
}
await browser.close();
console.log(JSON.stringify(result));
