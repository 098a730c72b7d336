// Keeps this browser's offline copy (local-db.js) in step with the server, both ways: changes
// made here while the server could not be reached wait in the copy's queue and are pushed to the
// server's sync route once it answers; the server's changes come down through its change feed,
// or as a whole snapshot when the feed no longer reaches back to this copy (local-db.js). It also hands a job to the best device of the person's mesh through the server,
// which chooses the device and follows the work. Every request goes through the `api` given.
import { dropQueued, queueChange, queuedChanges, syncOfflineCopy } from './local-db.js';

export const DEVICE_KEY = 'sivo_browser_device';
export const PUSH_BATCH = 200;

// This browser's name as a sync source, made once and kept.
export function browserDeviceId(storage = globalThis.localStorage) {
  try {
    let id = storage.getItem(DEVICE_KEY);
    if (!id) {
      id = `browser-${crypto.randomUUID()}`;
      storage.setItem(DEVICE_KEY, id);
    }
    return id;
  } catch {
    return 'browser';
  }
}

// The body of one push: the changes in order, named by this browser.
export function pushBody(queued, device) {
  return { changes: queued.map((q) => q.change), source_device: { id: device } };
}

// Records a change made here (a push change: {table, op, row_id, data}) to be pushed.
export const recordChange = (change) => queueChange(change);

// Pushes the queued changes in batches. A batch the server answered leaves the queue, whatever
// it applied (its refusals and errors are given back, since sending it again would not change
// them); a batch that could not be sent stays for the next time. Gives {pushed, applied, errors}.
export async function pushQueued(api, { device = browserDeviceId() } = {}) {
  const queued = await queuedChanges();
  let pushed = 0;
  let applied = 0;
  const errors = [];
  for (let at = 0; at < queued.length; at += PUSH_BATCH) {
    const batch = queued.slice(at, at + PUSH_BATCH);
    const answer = await api.post('/api/sync/push', pushBody(batch, device));
    await dropQueued(batch.map((q) => q.key));
    pushed += batch.length;
    applied += Number(answer?.applied) || 0;
    errors.push(...(answer?.errors ?? []), ...(answer?.refused ?? []));
  }
  return { pushed, applied, errors };
}

// Push, then pull: {pushed, applied, errors, pulled}.
export async function syncNow(api) {
  const pushed = await pushQueued(api);
  const pulled = await syncOfflineCopy((path) => api.get(path));
  return { ...pushed, pulled };
}

// Hands `task` to the best device of the mesh (this one when no other suits); the server's
// placement answer ({ok, job_id, ran_on, ran_here, request_id, ...}) or {ok: false, error}.
export async function handJob(api, task, { requestId = crypto.randomUUID() } = {}) {
  try {
    return await api.post('/api/mesh/handoff/dispatch', { task, request_id: requestId });
  } catch (error) {
    return { ok: false, error: error?.message ?? String(error), request_id: requestId };
  }
}
