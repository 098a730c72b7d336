// What the browser checks of the node's pages share: the headless Chromium they drive, a page that
// records what went wrong on it, the owner's API called from outside the browser, and the runner
// of named checks. Each check script passes its own configuration (the node's origin, the sign-in
// link, the checks to run) and keeps its results.
import { chromium } from 'playwright-core';

// Debian's Chromium through playwright-core, headless.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.SIVO_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu'],
  });
}

// Records on `page` what went wrong on it: uncaught errors, console errors, dialogs (dismissed),
// requests that failed or were answered with an error status (except those `expectFailed`
// accepts); its waits run out after `quiet` milliseconds.
export function watchPage(page, quiet, expectFailed = () => false) {
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !expectFailed(m.text())) page.problems.push(`console: ${m.text()}`);
  });
  page.on('requestfailed', (r) => {
    if (!expectFailed(r.url())) page.problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !expectFailed(r.url())) page.problems.push(`status ${r.status()}: ${r.url()}`);
  });
  page.dialogs = [];
  page.on('dialog', async (d) => {
    page.dialogs.push(d.type());
    await d.dismiss();
  });
  page.setDefaultTimeout(quiet);
  return page;
}

// A call of the API as the owner, from outside the browser: what the server really holds. The
// owner's token is taken once, through the sign-in link. A body that is not JSON comes back as
// {status, text}.
export function ownerApiOf(base, signIn) {
  let token = null;
  return async (route, { method = 'GET', body } = {}) => {
    if (!token) token = (await (await fetch(signIn)).json()).access_token;
    const answer = await fetch(`${base}${route}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Origin: base },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await answer.text();
    try {
      return JSON.parse(text);
    } catch {
      return { status: answer.status, text };
    }
  };
}

// Runs the check `name` when the configuration asks for it, keeping what it returned in `result`;
// a check that throws keeps {error} and the others still run.
export function checkRunnerOf(config, result) {
  return async (name, run) => {
    if (!config.checks?.includes(name)) return;
    try {
      result[name] = await run();
    } catch (error) {
      result[name] = { error: String(error?.stack ?? error).slice(0, 2000) };
    }
  };
}
