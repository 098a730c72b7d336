function isValidState(value) {
  return Boolean(value) && typeof value === 'object' && Array.isArray(value.sessions) &&
    Boolean(value.settings) && typeof value.settings === 'object';
}

function clampMinutes(value, low, high, fallback) {
  const number = Number(value);
  if (value === undefined || value === null || value === '' || !Number.isFinite(number)) return fallback;
  return Math.min(high, Math.max(low, Math.round(number)));
}

async function handleApi(req, res, pathname) {
  if (pathname === '/api/sessions' && req.method === 'GET') {
    sendJson(res, 200, readState());
    return true;
  }
  if (pathname === '/api/sessions' && req.method === 'POST') {
    const body = await readJsonBody(req);
    const state = readState();
    const storedBreak = clampMinutes(state.settings.breakMinutes, 1, 60, 5);
    const focusMinutes = clampMinutes(body.focusMinutes, 1, 180, 25);
    const breakMinutes = clampMinutes(body.breakMinutes, 1, 60, storedBreak);
    const label = (typeof body.label === 'string' ? body.label.trim() : '') || 'Focus session';
    const session = { id: newId(), label, focusMinutes, completedAt: new Date().toISOString() };
    const next = {
      sessions: [session].concat(state.sessions).slice(0, 20),
      settings: { focusMinutes, breakMinutes },
    };
    writeState(next);
    sendJson(res, 201, next);
    return true;
  }
  return false;
}
