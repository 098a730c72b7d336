// Checks of the chat window's device actions, run by node's test runner with the browser's pieces
// the module uses stood in (tabs opened, the server's answers); the page itself is driven in
// Chromium by the end-to-end tests:
//   node --test server/ui/device_actions_test.mjs
import assert from 'node:assert/strict';
import test from 'node:test';

const store = new Map();
const storage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => store.set(k, String(v)),
  removeItem: (k) => store.delete(k),
};
globalThis.localStorage = storage;
globalThis.sessionStorage = storage;
globalThis.location = new URL('http://127.0.0.1:18000/index.html');
const opened = [];
globalThis.window = { open: (url) => opened.push(url), location: globalThis.location };
const posted = [];
let devicesAnswer = {};
globalThis.fetch = async (url, init = {}) => {
  const path = new URL(url).pathname;
  if (init.method === 'POST') posted.push({ path, body: JSON.parse(init.body) });
  const body =
    path === '/api/mesh/devices' ? devicesAnswer : path === '/api/device_action_result' ? { ok: true, said: 'It is open.' } : {};
  return new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });
};

const { currentDevices, declaredAbilities, replyFinished, takeDeviceAction } = await import('./device-actions.js');

// A reply's lines as the window shows them.
function turn() {
  const lines = [];
  return { lines, notice: (text) => (lines.push(text), { dataset: {} }) };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 20));
let ids = 0;
const frame = (over) => ({
  type: 'device_action',
  request_id: `da-1-${++ids}`,
  expires_at_ms: Date.now() + 90_000,
  action: 'open_url',
  argument: 'https://example.org/',
  args: { url: 'https://example.org/' },
  target: null,
  ran_elsewhere: false,
  result: null,
  ...over,
});

test('the window declares each ability it can run with the argument it takes', () => {
  const declared = declaredAbilities();
  assert.deepEqual(declared.find((a) => a.name === 'open_url'), { name: 'open_url', needs: ['url'] });
  assert.deepEqual(declared.find((a) => a.name === 'set_timer'), { name: 'set_timer', needs: ['seconds'] });
  for (const ability of declared) assert.ok(ability.needs.length <= 1, ability.name);
});

test('an ability run here reports its facts only once the reply has finished, and once per frame', async () => {
  opened.length = 0;
  posted.length = 0;
  const reply = turn();
  const call = frame();
  takeDeviceAction(call, { turn: reply, cid: 4, text: 'open example.org', toast() {} });
  takeDeviceAction(call, { turn: reply, cid: 4, text: 'open example.org', toast() {} });
  await settle();
  assert.deepEqual(opened, ['https://example.org/']);
  assert.equal(posted.length, 0, 'nothing is reported while the reply streams');
  replyFinished();
  await settle();
  assert.deepEqual(posted, [
    {
      path: '/api/device_action_result',
      body: {
        action: 'open_url',
        cid: 4,
        request_id: call.request_id,
        result: { opened: true, url: 'https://example.org/' },
        argument: 'https://example.org/',
        text: 'open example.org',
      },
    },
  ]);
  assert.deepEqual(reply.lines, ['It is open.']);
});

test('frames the window must not run: expired, another scheme, an ability it lacks', async () => {
  const cases = [
    // [label, frame, tabs opened, reported result]
    ['expired', frame({ expires_at_ms: Date.now() - 1 }), [], null],
    ['a script address', frame({ args: { url: 'javascript:alert(1)' }, argument: 'javascript:alert(1)' }), [],
      { opened: false, reason: 'only http(s) addresses are opened' }],
    ['a bare host', frame({ args: { url: 'example.org/a' }, argument: 'example.org/a' }), ['https://example.org/a'],
      { opened: true, url: 'https://example.org/a' }],
    ['an ability it lacks', frame({ action: 'dial', args: { number: '123' } }), [],
      { ran: false, reason: 'this window has no such ability' }],
    ['a timer out of range', frame({ action: 'set_timer', args: { seconds: '0' }, argument: '0' }), [],
      { set: false, reason: 'a timer takes 1 to 86400 seconds' }],
  ];
  for (const [label, call, tabs, result] of cases) {
    opened.length = 0;
    posted.length = 0;
    takeDeviceAction(call, { turn: turn(), cid: 4, text: '', toast() {} });
    await settle();
    replyFinished();
    await settle();
    assert.deepEqual(opened, tabs, label);
    assert.deepEqual(posted.map((p) => p.body.result), result === null ? [] : [result], label);
  }
});

test('an ability another device took runs nothing here and tells where it went', async () => {
  const cases = [
    [{ device: 'node1', matched_by: 'name', accepted: true, remote_job_id: 7 }, 'Sent to node1 (job 7).'],
    [{ device: 'kitchen', paired: false }, 'kitchen is not one of your paired devices; nothing was sent.'],
    [{ device: 'tab', paired: false, ambiguous: ['tab one', 'tab two'] }, '“tab” could be tab one or tab two; nothing was sent.'],
    [{ device: 'node1', matched_by: 'name', accepted: false, refused: 'its battery is low' }, 'node1 did not take it: its battery is low.'],
  ];
  for (const [facts, line] of cases) {
    opened.length = 0;
    posted.length = 0;
    const reply = turn();
    takeDeviceAction(frame({ ran_elsewhere: true, target: facts.device, result: facts }), { turn: reply, cid: 4, text: '', toast() {} });
    replyFinished();
    await settle();
    assert.deepEqual(reply.lines, [line]);
    assert.deepEqual(opened, []);
    assert.deepEqual(posted, []);
  }
});

test("the person's devices: this one first, marked, then each paired device once by name", async () => {
  devicesAnswer = {
    this_device: { device_id: 'dev-a', device_name: 'laptop' },
    peers: [{ device_id: 'dev-b', name: 'phone' }, { device_id: 'dev-c', name: 'phone' }, { device_id: 'dev-d', name: ' ' }],
  };
  assert.deepEqual(await currentDevices(), [{ name: 'laptop', id: 'dev-a', self: true }, 'phone']);
});
