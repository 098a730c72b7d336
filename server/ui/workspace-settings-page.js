// The workspace settings page: theme and accent colour (kept by app-windowing.js), staying
// signed in on this browser, and the app lock of security.js (set or change the PIN, the idle
// time, lock now, turn it off with the PIN, add or remove a security key as a second way in).
// These are settings of this browser, so the agent function window.__sivoWorkspaceSettingsCommand
// answers with or without a sign-in:
//   getState; setTheme {theme: system | light | dark}; setAccent {color: "#rrggbb"}; resetAccent;
//   setStaySignedIn {on}; export {download}.
// The app lock is shown in the state but changed only by the person at the page's own controls: a
// PIN set by a driven page would lock its owner out.
import { currentUser, getToken, setSignedIn, staysSignedIn } from './api.js';
import { t } from './i18n.js';
import {
  IDLE_CHOICES, addPasskey, idleSeconds, lockAvailable, lockConfigured, lockNow, passkeyAvailable, passkeyConfigured,
  removePasskey, removePin, setIdleSeconds, setPin,
} from './security.js';
import { announce, createSwitch, markUsable, startPage } from './sivo-foundations.js';
import { installAgent, refuse, saveJson, text } from './studio-agent.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const DEFAULT_ACCENT = '#10a37f';

function showLock() {
  const on = lockConfigured();
  const state = $('lock-state');
  state.dataset.on = on ? 'true' : 'false';
  state.dataset.i18n = on ? 'lock.on' : 'lock.off';
  state.textContent = t(state.dataset.i18n);
  $('lock-save').dataset.i18n = on ? 'lock.change' : 'lock.save';
  $('lock-save').textContent = t($('lock-save').dataset.i18n);
  $('lock-now').hidden = !on;
  $('lock-remove-form').hidden = !on;
  if (on) $('lock-idle').value = String(idleSeconds());
  showPasskey(on);
  if (!lockAvailable()) {
    announce($('lock-status'), t('lock.unavailable'), 'error');
    $('lock-save').disabled = true;
  }
}

const wrongPinText = (result) => (result.waitMs ? t('lock.wait', { seconds: Math.ceil(result.waitMs / 1000) }) : t('lock.wrong'));

function showPasskey(lockOn) {
  $('passkey-form').hidden = !lockOn;
  const available = passkeyAvailable();
  const added = passkeyConfigured();
  const state = $('passkey-state');
  state.dataset.on = added ? 'true' : 'false';
  state.dataset.available = available ? 'true' : 'false';
  state.textContent = t(!available ? 'lock.passkey_unavailable' : added ? 'lock.passkey_on' : 'lock.passkey_off');
  $('passkey-pin-box').hidden = !available || added;
  $('passkey-add').hidden = !available || added;
  $('passkey-remove').hidden = !added;
}

async function savePasskey(event) {
  event.preventDefault();
  const button = $('passkey-add');
  button.disabled = true;
  try {
    const result = await addPasskey($('passkey-pin').value);
    if (result.ok) announce($('lock-status'), t('lock.passkey_added'), 'ok');
    else announce($('lock-status'), wrongPinText(result), 'error');
  } catch (error) {
    // A refused or cancelled prompt says so in the browser's words; the page says it in ours.
    announce($('lock-status'), error?.name === 'NotAllowedError' ? t('lock.passkey_failed') : error.message, 'error');
  } finally {
    $('passkey-pin').value = '';
    button.disabled = false;
    showLock();
  }
}

async function saveLock(event) {
  event.preventDefault();
  const pin = $('lock-new-pin').value;
  const idle = Number($('lock-idle').value);
  if (!pin && lockConfigured()) {
    // Only the idle time changed.
    setIdleSeconds(idle);
    announce($('lock-status'), t('lock.saved'), 'ok');
    return;
  }
  if (pin !== $('lock-confirm-pin').value) {
    announce($('lock-status'), t('lock.mismatch'), 'error');
    return;
  }
  $('lock-save').disabled = true;
  try {
    // A new PIN makes a new key, which the security key never sealed: it has to be added again.
    const hadPasskey = passkeyConfigured();
    await setPin(pin, idle);
    $('lock-form').reset();
    $('lock-idle').value = String(idle);
    announce($('lock-status'), hadPasskey ? t('lock.passkey_again') : t('lock.saved'), 'ok');
  } catch (error) {
    announce($('lock-status'), error.message, 'error');
  } finally {
    $('lock-save').disabled = false;
    showLock();
  }
}

