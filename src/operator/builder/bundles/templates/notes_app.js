'use strict';
// The notes page: loads the list from the server, saves and deletes notes, and says what it did.
const form = document.getElementById('noteForm');
const input = document.getElementById('noteInput');
const statusText = document.getElementById('statusText');
const list = document.getElementById('notesList');
const count = document.getElementById('noteCount');
const refreshBtn = document.getElementById('refreshBtn');

function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function setStatus(text, kind) {
  statusText.textContent = text;
  statusText.style.color = kind === 'error' ? '#ff9a9a' : kind === 'ok' ? '#54f0bb' : '';
}

function savedWhen(iso) {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? 'just now' : date.toLocaleString();
}

function render(notes) {
  count.textContent = notes.length + (notes.length === 1 ? ' note' : ' notes');
  if (!notes.length) {
    list.innerHTML = '<p class="empty">No notes yet. Add one above to start the list.</p>';
    return;
  }
  list.innerHTML = notes.map((note) => (
    '<article class="note-card">' +
      '<p>' + escapeHtml(note.text) + '</p>' +
      '<div class="note-meta"><span>Saved ' + escapeHtml(savedWhen(note.createdAt)) + '</span>' +
      '<button type="button" class="ghost" data-id="' + escapeHtml(note.id) + '">Delete</button></div>' +
    '</article>'
  )).join('');
}

async function request(url, options) {
  const response = await fetch(url, options);
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || 'Request failed');
  return body;
}

async function loadNotes() {
  setStatus('Loading notes...');
  try {
    const body = await request('/api/notes');
    render(body.notes || []);
    setStatus('Ready.');
  } catch (err) {
    setStatus(err.message, 'error');
  }
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const text = input.value.trim();
  if (!text) {
    setStatus('Write something first.', 'error');
    return;
  }
  setStatus('Saving note...');
  try {
    const body = await request('/api/notes', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ text }),
    });
    input.value = '';
    render(body.notes || []);
    setStatus('Note saved.', 'ok');
  } catch (err) {
    setStatus(err.message, 'error');
  }
});

list.addEventListener('click', async (event) => {
  const button = event.target.closest('button[data-id]');
  if (!button) return;
  setStatus('Deleting note...');
  try {
    const body = await request('/api/notes/' + encodeURIComponent(button.dataset.id), { method: 'DELETE' });
    render(body.notes || []);
    setStatus('Note deleted.', 'ok');
  } catch (err) {
    setStatus(err.message, 'error');
  }
});

refreshBtn.addEventListener('click', loadNotes);
loadNotes();
