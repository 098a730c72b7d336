// The conversations sidebar: the account's conversations newest first (grouped by day, more on
// request), the open one marked, renaming in place, deleting after a confirmation, and a search
// over the messages that opens the conversation of a hit.
import { del, get, post, put } from './api.js';

const PAGE_SIZE = 50;
const SEARCH_DELAY_MS = 250;
const SEARCH_LIMIT = 20;
export const DEFAULT_TITLE = 'New Chat';
const TITLE_FROM_MESSAGE_CHARS = 48;

// A title for a conversation started by a message: its first line, shortened at a word.
export function titleFromMessage(text) {
  const line = String(text ?? '').trim().split('\n')[0].replace(/\s+/g, ' ').trim();
  if (!line) return DEFAULT_TITLE;
  if ([...line].length <= TITLE_FROM_MESSAGE_CHARS) return line;
  const cut = [...line].slice(0, TITLE_FROM_MESSAGE_CHARS).join('');
  const space = cut.lastIndexOf(' ');
  return `${(space > 20 ? cut.slice(0, space) : cut).trimEnd()}…`;
}

// "updated_at" is UTC text as "YYYY-MM-DD HH:MM:SS".
function parseStamp(text) {
  const when = new Date(`${String(text ?? '').replace(' ', 'T')}Z`);
  return Number.isNaN(when.getTime()) ? null : when;
}

function dayGroup(stamp, now = new Date()) {
  const when = parseStamp(stamp);
  if (!when) return 'Older';
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const day = 86_400_000;
  if (when.getTime() >= startOfToday) return 'Today';
  if (when.getTime() >= startOfToday - day) return 'Yesterday';
  if (when.getTime() >= startOfToday - 7 * day) return 'Previous 7 days';
  if (when.getTime() >= startOfToday - 30 * day) return 'Previous 30 days';
  return 'Older';
}

// A line of the list that is no conversation: a day heading or an empty-list note.
function listNote(className, text) {
  const li = document.createElement('li');
  li.className = className;
  li.textContent = text;
  return li;
}

// A hit's excerpt as text nodes. The full-text index marks the matched words "[like this]"; those
// become <mark>s. A plain substring hit (score 0) is the message's own text, brackets and all.
function excerptNodes(hit) {
  const text = String(hit.excerpt ?? hit.text ?? '');
  if (hit.score === 0) return [document.createTextNode(text)];
  const nodes = [];
  let last = 0;
  for (const match of text.matchAll(/\[([^\[\]\n]+)\]/g)) {
    if (match.index > last) nodes.push(document.createTextNode(text.slice(last, match.index)));
    const mark = document.createElement('mark');
    mark.textContent = match[1];
    nodes.push(mark);
    last = match.index + match[0].length;
  }
  if (last < text.length) nodes.push(document.createTextNode(text.slice(last)));
  return nodes;
}

function icon(name) {
  const paths = {
    pencil: 'M4 20h4L19 9l-4-4L4 16v4zM14 6l4 4',
    trash: 'M5 7h14M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3',
    folder: 'M3 7h6l2 2h10v10H3zM12 14h6M15 11l3 3-3 3',
  };
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', paths[name]);
  svg.append(path);
  return svg;
}