async function removeLock(event) {
  event.preventDefault();
  const result = await removePin($('lock-remove-pin').value);
  $('lock-remove-pin').value = '';
  if (result.ok) announce($('lock-status'), t('lock.removed'), 'ok');
  else announce($('lock-status'), wrongPinText(result), 'error');
  showLock();
}

const THEMES = ['system', 'light', 'dark'];
const savedTheme = () => {
  const theme = localStorage.getItem('sivo_theme');
  return THEMES.includes(theme) ? theme : 'system';
};
const savedAccent = () => {
  const accent = localStorage.getItem('sivo_accent');
  return /^#[0-9a-f]{6}$/i.test(accent ?? '') ? accent.toLowerCase() : DEFAULT_ACCENT;
};

function settingsState() {
  return {
    ok: true,
    theme: savedTheme(),
    effectiveTheme: window.sivoAppearance?.theme?.() ?? savedTheme(),
    accent: savedAccent(),
    staySignedIn: staysSignedIn(),
    signedIn: getToken() !== '',
    lock: { on: lockConfigured(), idleSeconds: lockConfigured() ? idleSeconds() : null, passkey: passkeyConfigured() },
  };
}

// The controls, when the page shows them, follow a change the agent function made.
function showSettings() {
  const theme = $('theme-choice');
  if (theme) theme.value = savedTheme();
  const accent = $('accent-colour');
  if (accent) accent.value = savedAccent();
  const stay = document.querySelector('[data-testid="stay-switch"]');
  if (stay) stay.setAttribute('aria-checked', staysSignedIn() ? 'true' : 'false');
}

function setStay(on) {
  const token = getToken();
  if (token && !lockConfigured()) setSignedIn(token, currentUser(), on);
  else localStorage.setItem('sivo_stay_signed_in', on ? 'true' : 'false');
}

function runSettings(c, action) {
  switch (action) {
    case 'getState': return settingsState();
    case 'setTheme': {
      const theme = text(c.theme).toLowerCase();
      if (!THEMES.includes(theme)) return refuse('theme must be system, light or dark');
      window.sivoAppearance?.setTheme(theme);
      break;
    }
    case 'setAccent': {
      const color = text(c.color ?? c.colour).toLowerCase();
      if (!/^#[0-9a-f]{6}$/.test(color)) return refuse('color must be written #rrggbb');
      window.sivoAppearance?.setAccent(color);
      break;
    }
    case 'resetAccent':
      window.sivoAppearance?.setAccent(null);
      break;
    case 'setStaySignedIn':
      if (typeof c.on !== 'boolean') return refuse('on must be true or false');
      setStay(c.on);
      break;
    case 'export': {
      const { ok, ...settings } = settingsState();
      return saveJson('workspace-settings.json',
        { type: 'sivo_workspace_settings', schema: 'sivo.workspace-settings/v1', ...settings }, c.download);
    }
    default: return refuse(`unknown action "${action}"`);
  }
  showSettings();
  return settingsState();
}

installAgent('__sivoWorkspaceSettingsCommand', 'sivo-workspace-settings-ready', runSettings);

let wired = false;
startPage({
  header: $('page-header'),
  main: $('settings'),
  gate: $('sign-in'),
  onSignedIn: () => {
    if (wired) return;
    wired = true;
    const theme = $('theme-choice');
    theme.value = localStorage.getItem('sivo_theme') ?? 'system';
    theme.addEventListener('change', () => window.sivoAppearance?.setTheme(theme.value));
    const accent = $('accent-colour');
    const savedAccent = localStorage.getItem('sivo_accent');
    if (/^#[0-9a-f]{6}$/i.test(savedAccent ?? '')) accent.value = savedAccent;
    accent.addEventListener('input', () => window.sivoAppearance?.setAccent(accent.value));
    $('accent-reset').addEventListener('click', () => {
      accent.value = DEFAULT_ACCENT;
      window.sivoAppearance?.setAccent(null);
    });
    $('stay-box').replaceChildren(createSwitch({
      labelKey: 'signin.stay',
      checked: staysSignedIn(),
      testid: 'stay-switch',
      onChange: setStay,
    }));
    $('lock-idle').value = String(IDLE_CHOICES[1]);
    $('lock-form').addEventListener('submit', saveLock);
    $('lock-remove-form').addEventListener('submit', removeLock);
    $('lock-now').addEventListener('click', lockNow);
    $('passkey-form').addEventListener('submit', savePasskey);
    $('passkey-remove').addEventListener('click', () => {
      removePasskey();
      announce($('lock-status'), t('lock.passkey_removed'), 'ok');
      showLock();
    });
    window.addEventListener('sivo:language', showLock);
    showLock();
    markUsable();
  },
});
