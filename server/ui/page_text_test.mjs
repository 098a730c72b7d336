// Checks of the page's plain text helpers, run by node's test runner without a browser:
//   node --test server/ui/page_text_test.mjs
// (the package.json beside it tells node that the UI's .js files are ES modules).
import assert from 'node:assert/strict';
import test from 'node:test';

import { normaliseServerAddress } from './api.js';
import { DEFAULT_TITLE, titleFromMessage } from './conversations.js';
import { errorLines, usageLine } from './event-text.js';
import { keyFromText } from './sign-in.js';
import { validPin, waitAfterFailures } from './security.js';
import { settledEnd } from './stream-settle.js';
import { formatBytes, formatDuration, refusal } from './dashboard-kit.js';

test('the sign-in key is found in a pasted link, an address or on its own', () => {
  const key = '9347e6bfcabf5c79e0d4712e34a6aff4cfe44040c075c74c5161971cff1815e0';
  const cases = [
    [`http://127.0.0.1:18000/auth/auto?key=${key}`, key],
    [`  http://127.0.0.1:18000/?lang=en&key=${key}#top  `, key],
    [`http://127.0.0.1:18000/#key=${key}`, key],
    [key, key],
    ['http://127.0.0.1:18000/?key=a%2Fb', 'a/b'],
    ['http://127.0.0.1:18000/?key=%E0%A4%A', ''], // broken percent-encoding
    ['http://127.0.0.1:18000/auth/auto', ''],
    ['short', ''],
    ['not a key at all, just words', ''],
    ['', ''],
  ];
  for (const [text, expected] of cases) assert.equal(keyFromText(text), expected, text);
});

