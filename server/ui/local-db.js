// This browser's offline copy of what the pages loaded from the server, in the browser's indexed
// database ("sivo-local"): conversations, messages, memory, tasks, files, a queue of changes for
// the sync, settings and devices, one object store each. A page writes what it just loaded and
// reads it back when the server cannot be reached. Nothing here talks to the server.

const DB_NAME = 'sivo-local';
const DB_VERSION = 1;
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
