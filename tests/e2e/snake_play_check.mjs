// Plays a snake page in headless Chromium (Debian's build through playwright-core) as a person
// would: it waits for the game to run, reads the game's state hook and the score on the page,
// presses arrow keys, and reads them again. Prints one line of JSON with what it read; the gtest
// judges the facts.
//
// Usage: node snake_play_check.mjs <page url>
import { chromium } from 'playwright-core';

const url = process.argv[2];
const browser = await chromium.launch({
  executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const result = { problems: [] };
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => result.problems.push(e.message));
  await page.goto(url);
  await page.getByRole('button', { name: /start/i }).click();
  const read = () => page.evaluate(() => ({ state: window.__sivoState(), score: document.getElementById('score').textContent }));
  result.start = await read();
  await page.keyboard.press('ArrowUp');
  await page.waitForTimeout(300);
  result.after_up = await read();
  await page.keyboard.press('ArrowRight');
  await page.waitForTimeout(300);
  result.after_right = await read();
  // Steer back to the food's row (the food starts at column 10 of row 10) and along it.
  for (let i = 0; i < 60; i += 1) {
    const now = await read();
    if (now.state.score > 0 || !now.state.running) break;
    const head = now.state.snake[0];
    if (head.y < 10 && now.state.dir !== 'down') await page.keyboard.press('ArrowDown');
    else if (head.y === 10 && now.state.dir !== 'right') await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(60);
  }
  result.later = await read();
} catch (e) {
  result.problems.push(String(e && e.message ? e.message : e));
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(result) + '\n');
