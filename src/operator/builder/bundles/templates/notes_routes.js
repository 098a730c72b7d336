function isValidState(value) {
  return Array.isArray(value);
}

async function handleApi(req, res, pathname) {
  if (pathname === '/api/notes' && req.method === 'GET') {
    sendJson(res, 200, { notes: readState() });
    return true;
  }
  if (pathname === '/api/notes' && req.method === 'POST') {
    const body = await readJsonBody(req);
    const text = typeof body.text === 'string' ? body.text.trim() : '';
    if (!text) {
      sendJson(res, 400, { error: 'text is required' });
      return true;
    }
    const note = { id: newId(), text, createdAt: new Date().toISOString() };
    const notes = [note].concat(readState());
    writeState(notes);
    sendJson(res, 201, { note, notes });
    return true;
  }
  if (pathname.startsWith('/api/notes/') && req.method === 'DELETE') {
    const id = decodeURIComponent(pathname.slice('/api/notes/'.length));
    const notes = readState().filter((note) => note && note.id !== id);
    writeState(notes);
    sendJson(res, 200, { ok: true, notes });
    return true;
  }
  return false;
}