test('a saved server address becomes an http(s) origin, anything else is refused', () => {
  const cases = [
    ['127.0.0.1:18000', 'http://127.0.0.1:18000'],
    ['  http://localhost:18001/  ', 'http://localhost:18001'],
    ['https://node.example:8443/some/path?q=1', 'https://node.example:8443'],
    ['HTTP://127.0.0.1', 'http://127.0.0.1'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['ftp://127.0.0.1', null],
    ['http://', null],
    ['', null],
    [null, null],
  ];
  for (const [raw, expected] of cases) assert.equal(normaliseServerAddress(raw), expected, String(raw));
});

test('a conversation started by a message is titled by its first line, cut at a word', () => {
  assert.equal(titleFromMessage('  What is   a monad?\nExplain simply.'), 'What is a monad?');
  assert.equal(titleFromMessage(' \n '), DEFAULT_TITLE);
  const long = 'Please compare the three most common sorting algorithms for nearly sorted input';
  const title = titleFromMessage(long);
  assert.ok(title.endsWith('…'), title);
  assert.ok(long.startsWith(title.slice(0, -1)), title);
  assert.ok(!title.slice(0, -1).endsWith(' '), 'no blank before the ellipsis');
  assert.ok([...title].length <= 49, title);
  // Characters, not UTF-16 units, are counted: 48 emoji fit whole.
  const emoji = '😀'.repeat(48);
  assert.equal(titleFromMessage(emoji), emoji);
  assert.equal([...titleFromMessage('😀'.repeat(60))].length, 49);
});

test('the usage footer names the figures the event carries, in order', () => {
  const cases = [
    [
      { type: 'usage', model: 'tiny', tokens: 42, speed_tps: '31.4', ttft_ms: 180, time_ms: 12_400 },
      'tiny · 42 tokens · 31.4 tok/s · first word 0.2 s · total 12 s',
    ],
    // A local answer's event has no token count and no speed.
    [{ type: 'usage', model: 'tiny', ttft_ms: 950, time_ms: 1500 }, 'tiny · first word 0.9 s · total 1.5 s'],
    [{ type: 'usage', tokens: 3, speed_tps: null }, '3 tokens'],
    [{ type: 'usage' }, ''],
  ];
  for (const [event, expected] of cases) assert.equal(usageLine(event), expected);
});

test('an error shows its headline once and the text after it', () => {
  const cases = [
    [
      {
        type: 'error',
        code: 'BACKEND_UNAVAILABLE',
        headline: 'Nothing answered at tiny',
        content: 'Nothing answered at tiny The request never reached a model.',
      },
      { headline: 'Nothing answered at tiny', text: 'The request never reached a model.' },
    ],
    [
      { type: 'error', content: 'WebSocket message too large' },
      { headline: '', text: 'WebSocket message too large' },
    ],
    [
      { type: 'error', error: 'This device is no longer signed in to the account.', code: 'grant_revoked' },
      { headline: '', text: 'This device is no longer signed in to the account.' },
    ],
    [
      { type: 'error', code: 'database_ephemeral', content: 'database_ephemeral', reason: 'disk full' },
      { headline: 'Nothing is being saved right now.', text: 'disk full' },
    ],
    [{ type: 'error' }, { headline: 'Something went wrong.', text: '' }],
  ];
  for (const [event, expected] of cases) assert.deepEqual(errorLines(event), expected);
});

test('a streaming reply settles at its last paragraph break outside a code block', () => {
  const fence = '```';
  const cases = [
    // [text, settled so far, expected end]
    ['one paragraph still growing', 0, 0],
    ['first\n\nsecond\n\nthird is grow', 0, 'first\n\nsecond\n\n'.length],
    // A blank line inside an open code block is no break; the one before the block is.
    [`intro\n\n${fence}js\nlet a;\n\nlet b`, 0, 'intro\n\n'.length],
    // Once the block is closed, the break after it settles it too.
    [
      `intro\n\n${fence}js\nlet a;\n\nlet b\n${fence}\n\nafter`,
      0,
      `intro\n\n${fence}js\nlet a;\n\nlet b\n${fence}\n\n`.length,
    ],
    // Fences are counted from the settled end on: text already settled is not read again.
    [`done\n\n${fence}\nx\n\ny`, 'done\n\n'.length, 'done\n\n'.length],
    ['a\n\nb', 3, 3],
    ['', 0, 0],
  ];
  for (const [text, from, expected] of cases)
    assert.equal(settledEnd(text, from), expected, JSON.stringify(text));
});

test('an app-lock PIN is 4 to 12 digits', () => {
  const cases = [['1234', true], ['123456789012', true], ['123', false], ['1234567890123', false],
    ['12a4', false], [' 1234', false], ['', false], [null, false], ['٣٤٥٦', false]];
  for (const [pin, expected] of cases) assert.equal(validPin(pin), expected, String(pin));
});

test('wrong PINs wait longer each time after the free tries, up to five minutes', () => {
  const cases = [[0, 0], [1, 0], [2, 0], [3, 1000], [4, 2000], [5, 4000], [11, 256000], [12, 300000], [40, 300000]];
  for (const [failures, wait] of cases) assert.equal(waitAfterFailures(failures), wait, `${failures} failures`);
});

test('the chat widget reads nothing of the host page but what it is given', async () => {
  const { readFile } = await import('node:fs/promises');
  const source = await readFile(new URL('./embed.js', import.meta.url), 'utf8');
  const code = source.replace(/\/\/.*$/gm, '');
  for (const reach of ['localStorage', 'sessionStorage', 'indexedDB', 'document.cookie', "credentials: 'include'", 'window.parent', 'window.top']) {
    assert.equal(code.includes(reach), false, reach);
  }
  assert.ok(code.includes("attachShadow({ mode: 'open' })"));
  assert.ok(code.includes("credentials: 'omit'"));
});

test('messaging addresses open a compose view with the text and never more', async () => {
  const { composeUrl, phoneDigits } = await import('./messaging.js');
  const cases = [
    ['whatsapp', { to: '+49 (151) 234-5678', text: 'Hi & bye' }, 'https://wa.me/491512345678?text=Hi%20%26%20bye'],
    ['whatsapp', { text: 'a?b=c' }, 'https://wa.me/?text=a%3Fb%3Dc'],
    ['sms', { to: '+1 555 0100', text: 'Line 1\nLine 2' }, 'sms:+15550100?body=Line%201%0ALine%202'],
    ['sms', { to: 'not a number', text: 'x' }, 'sms:?body=x'],
    ['telegram', { to: '+15550100', text: 'Ünïcode' }, 'https://t.me/share/url?url=&text=%C3%9Cn%C3%AFcode'],
    ['email', { text: 'x' }, null],
  ];
  for (const [app, message, expected] of cases) assert.equal(composeUrl(app, message), expected, `${app} ${message.text}`);
  assert.equal(phoneDigits('12'), '');
  assert.equal(phoneDigits('+1234567890123456'), '');
  assert.equal(phoneDigits('javascript:alert(1)'), '');
});

test('the download page tells the platform from the browser', async () => {
  const { platformOf } = await import('./download-page.js');
  const cases = [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36', 'linux'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Mobile Safari/537.36', 'android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148', 'ios'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'ios'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)', 'linux'],
    ['curl/8.0', ''],
    ['', ''],
  ];
  for (const [ua, expected] of cases) assert.equal(platformOf(ua), expected, ua);
});

