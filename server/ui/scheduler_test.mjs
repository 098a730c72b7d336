// Checks of the scheduled tasks' time arithmetic, stored-list reading and input checks, run by
// node's test runner (the timers, storage and notifications are checked in a real browser):
//   node --test server/ui/scheduler_test.mjs
import assert from 'node:assert/strict';
import test, { mock } from 'node:test';

// Calendar days are checked across a change to summer time.
process.env.TZ = 'Europe/Berlin';

const { STORAGE_KEY, addIntervals, checkInput, nextRunAfter, normaliseTask, parseStored, startScheduler } =
  await import('./scheduler.js');

const MIN = 60_000;
const at = (text) => new Date(text).getTime();

test('the next time is the first of the series after now; missed slots are skipped, not repeated', () => {
  const start = at('2026-03-02T09:00:00');
  const cases = [
    // [every, unit, from, now, expected]
    [5, 'minutes', start, start - 1, start],
    [5, 'minutes', start, start, start + 5 * MIN],
    [5, 'minutes', start, start + 4 * MIN, start + 5 * MIN],
    [5, 'minutes', start, start + 5 * MIN, start + 10 * MIN],
    [5, 'minutes', start, start + 61 * MIN, start + 65 * MIN],
    [2, 'hours', start, start + 5 * 60 * MIN, start + 6 * 60 * MIN],
    [1, 'days', start, start + 3 * 24 * 60 * MIN + 1, at('2026-03-06T09:00:00')],
    [7, 'days', start, at('2026-03-20T10:00:00'), at('2026-03-23T09:00:00')],
  ];
  for (const [every, unit, from, now, expected] of cases) {
    const got = nextRunAfter({ every, unit }, from, now);
    assert.equal(got, expected, `${every} ${unit} from ${new Date(from).toISOString()} at ${new Date(now).toISOString()}`);
    assert.ok(got > now);
  }
});

test('a daily task keeps its hour of the day across the change to summer time', () => {
  const daily = { every: 1, unit: 'days' };
  // Summer time starts on 29 March 2026 in Berlin: that day has 23 hours.
  const before = at('2026-03-28T09:00:00');
  assert.equal(new Date(addIntervals(before, daily)).getHours(), 9);
  assert.equal(addIntervals(before, daily, 2) - before, 47 * 60 * MIN);
  const next = nextRunAfter(daily, before, at('2026-04-02T12:00:00'));
  assert.equal(next, at('2026-04-03T09:00:00'));
  // Hours stay exact durations: three hours across the change are three hours, not a new hour of day.
  assert.equal(addIntervals(at('2026-03-29T01:00:00'), { every: 3, unit: 'hours' }) - at('2026-03-29T01:00:00'), 180 * MIN);
});

test('the stored list keeps the tasks it can read and leaves the rest out', () => {
  const good = { id: 'a1', name: 'Stretch', message: 'Stand up', every: 30, unit: 'minutes', enabled: false, created_at: 5, next_run: 10, last_run: 7 };
  const stored = JSON.stringify({ v: 1, tasks: [
    good,
    { ...good, id: 'b2', last_run: 'yesterday', message: 42 },
    { ...good, id: '' },
    { ...good, id: 'c3', name: '   ' },
    { ...good, id: 'd4', every: 0 },
    { ...good, id: 'e5', every: 2.5 },
    { ...good, id: 'f6', unit: 'weeks' },
    { ...good, id: 'g7', next_run: null },
    null,
    'text',
  ] });
  const tasks = parseStored(stored);
  assert.deepEqual(tasks.map((t) => t.id), ['a1', 'b2']);
  assert.deepEqual(tasks[0], good);
  assert.equal(tasks[1].last_run, null);
  assert.equal(tasks[1].message, '');
  assert.equal(normaliseTask({ ...good, enabled: undefined }).enabled, true);
  for (const text of [null, '', '{', '[]', '{"tasks": 3}']) assert.deepEqual(parseStored(text), [], String(text));
});

test('input is trimmed and checked, and each refusal names its text', () => {
  const ok = { name: ' Water the plants ', message: ' all of them ', every: 3, unit: 'days' };
  assert.deepEqual(checkInput(ok).value, { name: 'Water the plants', message: 'all of them', every: 3, unit: 'days', first: null });
  assert.equal(checkInput({ ...ok, first: at('2026-05-01T08:00:00') }).value.first, at('2026-05-01T08:00:00'));
  const refused = [
    [{ ...ok, name: '  ' }, 'sched.name_needed'],
    [{ ...ok, name: 'x'.repeat(121) }, 'sched.too_long'],
    [{ ...ok, message: 'x'.repeat(501) }, 'sched.too_long'],
    [{ ...ok, every: 0 }, 'sched.every_range'],
    [{ ...ok, every: 1000 }, 'sched.every_range'],
    [{ ...ok, every: 1.5 }, 'sched.every_range'],
    [{ ...ok, every: Number('') }, 'sched.every_range'],
    [{ ...ok, unit: 'seconds' }, 'sched.every_range'],
    [{ ...ok, first: NaN }, 'sched.first_invalid'],
  ];
  for (const [input, key] of refused) assert.equal(checkInput(input).error, key, JSON.stringify(input));
});

// The browser's lock manager as far as the scheduler uses it: requests of one name run one after
// another, and `ifAvailable` gives null while the name is held.
function lockManager() {
  const held = new Map();
  return {
    request(name, options, callback) {
      if (typeof options === 'function') [options, callback] = [{}, options];
      if (options.ifAvailable && held.has(name)) return Promise.resolve(callback(null));
      const run = (held.get(name) ?? Promise.resolve()).then(() => callback({ name }));
      const tail = run.catch(() => {}).finally(() => {
        if (held.get(name) === tail) held.delete(name);
      });
      held.set(name, tail);
      return run;
    },
  };
}

test('an occurrence one tab fired is not fired again by a tab whose stored copy still lags', async () => {
  // The timers are mocked: a claim is held far longer than this test runs.
  mock.timers.enable({ apis: ['setTimeout'] });
  const stored = new Map();
  globalThis.localStorage = { getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => stored.set(key, value) };
  globalThis.window = Object.assign(new EventTarget(), { focus() {} });
  globalThis.document = Object.assign(new EventTarget(), { visibilityState: 'visible' });
  Object.defineProperty(globalThis, 'navigator', { value: { locks: lockManager() }, configurable: true });
  const now = Date.now();
  const task = { id: 'a1', name: 'Stretch', message: 'Stand up', every: 1, unit: 'minutes', enabled: true, created_at: now - 2 * MIN, next_run: now - 1000, last_run: null };
  const before = JSON.stringify({ v: 1, tasks: [task] });
  stored.set(STORAGE_KEY, before);

  const fired = { first: [], second: [] };
  const first = startScheduler({ onFire: (tasks) => fired.first.push(...tasks) });
  await first.check();
  assert.deepEqual(fired.first.map((t) => t.id), ['a1']);
  const written = JSON.parse(stored.get(STORAGE_KEY)).tasks[0];
  assert.ok(written.next_run > now);

  // The second tab still reads the list as it was before the first tab's write.
  stored.set(STORAGE_KEY, before);
  const second = startScheduler({ onFire: (tasks) => fired.second.push(...tasks) });
  await second.check();
  assert.deepEqual(fired.second, []);
  // What it saves agrees with the first tab: the occurrence has moved on, nothing is due again.
  assert.equal(JSON.parse(stored.get(STORAGE_KEY)).tasks[0].next_run, written.next_run);
  await second.check();
  assert.deepEqual(fired.second, []);
  first.stop();
  second.stop();
  mock.timers.reset();
});
