function isValidState(value) {
  return Array.isArray(value);
}

// Submissions are taken in and stored; the server never lists them back to a visitor.
async function handleApi(req, res, pathname) {
  if (pathname !== '/api/contact') return false;
  if (req.method !== 'POST') {
    sendText(res, 405, 'Method not allowed', { Allow: 'POST' });
    return true;
  }
  const body = await readJsonBody(req);
  const field = (key) => (typeof body[key] === 'string' ? body[key].trim() : '');
  const name = field('name');
  const email = field('email');
  const message = field('message');
  if (!name || !email || !message) {
    sendJson(res, 400, { error: 'name, email, and message are required' });
    return true;
  }
  const submission = { id: newId(), name, email, message, createdAt: new Date().toISOString() };
  writeState([submission].concat(readState()));
  sendJson(res, 201, { ok: true, submission });
  return true;
}
