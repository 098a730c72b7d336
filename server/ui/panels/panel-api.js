// The three calls the settings panels make (GET, POST with a JSON body, DELETE), on top of the
// page's `api` object (api.js), which knows the server's address and carries the sign-in token.
// Every outcome is a plain object: the parsed answer, or for a refused request the server's own
// JSON refusal (its `error` text kept), or {error: "..."} when the server cannot be reached, so a
// panel shows it in its status line instead of throwing.
export function panelApi(api) {
  async function call(method, path, body) {
    try {
      const answer = await api.request(path, body === undefined ? { method } : { method, body });
      return answer ?? {};
    } catch (err) {
      const refusal = err?.body;
      if (refusal && typeof refusal === 'object' && !Array.isArray(refusal)) {
        return { ...refusal, error: refusal.error || refusal.detail || err.message };
      }
      return { error: err?.message || String(err) };
    }
  }
  return {
    get: (path) => call('GET', path),
    post: (path, body = {}) => call('POST', path, body),
    del: (path) => call('DELETE', path),
  };
}
