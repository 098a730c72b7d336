// The chat window as a device: the abilities this page can carry out when the person asks for one
// in the chat, and the person's devices, both declared with every message so the server can tell
// what to run and where. A "device_action" frame either runs here (the server routed the ability
// to this window) or tells where another device took it. A run here is reported back as facts
// only, once the turn's reply has finished, so the sentence the server writes from them lands
// after the reply; this page writes no sentence of its own.
import { get, post } from './api.js';

const DEVICES_PATH = '/api/mesh/devices';
const RESULT_PATH = '/api/device_action_result';
// How long a kept device list serves before the next message reads it again.
const DEVICES_FRESH_MS = 30_000;
// The longest a report waits for its reply to finish.
const REPLY_WAIT_MS = 90_000;
const DEVICES_WAIT_MS = 1500;
const MAX_TIMER_SECONDS = 24 * 3600;

// A web address this window may open: http(s) only; a bare host gets https.
function webAddress(raw) {
  const text = String(raw ?? '').trim();
  if (/^https?:\/\//i.test(text)) return text;
  if (/^[a-z0-9-]+(\.[a-z0-9-]+)+(\/\S*)?$/i.test(text)) return `https://${text}`;
  return null;
}

function argumentOf(event, need) {
  const args = typeof event.args === 'object' && event.args !== null ? event.args : {};
  const value = args[need] ?? event.argument;
  return typeof value === 'string' ? value.trim() : '';
}

// Each ability: the argument it takes and how this window runs it. A run answers the facts of what
// happened (a promise for the ones that ask the server).
const ABILITIES = {
  open_url: {
    needs: ['url'],
    run(event) {
      const url = webAddress(argumentOf(event, 'url'));
      if (!url) return { opened: false, reason: 'only http(s) addresses are opened' };
      // With "noopener" the browser never hands the new tab back, so a null here is no failure.
      window.open(url, '_blank', 'noopener');
      return { opened: true, url };
    },
  },
  set_timer: {
    needs: ['seconds'],
    run(event, { toast }) {
      const seconds = Number.parseInt(argumentOf(event, 'seconds'), 10);
      if (!Number.isInteger(seconds) || seconds < 1 || seconds > MAX_TIMER_SECONDS)
        return { set: false, reason: `a timer takes 1 to ${MAX_TIMER_SECONDS} seconds` };
      setTimeout(() => {
        toast(`Your ${seconds}-second timer is up.`);
        if (window.Notification?.permission === 'granted') new Notification('Timer', { body: `${seconds} s are up.` });
      }, seconds * 1000);
      return { set: true, seconds };
    },
  },
  take_note: {
    needs: ['text'],
    run(event) {
      const text = argumentOf(event, 'text');
      if (!text) return { saved: false, reason: 'there was nothing to note' };
      return post('/api/notes', { text }, { keepSignIn: true }).then(
        (answer) => ({ saved: answer?.ok === true, text }),
        (error) => ({ saved: false, reason: String(error?.message ?? error) }),
      );
    },
  },
};
if (typeof navigator !== 'undefined' && typeof navigator.getBattery === 'function') {
  ABILITIES.battery = {
    needs: [],
    run: () =>
      navigator.getBattery().then((battery) => ({
        level_pct: Math.round(battery.level * 100),
        charging: battery.charging,
      })),
  };
}

// The abilities as the message frame declares them.
export function declaredAbilities() {
  return Object.entries(ABILITIES).map(([name, ability]) => ({ name, needs: ability.needs }));
}

const known = { devices: [], readAt: 0, reading: null };

// This device first (marked as the window's own), then the devices its owner paired with; a
// listing the account may not read leaves only this window's own device unnamed.
function devicesFrom(status) {
  const out = [];
  const self = status?.this_device;
  if (self && typeof self.device_name === 'string' && self.device_name.trim())
    out.push({ name: self.device_name.trim(), id: String(self.device_id ?? ''), self: true });
  const names = new Set(out.map((d) => d.name));
  for (const peer of Array.isArray(status?.peers) ? status.peers : []) {
    const named = peer?.name ?? peer?.device_name;
    const name = typeof named === 'string' ? named.trim() : '';
    if (name && !names.has(name)) {
      names.add(name);
      out.push(name);
    }
  }
  return out;
}

// Reads the device list again when the kept one is old; the frame goes out with the kept one
// rather than wait for the network.
export function refreshDevices() {
  if (known.reading || Date.now() - known.readAt < DEVICES_FRESH_MS) return known.reading ?? Promise.resolve();
  known.reading = get(DEVICES_PATH, { keepSignIn: true })
    .then((status) => {
      known.devices = devicesFrom(status);
    })
    .catch(() => {})
    .finally(() => {
      known.readAt = Date.now();
      known.reading = null;
    });
  return known.reading;
}

// The devices a message names: the list read again first when it is old, waited for at most
// DEVICES_WAIT_MS so a slow listing never holds a message back for long.
export async function currentDevices() {
  await Promise.race([refreshDevices(), new Promise((resolve) => setTimeout(resolve, DEVICES_WAIT_MS))]);
  return known.devices;
}

// The line the window shows for an ability another device took (or could not).
function routedLine(event) {
  const facts = typeof event.result === 'object' && event.result !== null ? event.result : {};
  const device = String(facts.device ?? event.target ?? 'the other device');
  if (facts.accepted === true)
    return `Sent to ${device}${facts.remote_job_id ? ` (job ${facts.remote_job_id})` : ''}.`;
  if (facts.paired === false)
    return Array.isArray(facts.ambiguous)
      ? `“${device}” could be ${facts.ambiguous.join(' or ')}; nothing was sent.`
      : `${device} is not one of your paired devices; nothing was sent.`;
  const why = Object.entries(facts).find(([key]) => !['device', 'matched_by', 'accepted'].includes(key));
  return `${device} did not take it${why ? `: ${why[1]}` : ''}.`;
}

function showLine(turn, text) {
  const line = turn?.notice(text);
  if (line) line.dataset.testid = 'device-action';
}

const seen = new Set();
let replyWaiters = [];

// The turn's reply finished (or ended): reports held for it go out now.
export function replyFinished() {
  const waiters = replyWaiters;
  replyWaiters = [];
  for (const resolve of waiters) resolve();
}

function untilReplyFinished() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, REPLY_WAIT_MS);
    replyWaiters.push(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// Takes one "device_action" frame of this window's own turn. `turn` is the reply it belongs to,
// `cid` its conversation and `text` the person's message.
export function takeDeviceAction(event, { turn, cid, text, toast }) {
  const requestId = String(event.request_id ?? '');
  if (!requestId || seen.has(requestId)) return;
  seen.add(requestId);
  if (event.ran_elsewhere === true) {
    showLine(turn, routedLine(event));
    return;
  }
  if (Number.isFinite(event.expires_at_ms) && Date.now() > event.expires_at_ms) return;
  const ability = ABILITIES[event.action];
  const finished = untilReplyFinished();
  Promise.resolve()
    .then(() => (ability ? ability.run(event, { toast }) : { ran: false, reason: 'this window has no such ability' }))
    .catch((error) => ({ ran: false, reason: String(error?.message ?? error) }))
    .then(async (result) => {
      await finished;
      const report = { action: event.action, cid, request_id: requestId, result };
      if (typeof event.argument === 'string') report.argument = event.argument;
      if (typeof event.target === 'string') report.target = event.target;
      if (text) report.text = text;
      const answer = await post(RESULT_PATH, report, { keepSignIn: true }).catch(() => null);
      if (typeof answer?.said === 'string' && answer.said) showLine(turn, answer.said);
    });
}
