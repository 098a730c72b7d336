// This browser's offline copy of what the pages loaded from the server, in the browser's indexed
// database ("sivo-local"): conversations, messages, memory, tasks, files, a queue of changes for
// the sync, settings and devices, one object store each. A page writes what it just loaded and
// reads it back when the server cannot be reached. `syncOfflineCopy` keeps the conversations,
// messages and memories up to date from the account's change feed, through the `get` it is given.

const DB_NAME = 'sivo-local';
const DB_VERSION = 2;
// Each store and the member that identifies a row in it (the sync queue numbers its own rows).
export const STORES = Object.freeze({
  conversations: 'id',
  messages: 'id',
  memory: 'id',
  tasks: 'id',
  files: 'id',
  sync_queue: null,
  settings: 'key',
  devices: 'device_id',
  // Where this browser's copy stands in the account's change feed.
  sync_state: 'key',
});

let opening = null;

function openDb() {
  opening ??= new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, DB_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      for (const [name, key] of Object.entries(STORES)) {
        if (db.objectStoreNames.contains(name)) continue;
        const store = db.createObjectStore(name, key ? { keyPath: key } : { autoIncrement: true });
        if (name === 'messages') store.createIndex('conversation_id', 'conversation_id');
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error('The offline copy is held open by another tab.'));
  });
  opening.catch(() => (opening = null));
  return opening;
}

function finished(transaction) {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error ?? new Error('The offline copy was not written.'));
  });
}

// Replaces the whole content of `store` with `rows` (rows without their key member are left out),
// in one transaction: a reader sees the old copy or the new one, never half of each.
export async function replaceAll(store, rows) {
  const key = STORES[store];
  if (key === undefined) throw new Error(`No offline store named ${store}.`);
  const db = await openDb();
  const transaction = db.transaction(store, 'readwrite');
  const objects = transaction.objectStore(store);
  objects.clear();
  for (const row of rows ?? []) {
    if (row && typeof row === 'object' && (key === null || (row[key] !== undefined && row[key] !== null))) objects.put(row);
  }
  await finished(transaction);
}

