// The dashboard's recurring tasks: this browser's scheduled reminders (scheduler.js) listed with
// their interval, next and last time, paused or resumed with a switch, edited in the form below
// the list, deleted after a confirmation; whether system notifications are allowed, with a button
// that asks. The timers run while the dashboard is open, whichever section shows; a task that fires
// is shown above the sections as well as in a system notification. Names and
// messages are the person's own text and are always set as text.
import { $, askFirst } from './dashboard-kit.js';
import { t } from './i18n.js';
import {
  askNotifications, createTask, deleteTask, loadTasks, notificationState, setEnabled, startScheduler, updateTask,
} from './scheduler.js';
import { announce, createSwitch, el } from './sivo-foundations.js';

const locale = () => document.documentElement.lang || undefined;
const formatTime = (ms) => new Intl.DateTimeFormat(locale(), { dateStyle: 'medium', timeStyle: 'short' }).format(ms);
const UNIT_NAMES = { minutes: 'minute', hours: 'hour', days: 'day' };

// "Every 5 minutes" in the page's language.
function intervalText(task) {
  const interval = new Intl.NumberFormat(locale(), { style: 'unit', unit: UNIT_NAMES[task.unit], unitDisplay: 'long' }).format(task.every);
  return t('sched.interval', { interval });
}

// The value of a datetime-local field for `ms` (local time, to the minute), and back.
function toLocalInput(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}
const fromLocalInput = (text) => (text ? new Date(text).getTime() : null);

// A failure's text: the scheduler names its texts by key; storage refusals have none.
const failureText = (error) => (error?.key ? t(error.key) : t('sched.storage_failed'));

async function act(work, doneKey) {
  try {
    await work();
    announce($('tasks-status'), t(doneKey), 'ok');
    return true;
  } catch (error) {
    announce($('tasks-status'), failureText(error), 'error');
    return false;
  }
}

const NOTIFY_KEYS = {
  granted: 'sched.notify_granted',
  denied: 'sched.notify_denied',
  default: 'sched.notify_default',
  unsupported: 'sched.notify_unsupported',
};

function showNotificationState() {
  const state = notificationState();
  const line = $('notify-state');
  line.dataset.state = state;
  // Allowed is good news and blocked a warning; not asked yet is neither.
  if (state === 'granted') line.dataset.ok = 'true';
  else delete line.dataset.ok;
  if (state === 'denied') line.dataset.level = 'warn';
  else delete line.dataset.level;
  line.textContent = t(NOTIFY_KEYS[state] ?? NOTIFY_KEYS.unsupported);
  $('notify-allow').hidden = state !== 'default';
}

// --- the list --------------------------------------------------------------------------------------

let editing = null;

function taskItem(task) {
  const toggle = createSwitch({
    labelKey: 'sched.enabled',
    checked: task.enabled,
    testid: 'task-enabled',
    onChange: (on) => act(() => setEnabled(task.id, on), on ? 'sched.resumed' : 'sched.paused_done'),
  });
  const actions = el('div', { class: 'sivo-actions' });
  const showActions = () => actions.replaceChildren(
    toggle,
    el('button', { type: 'button', class: 'sivo-secondary', testid: 'task-edit', i18n: 'common.edit', onclick: () => startEdit(task) }),
    el('button', {
      type: 'button',
      class: 'sivo-danger',
      testid: 'task-delete',
      i18n: 'common.delete',
      onclick: () => askFirst(actions, {
        questionKey: 'sched.delete_question',
        confirmKey: 'common.delete',
        prefix: 'task-delete',
        onKeep: showActions,
        onConfirm: async () => {
          if (editing === task.id) stopEdit();
          await act(() => deleteTask(task.id), 'sched.deleted');
        },
      }),
    }));
  showActions();
  return el('li', { testid: 'task-item', 'data-id': task.id, 'data-enabled': String(task.enabled) },
    el('div', { class: 'dash-row' },
      el('strong', { testid: 'task-name' }, task.name),
      el('span', { class: 'sivo-muted', testid: 'task-interval' }, intervalText(task))),
    task.message ? el('p', { testid: 'task-message' }, task.message) : null,
    el('p', { class: 'sivo-muted' },
      el('span', { testid: 'task-next' }, task.enabled ? t('sched.next', { time: formatTime(task.next_run) }) : t('sched.paused')),
      ' · ',
      el('span', { testid: 'task-last' }, task.last_run ? t('sched.last', { time: formatTime(task.last_run) }) : t('sched.never_run'))),
    actions);
}

