// The notes page: the list from the server, the editor for a new or an existing note, removing a
// note after asking, a filter, and a question answered from the notes. Note texts and answers are
// shown as Markdown through the main page's sanitiser, so markup stored in a note never runs.
// The agent function window.__sivoNotesCommand runs the same actions on the signed-in account's
// notes (without a sign-in, only the state, the filter and the export answer):
//   getState; refresh; addNote {title, text, color}; editNote {id, title, text, color};
//   removeNote {id}; filter {words}; ask {question}; export {download}.
import { getToken } from './api.js';
import { askNotes, deleteNote, loadNotes, saveNote } from './brain-wiki.js';
import { t } from './i18n.js';
import { markdownToSafeHtml } from './markdown.js';
import { composeUrl } from './messaging.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';
import { installAgent, refuse, saveJson, text as textOf } from './studio-agent.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);

let notes = [];
let editing = null;

const status = () => $('notes-status');

function noteMatches(note, words) {
  const haystack = `${note.title ?? ''} ${note.text ?? ''}`.toLowerCase();
  return words.every((w) => haystack.includes(w));
}

function formatWhen(stamp) {
  const when = new Date(stamp);
  if (Number.isNaN(when.getTime())) return '';
  return when.toLocaleString(document.documentElement.lang || undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

const SHARE_APPS = [['whatsapp', 'WhatsApp'], ['sms', 'SMS'], ['telegram', 'Telegram']];

// Links that open a messaging app's compose view with the note filled in; sending stays there.
function shareMenu(note) {
  const text = [note.title, note.text].filter(Boolean).join('\n');
  return el('details', { class: 'note-share', testid: 'note-share' },
    el('summary', { i18n: 'notes.share' }),
    el('div', { class: 'sivo-actions' }, SHARE_APPS.map(([app, name]) =>
      el('a', { href: composeUrl(app, { text }), target: '_blank', rel: 'noopener noreferrer', testid: `note-share-${app}` }, name))));
}

function noteItem(note) {
  const body = el('div', { class: 'sivo-rich', testid: 'note-body' });
  body.innerHTML = markdownToSafeHtml(note.text ?? '');
  const actions = el('div', { class: 'sivo-actions' },
    el('button', { type: 'button', class: 'sivo-quiet', testid: 'note-edit', i18n: 'common.edit', onclick: () => beginEdit(note) }),
    el('button', { type: 'button', class: 'sivo-danger', testid: 'note-delete', i18n: 'common.delete', onclick: () => askDelete() }),
    shareMenu(note));
  const item = el('li', { class: 'note-item', testid: 'note-item', 'data-id': note.id },
    note.title ? el('h3', { testid: 'note-heading' }, note.title) : null,
    body,
    el('div', { class: 'note-meta' },
      el('span', { class: 'sivo-muted', testid: 'note-updated' }, formatWhen(note.updated ?? note.created)),
      actions));
  function askDelete() {
    actions.replaceChildren(
      el('span', { i18n: 'notes.confirm_delete' }),
      el('button', { type: 'button', class: 'sivo-danger', testid: 'note-delete-confirm', i18n: 'common.delete', onclick: () => remove(note.id) }),
      el('button', { type: 'button', class: 'sivo-quiet', testid: 'note-delete-keep', i18n: 'common.cancel', onclick: () => render() }));
    actions.querySelector('[data-testid="note-delete-keep"]').focus();
  }
  return item;
}

function render() {
  $('note-list').replaceChildren(...shownNotes().map(noteItem));
  $('notes-empty').hidden = notes.length > 0;
  $('notes-count').textContent = t('notes.count', { count: notes.length });
}

async function refresh() {
  try {
    const answer = await loadNotes();
    notes = Array.isArray(answer?.notes) ? answer.notes : [];
    // Newest change first.
    notes.sort((a, b) => String(b.updated ?? '').localeCompare(String(a.updated ?? '')));
    render();
    markUsable();
  } catch (error) {
    announce(status(), error.message, 'error');
  }
}

function beginEdit(note) {
  editing = note;
  const form = $('note-form');
  form.dataset.editing = note.id;
  $('note-title').value = note.title ?? '';
  $('note-text').value = note.text ?? '';
  $('note-cancel').hidden = false;
  form.querySelector('h2').dataset.i18n = 'notes.editing';
  form.querySelector('h2').textContent = t('notes.editing');
  $('note-text').focus();
}

function endEdit() {
  editing = null;
  const form = $('note-form');
  delete form.dataset.editing;
  form.reset();
  $('note-cancel').hidden = true;
  form.querySelector('h2').dataset.i18n = 'notes.new';
  form.querySelector('h2').textContent = t('notes.new');
}

async function save(event) {
  event.preventDefault();
  const text = $('note-text').value.trim();
  if (!text) {
    announce(status(), t('notes.need_text'), 'error');
    $('note-text').focus();
    return;
  }
  const note = { title: $('note-title').value.trim(), text };
  if (editing) note.id = editing.id;
  $('note-save').disabled = true;
  try {
    const answer = await saveNote(note);
    if (answer?.ok === false) throw new Error(t('notes.not_saved'));
    endEdit();
    announce(status(), t('notes.saved'), 'ok');
    await refresh();
  } catch (error) {
    announce(status(), error.message || t('notes.not_saved'), 'error');
  } finally {
    $('note-save').disabled = false;
  }
}

async function remove(id) {
  try {
    await deleteNote(id);
    if (editing?.id === id) endEdit();
    announce(status(), t('notes.deleted'), 'ok');
    await refresh();
  } catch (error) {
    announce(status(), error.message, 'error');
  }
}

async function ask(event) {
  event.preventDefault();
  const question = $('notes-question').value.trim();
  const answerBox = $('notes-answer');
  if (!question) {
    answerBox.textContent = t('notes.need_question');
    return;
  }
  answerBox.textContent = t('common.working');
  $('notes-ask').disabled = true;
  try {
    const answer = await askNotes(question);
    answerBox.innerHTML = markdownToSafeHtml(answer?.answer ?? '');
  } catch (error) {
    answerBox.textContent = error.message;
  } finally {
    $('notes-ask').disabled = false;
  }
}

const SIGN_IN_FIRST = 'notes need you to sign in';

function shownNotes() {
  const words = $('notes-filter').value.toLowerCase().split(/\s+/).filter(Boolean);
  return notes.filter((n) => noteMatches(n, words));
}

const card = (n) => ({ id: n.id, title: n.title ?? '', text: n.text ?? '', color: n.color ?? null, updated: n.updated ?? null });

function notesState(extra = {}) {
  return { ok: true, signedIn: getToken() !== '', count: notes.length, filter: $('notes-filter').value,
    notes: shownNotes().map(card), ...extra };
}

// The stored list as the server answered it after a change, newest change first.
function takeList(answer) {
  if (answer?.ok === false || !Array.isArray(answer?.notes)) throw new Error(t('notes.not_saved'));
  notes = answer.notes;
  notes.sort((a, b) => String(b.updated ?? '').localeCompare(String(a.updated ?? '')));
  render();
}

async function runNotes(c, action) {
  if (action === 'getState') return notesState();
  if (action === 'filter') {
    $('notes-filter').value = Array.isArray(c.words) ? c.words.filter((w) => typeof w === 'string').join(' ')
      : textOf(c.words);
    render();
    return notesState();
  }
  if (action === 'export') {
    return saveJson('visual-notes.json',
      { type: 'sivo_visual_notes', schema: 'sivo.notes/v1', notes: notes.map(card) }, c.download);
  }
  if (!['refresh', 'addNote', 'editNote', 'removeNote', 'ask'].includes(action)) return refuse(`unknown action "${action}"`);
  if (!getToken()) return refuse(SIGN_IN_FIRST);
  switch (action) {
    case 'refresh':
      takeList(await loadNotes());
      return notesState();
    case 'addNote': {
      const body = textOf(c.text);
      if (!body) return refuse('text is required');
      const before = new Set(notes.map((n) => n.id));
      const note = { title: textOf(c.title), text: body };
      if (textOf(c.color)) note.color = textOf(c.color);
      takeList(await saveNote(note));
      return notesState({ added: notes.find((n) => !before.has(n.id))?.id ?? null });
    }
    case 'editNote': {
      const stored = notes.find((n) => n.id === textOf(c.id));
      if (!stored) return refuse(`no note with id "${textOf(c.id)}"`);
      // The server replaces the whole record: what the command leaves out keeps its value.
      const note = { ...stored };
      if (typeof c.title === 'string') note.title = c.title.trim();
      if (typeof c.text === 'string') note.text = c.text.trim();
      if (typeof c.color === 'string') note.color = c.color.trim();
      if (!note.text) return refuse('text is required');
      takeList(await saveNote(note));
      return notesState({ edited: note.id });
    }
    case 'removeNote': {
      const id = textOf(c.id);
      if (!notes.some((n) => n.id === id)) return refuse(`no note with id "${id}"`);
      takeList(await deleteNote(id));
      if (editing?.id === id) endEdit();
      return notesState({ removed: id });
    }
    default: {
      const question = textOf(c.question);
      if (!question) return refuse('question is required');
      const answer = await askNotes(question);
      $('notes-answer').innerHTML = markdownToSafeHtml(answer?.answer ?? '');
      return { ok: answer?.ok !== false, answer: answer?.answer ?? '' };
    }
  }
}

installAgent('__sivoNotesCommand', 'sivo-notes-ready', runNotes);

let wired = false;
startPage({
  header: $('page-header'),
  main: $('notes-page'),
  gate: $('sign-in'),
  onSignedIn: () => {
    if (!wired) {
      wired = true;
      $('note-form').addEventListener('submit', save);
      $('note-cancel').addEventListener('click', endEdit);
      $('notes-filter').addEventListener('input', render);
      $('notes-ask-form').addEventListener('submit', ask);
      window.addEventListener('sivo:language', render);
    }
    refresh();
  },
});