// Every row of `store`, in key order.
export async function readAll(store) {
  if (STORES[store] === undefined) throw new Error(`No offline store named ${store}.`);
  const db = await openDb();
  return new Promise((resolve, reject) => {
    const request = db.transaction(store, 'readonly').objectStore(store).getAll();
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function dataOf(change) {
  if (change?.data && typeof change.data === 'object') return change.data;
  try {
    const parsed = JSON.parse(change?.data ?? '{}');
    return parsed && typeof parsed === 'object' ? parsed : {};
  } catch {
    return {};
  }
}

// What one change of the feed does to the offline copy: { store, put } with the row to write,
// { store, remove } with the key to take away, or null for a change the copy does not keep.
export function storeChange(change) {
  const id = Number(change?.row_id);
  if (!Number.isInteger(id) || id < 1) return null;
  const op = String(change?.op ?? '').toUpperCase();
  const store = { conversations: 'conversations', messages: 'messages', memory: 'memory' }[change?.table];
  if (!store) return null;
  if (op === 'DELETE') return { store, remove: id };
  const data = dataOf(change);
  if (store === 'conversations') return { store, put: { id, title: data.title ?? 'New Chat', updated_at: change.at ?? null } };
  if (store === 'messages') {
    const conversation = Number(data.conv_id ?? data.conversation_id);
    if (!Number.isInteger(conversation)) return null;
    return { store, put: { id, conversation_id: conversation, role: data.role ?? '', content: data.content ?? '' } };
  }
  if (typeof data.key !== 'string') return null;
  return { store, put: { id, key: data.key, value: data.value ?? '', type: data.type ?? '', pinned: data.pinned ?? 0, updated_at: data.updated_at ?? null } };
}

// Applies the changes and moves the kept cursor to `cursor`, in one transaction: a copy never
// holds changes past its cursor, or a cursor past its changes.
async function applyChanges(changes, cursor) {
  const db = await openDb();
  const stores = ['conversations', 'messages', 'memory', 'sync_state'];
  const transaction = db.transaction(stores, 'readwrite');
  for (const change of changes ?? []) {
    const step = storeChange(change);
    if (!step) continue;
    const objects = transaction.objectStore(step.store);
    if (step.put) objects.put(step.put);
    else objects.delete(step.remove);
    // A conversation that goes takes its messages with it.
    if (step.store === 'conversations' && step.remove !== undefined) {
      const index = transaction.objectStore('messages').index('conversation_id');
      index.openCursor(IDBKeyRange.only(step.remove)).onsuccess = (event) => {
        const at = event.target.result;
        if (!at) return;
        at.delete();
        at.continue();
      };
    }
  }
  transaction.objectStore('sync_state').put({ key: 'cursor', value: cursor });
  await finished(transaction);
}

// Replaces the copy with the account's snapshot (for a copy the feed no longer reaches back to).
async function applySnapshot(full) {
  const db = await openDb();
  const stores = ['conversations', 'messages', 'memory', 'sync_state'];
  const transaction = db.transaction(stores, 'readwrite');
  for (const name of ['conversations', 'messages', 'memory']) transaction.objectStore(name).clear();
  for (const c of full?.snapshot?.conversations ?? []) {
    if (!Number.isInteger(c?.id)) continue;
    transaction.objectStore('conversations').put({ id: c.id, title: c.title ?? 'New Chat', updated_at: c.updated_at ?? null });
    for (const m of c.messages ?? [])
      if (Number.isInteger(m?.id)) transaction.objectStore('messages').put({ ...m, conversation_id: c.id });
  }
  for (const m of full?.snapshot?.memory ?? [])
    if (Number.isInteger(m?.id)) transaction.objectStore('memory').put(m);
  transaction.objectStore('sync_state').put({ key: 'cursor', value: Number(full?.last_seq) || 0 });
  await finished(transaction);
}

async function keptCursor() {
  const db = await openDb();
  return new Promise((resolve, reject) => {
    const request = db.transaction('sync_state', 'readonly').objectStore('sync_state').get('cursor');
    request.onsuccess = () => resolve(Number(request.result?.value) || 0);
    request.onerror = () => reject(request.error);
  });
}

// Brings the offline copy up to the account's change feed: pages of /api/sync/pull from the kept
// cursor until the feed's tail, each applied with its cursor. When the feed no longer reaches back
// to the cursor (its oldest kept change lies past it), the copy is replaced by /api/sync/full.
// Gives the number of changes applied; an unreachable server throws, and the copy stays as it was.
export async function syncOfflineCopy(get, { maxPages = 50 } = {}) {
  let cursor = await keptCursor();
  let applied = 0;
  for (let page = 0; page < maxPages; page++) {
    const answer = await get(`/api/sync/pull?since=${cursor}`);
    if (!answer || answer.ok !== true || !Array.isArray(answer.changes)) throw new Error(answer?.error ?? 'The change feed did not answer.');
    if (cursor > 0 && Number(answer.oldest_seq) > cursor + 1) {
      await applySnapshot(await get('/api/sync/full?limit=200&message_limit=1000'));
      cursor = await keptCursor();
      continue;
    }
    const next = Number(answer.last_seq) || cursor;
    if (answer.changes.length === 0) break;
    await applyChanges(answer.changes, next);
    applied += answer.changes.length;
    cursor = next;
    if (cursor >= Number(answer.tail)) break;
  }
  return applied;
}

// Queues one change made in this browser for the server (see sync-engine.js); gives its key.
export async function queueChange(change) {
  const db = await openDb();
  const transaction = db.transaction('sync_queue', 'readwrite');
  const request = transaction.objectStore('sync_queue').add({ change, queued_at: Date.now() });
  await finished(transaction);
  return request.result;
}

// The queued changes in the order they were made: [{key, change, queued_at}].
export async function queuedChanges() {
  const db = await openDb();
  return new Promise((resolve, reject) => {
    const out = [];
    const request = db.transaction('sync_queue', 'readonly').objectStore('sync_queue').openCursor();
    request.onsuccess = () => {
      const at = request.result;
      if (!at) return resolve(out);
      out.push({ key: at.key, ...at.value });
      at.continue();
    };
    request.onerror = () => reject(request.error);
  });
}

// Takes the changes of `keys` off the queue.
export async function dropQueued(keys) {
  const db = await openDb();
  const transaction = db.transaction('sync_queue', 'readwrite');
  for (const key of keys ?? []) transaction.objectStore('sync_queue').delete(key);
  await finished(transaction);
}
