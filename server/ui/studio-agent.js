// What every studio page shares for its agent function: refusals, argument readers, the status
// line, the command queue that runs one command at a time and fires the page's ready event,
// and the saving of a JSON document.
export const refuse = (error) => ({ ok: false, error });
export const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
export const text = (v) => (typeof v === 'string' ? v.trim() : '');

// The status line (an element with data-kind info | ok | error).
export function say(status, message, kind) {
  status.textContent = message;
  status.dataset.kind = kind;
}

// Installs window[globalName] running `run(command, action)` one command at a time (a thrown
// error becomes a refusal), fires the ready event once it answers, and answers the function.
export function installAgent(globalName, readyEvent, run) {
  let queue = Promise.resolve();
  const command = (c) => {
    const next = queue.then(async () => {
      if (!c || typeof c !== 'object' || Array.isArray(c)) return refuse('a command is an object');
      try {
        return await run(c, text(c.action));
      } catch (e) {
        return refuse(String(e && e.message ? e.message : e));
      }
    });
    queue = next.catch(() => {});
    return next;
  };
  window[globalName] = command;
  window.dispatchEvent(new Event(readyEvent));
  window.postMessage({ type: readyEvent }, location.origin);
  return command;
}

// A control's action through the agent function, its outcome on the status line.
export async function act(command, status, c) {
  const result = await command(c);
  if (result?.ok === false) say(status, result.error, 'error');
  else say(status, 'Done.', 'ok');
  return result;
}

// A JSON document the page saves: its text when `download` is false (what the headless drive
// reads), else offered to the browser as a downloaded file.
export function saveJson(filename, doc, download) {
  const text = JSON.stringify(doc, null, 2);
  if (download === false) return { ok: true, filename, text };
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
  return { ok: true, filename, bytes: text.length };
}