export class ConversationList {
  // onSelect(id) opens a conversation; onDeleted(id) and onRenamed(id) tell the page of a change;
  // confirm(text) resolves to true when the person agrees; onError(message) shows a failure;
  // onMove(item), when given, offers moving the conversation into a project.
  constructor({ listElement, searchInput, moreButton, onSelect, onDeleted, onRenamed, confirm, onError, onMove }) {
    this.listElement = listElement;
    this.searchInput = searchInput;
    this.moreButton = moreButton;
    this.onSelect = onSelect;
    this.onDeleted = onDeleted;
    this.onRenamed = onRenamed ?? (() => {});
    this.confirm = confirm;
    this.onError = onError ?? (() => {});
    this.onMove = onMove ?? null;
    this.items = [];
    this.activeId = 0;
    this.hasMore = false;
    this.searchTimer = null;
    this.searching = false;

    searchInput.addEventListener('input', () => {
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => this.search(searchInput.value), SEARCH_DELAY_MS);
    });
    searchInput.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && searchInput.value) {
        event.stopPropagation();
        searchInput.value = '';
        this.search('');
      }
    });
    moreButton.addEventListener('click', () => this.loadMore());
  }

  has(id) {
    return this.items.some((item) => item.id === id);
  }

  titleOf(id) {
    return this.items.find((item) => item.id === id)?.title ?? '';
  }

  async load() {
    const page = await get(`/api/conversations?limit=${PAGE_SIZE}&receipt=1`);
    this.items = Array.isArray(page?.conversations) ? page.conversations : [];
    this.hasMore = Boolean(page?.has_more);
    this.cursor = page;
    this.render();
  }

  async loadMore() {
    if (!this.hasMore || !this.cursor?.next_before_id) return;
    const query = new URLSearchParams({
      limit: String(PAGE_SIZE),
      before_updated_at: this.cursor.next_before_updated_at ?? '',
      before_id: String(this.cursor.next_before_id),
    });
    try {
      const page = await get(`/api/conversations?${query}`);
      const known = new Set(this.items.map((item) => item.id));
      for (const item of page?.conversations ?? []) if (!known.has(item.id)) this.items.push(item);
      this.hasMore = Boolean(page?.has_more);
      this.cursor = page;
      this.render();
    } catch (error) {
      this.onError(error.message);
    }
  }

  async create(title = DEFAULT_TITLE) {
    const created = await post('/api/conversations', { title });
    const id = Number(created?.id ?? created?.conversation_id);
    if (!Number.isInteger(id) || id <= 0)
      throw new Error(created?.error || 'The conversation could not be created.');
    const now = new Date().toISOString().slice(0, 19).replace('T', ' ');
    this.items.unshift({ id, title: created.title ?? title, updated_at: now });
    this.render();
    return id;
  }

  // A conversation had news (a reply): it moves to the top.
  touch(id) {
    const index = this.items.findIndex((item) => item.id === id);
    if (index < 0) return;
    const [item] = this.items.splice(index, 1);
    item.updated_at = new Date().toISOString().slice(0, 19).replace('T', ' ');
    this.items.unshift(item);
    this.render();
  }

  setActive(id) {
    this.activeId = id;
    for (const node of this.listElement.querySelectorAll('[data-testid="conversation-item"]')) {
      const on = Number(node.dataset.id) === id;
      node.classList.toggle('active', on);
      if (on) node.setAttribute('aria-current', 'true');
      else node.removeAttribute('aria-current');
    }
  }

  async rename(id, title) {
    const clean = title.trim();
    if (!clean) return false;
    const answer = await put(`/api/conversations/${id}`, { title: clean });
    const item = this.items.find((entry) => entry.id === id);
    if (item) item.title = answer?.title ?? clean;
    this.render();
    this.onRenamed(id);
    return true;
  }

  async remove(id) {
    const title = this.titleOf(id) || 'this conversation';
    if (!(await this.confirm(`Delete “${title}”? Its messages are removed for good.`))) return false;
    const answer = await del(`/api/conversations/${id}`);
    if (answer && answer.ok !== true) throw new Error(answer.error || 'The conversation could not be deleted.');
    this.items = this.items.filter((item) => item.id !== id);
    this.render();
    this.onDeleted(id);
    return true;
  }

  async search(query) {
    const q = query.trim();
    if (!q) {
      this.searching = false;
      this.render();
      return;
    }
    this.searching = true;
    let hits = [];
    try {
      const answer = await get(`/api/conversations/search?q=${encodeURIComponent(q)}&limit=${SEARCH_LIMIT}`);
      hits = Array.isArray(answer) ? answer : [];
    } catch (error) {
      this.onError(error.message);
    }
    if (this.searchInput.value.trim() !== q) return; // a newer search is on its way
    this.renderHits(hits);
  }

  render() {
    if (this.searching) return;
    const fragment = document.createDocumentFragment();
    let group = null;
    for (const item of this.items) {
      const name = dayGroup(item.updated_at);
      if (name !== group) {
        group = name;
        fragment.append(listNote('group-label', name));
      }
      fragment.append(this.renderItem(item));
    }
    if (this.items.length === 0) {
      fragment.append(listNote('list-empty', 'No conversations yet.'));
    }
    this.listElement.replaceChildren(fragment);
    this.moreButton.hidden = !this.hasMore;
    this.setActive(this.activeId);
  }

  renderItem(item) {
    const li = document.createElement('li');
    li.className = 'conversation';
    li.dataset.testid = 'conversation-item';
    li.dataset.id = String(item.id);

    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'conversation-open';
    open.dataset.testid = 'conversation-open';
    open.textContent = item.title || DEFAULT_TITLE;
    open.title = item.title || DEFAULT_TITLE;
    open.addEventListener('click', () => this.onSelect(item.id));

    const rename = document.createElement('button');
    rename.type = 'button';
    rename.className = 'icon-button small';
    rename.dataset.testid = 'conversation-rename';
    rename.setAttribute('aria-label', 'Rename conversation');
    rename.title = 'Rename';
    rename.append(icon('pencil'));
    rename.addEventListener('click', () => this.startRename(li, item));

    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'icon-button small danger';
    remove.dataset.testid = 'conversation-delete';
    remove.setAttribute('aria-label', 'Delete conversation');
    remove.title = 'Delete';
    remove.append(icon('trash'));
    remove.addEventListener('click', () => this.remove(item.id).catch((error) => this.onError(error.message)));

    const actions = document.createElement('span');
    actions.className = 'conversation-actions';
    if (this.onMove) {
      const move = document.createElement('button');
      move.type = 'button';
      move.className = 'icon-button small';
      move.dataset.testid = 'conversation-move';
      move.setAttribute('aria-label', 'Move to Project');
      move.title = 'Move to Project';
      move.append(icon('folder'));
      move.addEventListener('click', () => this.onMove(item));
      actions.append(move);
    }
    actions.append(rename, remove);
    li.append(open, actions);
    return li;
  }

  // Renaming in place: Enter keeps the new title, Escape or leaving the field with nothing
  // changed puts the old one back.
  startRename(li, item) {
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'rename-input';
    input.dataset.testid = 'conversation-rename-input';
    input.value = item.title || '';
    input.maxLength = 240;
    input.setAttribute('aria-label', 'Conversation title');
    li.replaceChildren(input);
    li.classList.add('renaming');
    input.focus();
    input.select();
    let settled = false;
    const finish = async (keep) => {
      if (settled) return;
      settled = true;
      if (keep && input.value.trim() && input.value.trim() !== item.title) {
        try {
          await this.rename(item.id, input.value);
          return;
        } catch (error) {
          this.onError(error.message);
        }
      }
      this.render();
    };
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        finish(true);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish(false);
      }
    });
    input.addEventListener('blur', () => finish(true));
  }

  renderHits(hits) {
    const fragment = document.createDocumentFragment();
    fragment.append(listNote('group-label', 'Search results'));
    for (const hit of hits) {
      const li = document.createElement('li');
      li.className = 'search-hit';
      li.dataset.testid = 'search-hit';
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'conversation-open';
      const title = document.createElement('span');
      title.className = 'hit-title';
      title.textContent = hit.title || DEFAULT_TITLE;
      const excerpt = document.createElement('span');
      excerpt.className = 'hit-excerpt';
      excerpt.append(...excerptNodes(hit));
      button.append(title, excerpt);
      button.addEventListener('click', () => this.onSelect(Number(hit.conversation_id)));
      li.append(button);
      fragment.append(li);
    }
    if (hits.length === 0)
      fragment.append(listNote('list-empty', 'Nothing found.'));
    this.listElement.replaceChildren(fragment);
    this.moreButton.hidden = true;
  }
}