export function showTasks() {
  const tasks = loadTasks();
  $('task-list').replaceChildren(...tasks.map(taskItem));
  $('tasks-empty').hidden = tasks.length > 0;
  showNotificationState();
}

// --- the form --------------------------------------------------------------------------------------

function startEdit(task) {
  editing = task.id;
  $('task-form').dataset.editing = task.id;
  $('task-form-heading').textContent = t('sched.edit_heading');
  $('task-form-heading').dataset.i18n = 'sched.edit_heading';
  $('task-name-input').value = task.name;
  $('task-message-input').value = task.message;
  $('task-every').value = String(task.every);
  $('task-unit').value = task.unit;
  $('task-first').value = toLocalInput(task.next_run);
  $('task-first').dataset.shown = $('task-first').value;
  $('task-cancel').hidden = false;
  $('task-name-input').focus();
}

function stopEdit() {
  editing = null;
  $('task-form').reset();
  delete $('task-form').dataset.editing;
  delete $('task-first').dataset.shown;
  $('task-form-heading').textContent = t('sched.new');
  $('task-form-heading').dataset.i18n = 'sched.new';
  $('task-cancel').hidden = true;
}

async function saveTask(event) {
  event.preventDefault();
  const firstField = $('task-first');
  // An edited task keeps its exact next time when the shown one was left as it was.
  const untouched = editing && firstField.value === firstField.dataset.shown;
  const input = {
    name: $('task-name-input').value,
    message: $('task-message-input').value,
    every: Number($('task-every').value),
    unit: $('task-unit').value,
    first: untouched ? null : fromLocalInput(firstField.value),
  };
  const id = editing;
  const done = await act(() => (id ? updateTask(id, input) : createTask(input)), id ? 'sched.updated' : 'sched.saved');
  if (done) stopEdit();
  // Asked here, on the person's click, when they have not been asked yet.
  if (done && !id && notificationState() === 'default') {
    await askNotifications();
    showNotificationState();
  }
}

// --- reminders ---------------------------------------------------------------------------------------

// The tasks that just fired, shown above whichever section is open (and said in the tasks'
// status line) until dismissed; newer ones join those not dismissed yet.
function showReminders(tasks) {
  const box = $('task-reminder');
  const list = $('task-reminder-list');
  if (box.hidden) list.replaceChildren();
  list.append(...tasks.map((task) => el('li', { testid: 'task-reminder-item' },
    el('strong', { testid: 'task-reminder-name' }, t('sched.fired', { name: task.name })),
    task.message ? el('p', { testid: 'task-reminder-message' }, task.message) : null)));
  box.hidden = false;
  announce($('tasks-status'), tasks.map((task) => t('sched.fired', { name: task.name })).join(' '), 'info');
}

// --- start -----------------------------------------------------------------------------------------

let scheduler = null;

// Starts the timers (once) and wires the section; a fired task is said in the status line and
// the list shows its new times.
export function wireTasks() {
  $('task-form').addEventListener('submit', saveTask);
  $('task-cancel').addEventListener('click', stopEdit);
  $('notify-allow').addEventListener('click', async () => {
    await askNotifications();
    showNotificationState();
  });
  $('task-reminder-dismiss').addEventListener('click', () => {
    $('task-reminder').hidden = true;
    $('task-reminder-list').replaceChildren();
  });
  window.addEventListener('sivo:tasks-changed', showTasks);
  scheduler ??= startScheduler({ onFire: showReminders });
}