test('the download page puts each installer of the server on its platform card', async () => {
  const { filesByPlatform } = await import('./download-page.js');
  const file = (id, filename = `${id}.bin`) => ({ id, filename, label: id, size_bytes: 1 });
  const cases = [
    ['every build on its card, in the server order', [file('android'), file('android_signed'), file('windows'), file('linux_deb'), file('linux')],
      { android: ['android', 'android_signed'], windows: ['windows'], linux: ['linux_deb', 'linux'] }],
    ['an unknown build is left out', [file('macos'), file('linux')], { linux: ['linux'] }],
    ['a file name that is a path or empty is left out', [file('windows', '../x.exe'), file('linux', ''), file('linux_deb', '..')], {}],
    ['no list', undefined, {}],
    ['a list that is not one', 'files', {}],
  ];
  for (const [name, files, expected] of cases) {
    const sorted = filesByPlatform(files === undefined ? {} : { files });
    const ids = Object.fromEntries(Object.entries(sorted).map(([platform, list]) => [platform, list.map((f) => f.id)]));
    assert.deepEqual(ids, expected, name);
  }
});

test('the dashboard writes sizes and durations in the largest unit that fits', () => {
  const sizes = [
    [0, '0 bytes'],
    [1, '1 byte'],
    [1023, '1,023 bytes'],
    [1536, '1.5 kB'],
    [5 * 1024 * 1024, '5 MB'],
    [-1, '–'],
    [Number.NaN, '–'],
    [undefined, '–'],
  ];
  for (const [bytes, expected] of sizes) assert.equal(formatBytes(bytes), expected, String(bytes));
  const durations = [
    [0, '0 sec'],
    [59, '59 sec'],
    [90, '1.5 min'],
    [5400, '1.5 hr'],
    [3 * 86400, '3 days'],
    [-5, '–'],
    [null, '–'],
  ];
  for (const [seconds, expected] of durations) assert.equal(formatDuration(seconds), expected, String(seconds));
});

test('a refusal inside a 200 answer is found by its detail, error or ok: false', () => {
  const cases = [
    [{ detail: 'Invalid invite code' }, 'Invalid invite code'],
    [{ ok: false, error: 'platform required' }, 'platform required'],
    [{ ok: false, message: 'connection not found' }, 'connection not found'],
    [{ error: 'cut_required' }, 'cut_required'],
    [{ ok: true, connection: {} }, null],
    [{ detail: '' }, null],
    [[{ id: 1 }], null],
    [null, null],
    ['plain text', null],
  ];
  for (const [answer, expected] of cases) assert.equal(refusal(answer), expected, JSON.stringify(answer));
});
