// Scheduled tasks of this browser: reminders that repeat every few minutes, hours or days, kept in
// browser storage (never sent to the server) and fired by timers of the page that runs them, with
// a system notification when the person allowed notifications.
//
// Each task: {id, name, message, every, unit ('minutes' | 'hours' | 'days'), enabled, created_at,
// next_run, last_run} (times in Unix milliseconds; last_run null until it first fired). A task
// whose time passed while no page ran it fires once when a page starts, not once per missed slot;
// a paused task never catches up. Several tabs may run the scheduler at once: the firing of a
// task is decided under a lock shared by the tabs (where the browser has one) against the stored
// copy, so one tab fires it and the others see its new time.

export const STORAGE_KEY = 'sivo_scheduled_tasks';
export const UNITS = Object.freeze(['minutes', 'hours', 'days']);
export const LIMITS = Object.freeze({ name: 120, message: 500, every: 999 });
const UNIT_MS = { minutes: 60_000, hours: 3_600_000 };
// The longest a timer waits before looking again: a machine that slept, or a changed clock, is
// noticed within this time.
const MAX_WAIT_MS = 60_000;
const LOCK_NAME = 'sivo-scheduler';

// `time` moved on by `count` intervals of `task`. Days are calendar days, so a daily reminder
// keeps its hour of the day across a change to or from summer time.
export function addIntervals(time, task, count = 1) {
  if (task.unit === 'days') {
    const date = new Date(time);
    date.setDate(date.getDate() + task.every * count);
    return date.getTime();
  }
  return time + UNIT_MS[task.unit] * task.every * count;
}

// The first time of the task's series (the series through `from`) that is later than `now`.
export function nextRunAfter(task, from, now) {
  if (from > now) return from;
  if (task.unit !== 'days') {
    const step = UNIT_MS[task.unit] * task.every;
    return from + (Math.floor((now - from) / step) + 1) * step;
  }
  // Calendar days vary by an hour at most: jump close by the average, then step.
  let count = Math.max(0, Math.floor((now - from) / (86_400_000 * task.every)) - 1);
  let time = addIntervals(from, task, count);
  while (time <= now) time = addIntervals(from, task, ++count);
  return time;
}

const isTime = (value) => Number.isFinite(value) && value > 0;

// A stored task as the scheduler uses it, or null when the record is not one.
export function normaliseTask(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const every = Number(raw.every);
  if (typeof raw.id !== 'string' || !raw.id || typeof raw.name !== 'string' || !raw.name.trim()) return null;
  if (!Number.isInteger(every) || every < 1 || every > LIMITS.every || !UNITS.includes(raw.unit)) return null;
  if (!isTime(raw.next_run)) return null;
  return {
    id: raw.id,
    name: raw.name.slice(0, LIMITS.name),
    message: typeof raw.message === 'string' ? raw.message.slice(0, LIMITS.message) : '',
    every,
    unit: raw.unit,
    enabled: raw.enabled !== false,
    created_at: isTime(raw.created_at) ? raw.created_at : raw.next_run,
    next_run: raw.next_run,
    last_run: isTime(raw.last_run) ? raw.last_run : null,
  };
}

// The tasks of a stored text; records that are not tasks are left out, an unreadable text is none.
export function parseStored(text) {
  if (!text) return [];
  try {
    const value = JSON.parse(text);
    const list = Array.isArray(value?.tasks) ? value.tasks : [];
    return list.map(normaliseTask).filter(Boolean);
  } catch {
    return [];
  }
}

