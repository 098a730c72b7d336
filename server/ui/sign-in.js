// Signing in from the page: with a name and password, or with this device's local key, which the
// node's sign-in link carries. The page takes the key from its own address ("/?key=…" or
// "/#key=…", and a pasted sign-in link or bare key in the form), removes it from the address bar
// at once, and trades it for an access token; the key itself is never stored.
import { ApiError, get, post, setSignedIn, staysSignedIn } from './api.js';

const LOCAL_KEY_HEADER = 'x-sivo-local-key';

// The local key in a pasted text: a whole sign-in link ("…/auth/auto?key=…"), an address with
// "#key=…", or the bare key. Empty when there is none.
export function keyFromText(text) {
  const value = String(text ?? '').trim();
  if (!value) return '';
  const match = /[?#&]key=([^&#\s]+)/.exec(value);
  if (match) {
    try {
      return decodeURIComponent(match[1]);
    } catch {
      return '';
    }
  }
  return /^[A-Za-z0-9_-]{16,}$/.test(value) ? value : '';
}

// The key in the page's own address, taken out of the address bar (and so out of the history).
export function takeKeyFromAddress() {
  const url = new URL(location.href);
  let key = url.searchParams.get('key') ?? '';
  if (key) url.searchParams.delete('key');
  const hash = new URLSearchParams(url.hash.replace(/^#/, ''));
  if (!key && hash.get('key')) {
    key = hash.get('key');
    hash.delete('key');
    const rest = hash.toString();
    url.hash = rest ? `#${rest}` : '';
  }
  if (key) history.replaceState(history.state, '', url.pathname + url.search + url.hash);
  return key;
}

// Asks the server for an access token for the key; nothing is kept until `signInWithKey` takes
// the answer, so a page can send the request early and keep the token only once it may.
export const exchangeKey = (key) => get('/auth/auto', { auth: false, headers: { [LOCAL_KEY_HEADER]: key } });

export async function signInWithKey(key, stay, exchanged = exchangeKey(key)) {
  const answer = await exchanged;
  if (!answer?.access_token) throw new ApiError(500, 'The server gave no access token.', answer);
  setSignedIn(answer.access_token, answer.username ?? '', stay);
  return answer;
}

export async function signInWithPassword(username, password, stay) {
  const answer = await post('/auth/login', { username, password }, { auth: false });
  const token = answer?.access_token ?? answer?.token;
  if (!token) throw new ApiError(500, 'The server gave no access token.', answer);
  setSignedIn(token, answer.username ?? username, stay);
  return answer;
}

// Wires the sign-in card: the password form and the key field. `onSignedIn` runs after either.
export function bindSignInForm({ form, username, password, stay, keyField, keyButton, errorBox, onSignedIn }) {
  // Remembered unless the person said otherwise.
  stay.checked = staysSignedIn() || localStorage.getItem('sivo_stay_signed_in') === null;

  const showError = (message) => {
    errorBox.textContent = message;
    errorBox.hidden = !message;
  };
  const busy = (on) => {
    for (const control of form.querySelectorAll('button, input')) control.disabled = on;
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    showError('');
    if (!username.value.trim()) {
      showError('Enter your user name.');
      username.focus();
      return;
    }
    busy(true);
    try {
      await signInWithPassword(username.value.trim(), password.value, stay.checked);
      password.value = '';
      onSignedIn();
    } catch (error) {
      showError(error.message || 'Sign-in failed.');
    } finally {
      busy(false);
    }
  });

  keyButton.addEventListener('click', async () => {
    showError('');
    const key = keyFromText(keyField.value);
    if (!key) {
      showError('Paste the sign-in link the node printed, or its key.');
      keyField.focus();
      return;
    }
    busy(true);
    try {
      await signInWithKey(key, stay.checked);
      keyField.value = '';
      onSignedIn();
    } catch (error) {
      showError(error.message || 'Sign-in failed.');
    } finally {
      busy(false);
    }
  });

  return { showError };
}
