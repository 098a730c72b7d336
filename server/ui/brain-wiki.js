// The pages' way to the person's notes and knowledge base on the server: the notes list (add,
// change, remove, ask a question about them) and the knowledge base's figures and documents.
// Every call goes through api.js (address and token); answers come back as the server sent
// them, errors as ApiError.
import { get, post, put } from './api.js';

// The notes and reminders lists: {ok, notes: [{id, title, text, created, updated, ...}], reminders}.
export const loadNotes = () => get('/api/notes');

// Adds a note, or changes the stored one with the same id.
export const saveNote = (note) => post('/api/notes', { note });

// Removes a note: the server keeps whole lists, so the list is written back without it. Reading
// it first keeps notes another window added meanwhile.
export async function deleteNote(id) {
  const lists = await loadNotes();
  const notes = (lists?.notes ?? []).filter((n) => n.id !== id);
  return put('/api/notes', { notes });
}

// A question answered by the local model from the notes only: {ok, answer} (Markdown).
export const askNotes = (question) => post('/api/notes/ask', { question });

export const knowledgeStats = () => get('/kb/stats');
export const knowledgeDocuments = () => get('/kb/documents');