// Checks what a person typed: {name, message, every, unit, first} where `first` is the optional
// time of the first reminder (Unix milliseconds, or NaN when the typed date is not one). Returns
// {error} with the key of the text that says what is wrong, or {value} with the trimmed fields.
export function checkInput(input) {
  const name = String(input?.name ?? '').trim();
  const message = String(input?.message ?? '').trim();
  const every = Number(input?.every);
  if (!name) return { error: 'sched.name_needed' };
  if (name.length > LIMITS.name || message.length > LIMITS.message) return { error: 'sched.too_long' };
  if (!Number.isInteger(every) || every < 1 || every > LIMITS.every) return { error: 'sched.every_range' };
  if (!UNITS.includes(input?.unit)) return { error: 'sched.every_range' };
  const first = input?.first;
  if (first !== undefined && first !== null && !isTime(first)) return { error: 'sched.first_invalid' };
  return { value: { name, message, every, unit: input.unit, first: first ?? null } };
}

function newId() {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// --- the stored list -------------------------------------------------------------------------------

function storage() {
  return globalThis.localStorage;
}

export function loadTasks() {
  try {
    return parseStored(storage().getItem(STORAGE_KEY));
  } catch {
    return [];
  }
}

// Writes the list; throws when the browser does not keep it (storage full or turned off), so the
// person is told instead of losing the task at the next reload.
function saveTasks(tasks) {
  storage().setItem(STORAGE_KEY, JSON.stringify({ v: 1, tasks }));
  window.dispatchEvent(new CustomEvent('sivo:tasks-changed'));
}

// Runs `change` on the stored list under the tabs' shared lock and saves what it returns.
async function changeTasks(change) {
  return withLock(() => {
    const tasks = loadTasks();
    const result = change(tasks);
    saveTasks(tasks);
    return result;
  });
}

function withLock(work) {
  const locks = globalThis.navigator?.locks;
  if (!locks) return Promise.resolve().then(work);
  return locks.request(LOCK_NAME, work);
}

// Adds a task from checked input; its first reminder is the chosen time, else one interval on.
export async function createTask(input, now = Date.now()) {
  const checked = checkInput(input);
  if (checked.error) throw Object.assign(new Error(checked.error), { key: checked.error });
  const { first, ...fields } = checked.value;
  const task = { id: newId(), ...fields, enabled: true, created_at: now, last_run: null };
  task.next_run = first ? nextRunAfter(task, first, now) : addIntervals(now, task);
  await changeTasks((tasks) => tasks.push(task));
  return task;
}

// Changes a task's fields. Its next time is kept unless the interval or the first time changed.
export async function updateTask(id, input, now = Date.now()) {
  const checked = checkInput(input);
  if (checked.error) throw Object.assign(new Error(checked.error), { key: checked.error });
  const { first, ...fields } = checked.value;
  return changeTasks((tasks) => {
    const task = tasks.find((t) => t.id === id);
    if (!task) throw Object.assign(new Error('sched.gone'), { key: 'sched.gone' });
    const timing = fields.every !== task.every || fields.unit !== task.unit || (first !== null && first !== task.next_run);
    Object.assign(task, fields);
    if (timing) task.next_run = first ? nextRunAfter(task, first, now) : addIntervals(now, task);
    return { ...task };
  });
}

// Pauses or resumes a task; a resumed task goes on at the next time of its series after now.
export async function setEnabled(id, enabled, now = Date.now()) {
  return changeTasks((tasks) => {
    const task = tasks.find((t) => t.id === id);
    if (!task) throw Object.assign(new Error('sched.gone'), { key: 'sched.gone' });
    task.enabled = enabled;
    if (enabled) task.next_run = nextRunAfter(task, task.next_run, now);
    return { ...task };
  });
}

export async function deleteTask(id) {
  return changeTasks((tasks) => {
    const at = tasks.findIndex((t) => t.id === id);
    if (at >= 0) tasks.splice(at, 1);
    return at >= 0;
  });
}

// --- notifications ---------------------------------------------------------------------------------

// 'granted', 'denied', 'default' (not asked yet) or 'unsupported'.
export function notificationState() {
  return typeof globalThis.Notification === 'function' ? Notification.permission : 'unsupported';
}

// Asks the person (call it from a click: browsers ignore the question otherwise).
export async function askNotifications() {
  if (notificationState() !== 'default') return notificationState();
  try {
    return await Notification.requestPermission();
  } catch {
    return notificationState();
  }
}

// Shows the task as a system notification; false when none could be shown. The name and message
// are plain text in a notification, never markup.
function notify(task) {
  if (notificationState() !== 'granted') return false;
  try {
    const shown = new Notification(task.name, { body: task.message, tag: `sivo-task-${task.id}` });
    shown.onclick = () => {
      window.focus();
      shown.close();
    };
    return true;
  } catch {
    // Some browsers (phones) allow notifications only from a service worker.
    return false;
  }
}

// --- the timers ------------------------------------------------------------------------------------

// A tab's copy of the stored list can lag another tab's write for a moment (the browser mirrors
// storage between tabs in its own time), so a tab could still see due what another has just fired.
// Each occurrence of a task is therefore claimed under a lock of its own, which the claiming tab
// keeps long after any such lag; a tab that finds it taken treats the occurrence as fired elsewhere.
const CLAIM_HOLD_MS = 120_000;

function claimOccurrence(task) {
  const locks = globalThis.navigator?.locks;
  if (!locks) return Promise.resolve(true);
  return new Promise((resolve) => {
    locks
      .request(`${LOCK_NAME}:${task.id}:${task.next_run}`, { ifAvailable: true }, (lock) => {
        resolve(Boolean(lock));
        return lock ? new Promise((release) => setTimeout(release, CLAIM_HOLD_MS)) : undefined;
      })
      .catch(() => resolve(true));
  });
}

// Fires the tasks that are due now, deciding against the stored copy under the shared lock; gives
// the tasks this tab fired, each with `notified` (whether a system notification was shown). An
// occurrence another tab claimed moves on in this copy too, so saving it agrees with that tab.
async function fireDue(now) {
  const fired = await withLock(async () => {
    const tasks = loadTasks();
    const due = tasks.filter((t) => t.enabled && t.next_run <= now);
    if (!due.length) return [];
    const mine = [];
    for (const task of due) {
      const claimed = await claimOccurrence(task);
      task.last_run = now;
      task.next_run = nextRunAfter(task, task.next_run, now);
      if (claimed) mine.push({ ...task });
    }
    saveTasks(tasks);
    return mine;
  });
  return fired.map((task) => ({ ...task, notified: notify(task) }));
}

// Starts the timers of this page; `onFire(tasks)` runs after tasks fired. Returns {stop}.
export function startScheduler({ onFire } = {}) {
  let timer = null;
  let stopped = false;
  let running = Promise.resolve();

  const plan = () => {
    clearTimeout(timer);
    if (stopped) return;
    const next = Math.min(...loadTasks().filter((t) => t.enabled).map((t) => t.next_run));
    if (!Number.isFinite(next)) return;
    timer = setTimeout(check, Math.max(0, Math.min(next - Date.now(), MAX_WAIT_MS)));
  };
  // One check at a time in this tab; each plans the next timer from what is stored then.
  const check = () => {
    running = running.then(async () => {
      if (stopped) return;
      try {
        const fired = await fireDue(Date.now());
        if (fired.length) onFire?.(fired);
      } catch {
        // Storage refused the write: the tasks stay due and the next check tries again.
      }
      plan();
    });
    return running;
  };
  const onStorage = (event) => {
    if (event.key === STORAGE_KEY || event.key === null) {
      plan();
      window.dispatchEvent(new CustomEvent('sivo:tasks-changed'));
    }
  };
  // Timers of a hidden tab may be slowed down: look again when it is shown.
  const onVisible = () => {
    if (document.visibilityState === 'visible') check();
  };
  window.addEventListener('storage', onStorage);
  window.addEventListener('sivo:tasks-changed', plan);
  document.addEventListener('visibilitychange', onVisible);
  check();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      window.removeEventListener('storage', onStorage);
      window.removeEventListener('sivo:tasks-changed', plan);
      document.removeEventListener('visibilitychange', onVisible);
    },
    check,
  };
}
