// A small knowledge base kept in this browser: documents (a title and a text) stored in local
// storage and found again by their words, ranked with BM25 (term frequency saturated by k1, long
// documents discounted by b, rare words weighted up by their inverse document frequency). It needs
// no server and no model, so a page can answer from what the person saved while offline.
// Words are found with Unicode letters and digits, lower-cased, so any script is searchable.

export const STORAGE_KEY = 'sivo_local_knowledge';
export const LIMITS = Object.freeze({ documents: 2000, title: 200, text: 20000 });
const K1 = 1.2;
const B = 0.75;

// The words of a text: runs of letters, marks and digits, lower-cased; one-letter Latin words and
// a handful of very common English ones are left out, since they match nearly everything.
const STOP = new Set(['the', 'and', 'for', 'are', 'was', 'with', 'that', 'this', 'from', 'you', 'your', 'but', 'not', 'have', 'has', 'had', 'its', 'of', 'to', 'in', 'on', 'at', 'is', 'it', 'an', 'as', 'be', 'by', 'or', 'do']);
export function tokenize(text) {
  const words = String(text ?? '').toLowerCase().match(/[\p{L}\p{M}\p{N}]+/gu) ?? [];
  return words.filter((w) => !STOP.has(w) && !(w.length === 1 && /[a-z]/.test(w)));
}

function memoryStorage() {
  const map = new Map();
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), removeItem: (k) => map.delete(k) };
}

export class KnowledgeBase {
  // `storage`: a Web Storage (local storage by default); nothing is kept when it refuses.
  constructor(storage = globalThis.localStorage ?? memoryStorage()) {
    this.storage = storage;
    this.docs = [];
    this.next = 1;
    this.load();
  }

  load() {
    let parsed = null;
    try {
      parsed = JSON.parse(this.storage.getItem(STORAGE_KEY) ?? 'null');
    } catch {
      parsed = null;
    }
    const docs = Array.isArray(parsed?.docs) ? parsed.docs : [];
    this.docs = docs
      .filter((d) => Number.isInteger(d?.id) && typeof d.text === 'string')
      .map((d) => ({ id: d.id, title: String(d.title ?? ''), text: d.text, added: Number(d.added) || 0, source: String(d.source ?? '') }));
    this.next = Math.max(Number(parsed?.next) || 1, ...this.docs.map((d) => d.id + 1));
    this.index();
  }

  save() {
    try {
      this.storage.setItem(STORAGE_KEY, JSON.stringify({ next: this.next, docs: this.docs }));
      return true;
    } catch {
      return false;
    }
  }

  // Word counts per document and the number of documents each word occurs in.
  index() {
    this.terms = new Map();
    this.frequency = new Map();
    let total = 0;
    for (const doc of this.docs) {
      const counts = new Map();
      const words = tokenize(`${doc.title} ${doc.text}`);
      for (const w of words) counts.set(w, (counts.get(w) ?? 0) + 1);
      this.terms.set(doc.id, { counts, length: words.length });
      for (const w of counts.keys()) this.frequency.set(w, (this.frequency.get(w) ?? 0) + 1);
      total += words.length;
    }
    this.averageLength = this.docs.length ? total / this.docs.length : 0;
  }

  // Adds a document; its id, or an error text when it is empty or over a limit.
  add({ title = '', text = '' } = {}, now = Date.now()) {
    const body = String(text).trim();
    const heading = String(title).trim();
    if (!body) return { error: 'A document needs some text.' };
    if (body.length > LIMITS.text || heading.length > LIMITS.title) return { error: 'That document is too long to keep here.' };
    if (this.docs.length >= LIMITS.documents) return { error: 'The knowledge base is full; remove a document first.' };
    const doc = { id: this.next++, title: heading, text: body, added: now };
    this.docs.push(doc);
    this.index();
    return { id: doc.id, saved: this.save() };
  }

  // Replaces every document that came from `source` (the server's notes, say) with `docs`, in
  // one save; documents of other sources, and the person's own, stay. Gives how many are kept.
  replaceSource(source, docs, now = Date.now()) {
    const tag = String(source);
    const kept = this.docs.filter((d) => d.source !== tag);
    const room = Math.max(0, LIMITS.documents - kept.length);
    const added = [];
    for (const doc of docs ?? []) {
      const text = String(doc?.text ?? '').trim();
      if (!text || text.length > LIMITS.text || added.length >= room) continue;
      added.push({ id: this.next++, title: String(doc.title ?? '').trim().slice(0, LIMITS.title), text, added: now, source: tag });
    }
    this.docs = [...kept, ...added];
    this.index();
    this.save();
    return added.length;
  }

  remove(id) {
    const before = this.docs.length;
    this.docs = this.docs.filter((d) => d.id !== id);
    if (this.docs.length === before) return false;
    this.index();
    this.save();
    return true;
  }

  list() {
    return this.docs.map(({ id, title, text, added }) => ({ id, title, text, added }));
  }

  // The best `limit` documents for the query, highest score first ({id, title, text, score});
  // documents sharing no word with it are left out.
  search(query, limit = 5) {
    const words = [...new Set(tokenize(query))];
    const n = this.docs.length;
    const hits = [];
    for (const doc of this.docs) {
      const { counts, length } = this.terms.get(doc.id);
      let score = 0;
      for (const w of words) {
        const tf = counts.get(w) ?? 0;
        if (!tf) continue;
        const df = this.frequency.get(w) ?? 0;
        const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
        score += (idf * tf * (K1 + 1)) / (tf + K1 * (1 - B + (B * length) / (this.averageLength || 1)));
      }
      if (score > 0) hits.push({ id: doc.id, title: doc.title, text: doc.text, score });
    }
    return hits.sort((a, b) => b.score - a.score || a.id - b.id).slice(0, Math.max(0, limit));
  }
}
