// The main page's wiring: the signed-in and signed-out states, the open conversation (kept across
// reloads), the chat socket's events routed to the reply they belong to, sending and stopping,
// and the drawer, theme and settings controls.
import { api, findServer, get, getToken, signOut, staysSignedIn } from './api.js';
import { takePendingNewChat } from './deep-link.js';
import { ChatSocket } from './socket-client.js';
import { handleAppControlEvent } from './app-control-window.js';
import { currentDevices, declaredAbilities, refreshDevices, replyFinished, takeDeviceAction } from './device-actions.js';
import { ChatView } from './message-list.js';
import { ComposerAttachments } from './composer-attachments.js';
import { ConversationList, titleFromMessage } from './conversations.js';
import { installMainActions } from './main-actions.js';
import { OFFLINE_NOTE, answerOffline } from './offline-assistant.js';
import { VoiceActivation } from './voice-activation.js';
import { mirrorMemory, mirrorNotes } from './local-sivo-system.js';
import { KnowledgeBase } from './local-knowledge.js';
import { startSelfImprove } from './self-improve.js';
import { SettingsDialog } from './panel-dialog.js';
import { ensureUnlocked } from './security.js';
import { bindSignInForm, signInWithKey, takeKeyFromAddress } from './sign-in.js';

const ACTIVE_CID_KEY = 'activeCid';
const HISTORY_LIMIT = 500;
const COMPOSER_MAX_PX = 220;
const TOAST_MS = 4000;
const STOP_ECHO_MS = 3000;

const byId = (testid) => document.querySelector(`[data-testid="${testid}"]`);

const ui = {
  boot: byId('boot'),
  app: byId('app'),
  signIn: byId('sign-in'),
  sidebarToggle: byId('sidebar-toggle'),
  sidebarClose: byId('sidebar-close'),
  backdrop: byId('sidebar-backdrop'),
  newChat: byId('new-chat'),
  title: byId('chat-title'),
  connection: byId('connection-status'),
  reconnect: byId('reconnect-now'),
  themeToggle: byId('theme-toggle'),
  scroller: byId('message-scroller'),
  welcome: byId('welcome'),
  messages: byId('message-list'),
  form: byId('composer-form'),
  composer: byId('composer'),
  attach: byId('attach'),
  attachInput: byId('attach-input'),
  attachments: byId('attachments'),
  send: byId('send'),
  stop: byId('stop'),
  toast: byId('toast'),
  accountName: byId('account-name'),
  accountInitial: byId('account-initial'),
  signOut: byId('sign-out'),
  settingsButton: byId('settings-button'),
  confirm: byId('confirm-dialog'),
};

// What the page knows about the chat right now.
const state = {
  cid: 0, // the open conversation; 0 for a new chat not yet sent
  turn: null, // this window's running reply
  turnCid: 0, // the conversation of that reply
  turnText: '', // the message that reply answers
  mirrorTurn: null, // a reply streaming in another window of the open conversation
  reloadOnConnect: false, // a reply was cut off by a lost connection
  lastStopAt: 0, // when the person last stopped a reply (ms since the epoch)
  sending: false, // a message is on its way out (its new conversation may still be being made)
  signedIn: false,
};

const chat = new ChatView(ui.messages, ui.scroller);
const attachments = new ComposerAttachments({
  button: ui.attach,
  input: ui.attachInput,
  tray: ui.attachments,
  dropZone: ui.composer.parentElement,
  onError: (message) => toast(message),
});

// --- small helpers -----------------------------------------------------------------------------

let toastTimer = null;
function toast(message) {
  if (!message) return;
  ui.toast.textContent = message;
  ui.toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (ui.toast.hidden = true), TOAST_MS);
}

function confirmDialog(text) {
  return new Promise((resolve) => {
    ui.confirm.querySelector('.confirm-text').textContent = text;
    ui.confirm.returnValue = '';
    ui.confirm.addEventListener('close', () => resolve(ui.confirm.returnValue === 'ok'), { once: true });
    ui.confirm.showModal();
    ui.confirm.querySelector('[data-testid="confirm-cancel"]').focus();
  });
}

function messageId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function saveActiveCid(cid) {
  try {
    if (cid > 0) localStorage.setItem(ACTIVE_CID_KEY, String(cid));
    else localStorage.removeItem(ACTIVE_CID_KEY);
  } catch {
    /* storage unavailable */
  }
}

function savedActiveCid() {
  try {
    const cid = Number.parseInt(localStorage.getItem(ACTIVE_CID_KEY) ?? '', 10);
    return Number.isInteger(cid) && cid > 0 ? cid : 0;
  } catch {
    return 0;
  }
}

function updateWelcome() {
  ui.welcome.hidden = !chat.isEmpty;
}

function setBusy(busy) {
  ui.send.hidden = busy;
  ui.stop.hidden = !busy;
  ui.app.classList.toggle('busy', busy);
}

function setDrawer(open) {
  ui.app.classList.toggle('drawer-open', open);
}

function showTitle() {
  ui.title.textContent = state.cid > 0 ? conversations.titleOf(state.cid) || 'Conversation' : 'New chat';
}

// --- conversations -----------------------------------------------------------------------------

const conversations = new ConversationList({
  listElement: byId('conversation-list'),
  searchInput: byId('conversation-search'),
  moreButton: byId('conversation-more'),
  onSelect: (id) => openConversation(id),
  onDeleted: (id) => {
    if (id === state.cid) startNewChat();
  },
  onRenamed: (id) => {
    if (id === state.cid) showTitle();
  },
  confirm: confirmDialog,
  onError: toast,
  onMove: (item) => mainActions.openMove(item),
});
const mainActions = installMainActions({ toast, conversationId: () => state.cid });
// What goes wrong in this page is counted, for the health panel's list of causes and fixes.
startSelfImprove();

// "Hey Sivo": the wake-word listener, switched on and off with its button; a command it hears
// becomes the next message, as the server's voice route says.
const VOICE_TEXTS = {
  listening: 'Listening for “Hey Sivo”',
  awake: 'Listening: say what you need',
  unsupported: 'This browser cannot listen for “Hey Sivo”',
  error: 'Listening stopped after an error',
};
const voiceButton = byId('voice-toggle');
const voice = new VoiceActivation({
  api,
  onState: (s) => {
    voiceButton.dataset.state = s;
    if (s === 'unsupported' || s === 'error') {
      voiceButton.setAttribute('aria-pressed', 'false');
      toast(VOICE_TEXTS[s]);
    }
  },
  onCommand: ({ answer }) => {
    if (answer?.mode !== 'chat' || !answer.transcript) {
      if (answer?.error) toast(answer.error);
      return;
    }
    ui.composer.value = answer.transcript;
    sendMessage();
  },
});
voiceButton.addEventListener('click', () => {
  const on = voiceButton.getAttribute('aria-pressed') !== 'true';
  voiceButton.setAttribute('aria-pressed', String(on));
  if (on) voice.start();
  else {
    voice.stop();
    voiceButton.dataset.state = 'off';
  }
});

async function openConversation(id) {
  setDrawer(false);
  if (!Number.isInteger(id) || id <= 0) return startNewChat();
  state.cid = id;
  state.mirrorTurn = null;
  saveActiveCid(id);
  conversations.setActive(id);
  showTitle();
  socket.view(id);
  chat.clear();
  updateWelcome();
  try {
    const messages = await get(`/api/conversations/${id}/messages?limit=${HISTORY_LIMIT}`);
    if (state.cid !== id) return; // another conversation was opened meanwhile
    chat.showHistory(Array.isArray(messages) ? messages : []);
    // This window's reply to this conversation is still running: keep showing it.
    if (state.turn && state.turnCid === id) ui.messages.append(state.turn.root);
  } catch (error) {
    if (state.cid !== id) return;
    if (error.status === 404) {
      toast('That conversation no longer exists.');
      return startNewChat();
    }
    toast(error.message);
  }
  updateWelcome();
}

function startNewChat() {
  setDrawer(false);
  state.cid = 0;
  state.mirrorTurn = null;
  saveActiveCid(0);
  conversations.setActive(0);
  showTitle();
  socket.view(0);
  chat.clear();
  updateWelcome();
  ui.composer.focus();
}

// --- the socket and its events -----------------------------------------------------------------

const socket = new ChatSocket({
  onEvent: handleEvent,
  onState: showConnection,
  // The upgrade keeps failing: when the sign-in is no longer valid, the request below signs out.
  onRefused: () => get('/auth/me').catch(() => {}),
});

function showConnection({ state: connection, retryInMs }) {
  ui.connection.dataset.state = connection;
  const label = ui.connection.querySelector('.connection-label');
  label.textContent =
    connection === 'connected'
      ? 'Connected'
      : connection === 'connecting'
        ? 'Connecting…'
        : connection === 'reconnecting'
          ? `Reconnecting in ${Math.ceil(retryInMs / 1000)} s`
          : 'Offline';
  ui.reconnect.hidden = connection !== 'reconnecting';

  if (connection === 'reconnecting' && state.turn) {
    // The reply's events are lost with the connection; the server still saves it, so the
    // conversation is read again once the socket is back.
    state.turn.error({
      headline: 'Connection lost.',
      content: 'The reply was interrupted here; the conversation reloads when the connection is back.',
    });
    state.reloadOnConnect = state.turnCid === state.cid;
    endTurn();
  }
  if (connection === 'connected' && state.reloadOnConnect) {
    state.reloadOnConnect = false;
    if (state.cid > 0) openConversation(state.cid);
  }
}

// The reply an event belongs to: this window's own, or (for a mirrored event) the one streaming
// in another window, begun when its first event arrives.
function turnFor(event) {
  if (!event._mirror) return state.turn;
  if (!state.mirrorTurn) {
    state.mirrorTurn = chat.startAssistant({ mirror: true });
    updateWelcome();
  }
  return state.mirrorTurn;
}

function handleEvent(event) {
  // The operator's changes to the app itself: claimed, applied and reported by their own module.
  if (handleAppControlEvent(event)) return;
  const type = typeof event.type === 'string' ? event.type : '';
  if (type === 'error' && event.code === 'grant_revoked') {
    signOut('revoked');
    return;
  }
  if (type === 'user_message_mirror') {
    if (typeof event.content === 'string' && event.content) {
      chat.addUser(event.content, { mirror: true });
      state.mirrorTurn = null;
      updateWelcome();
    }
    return;
  }
  if (type === 'error' && !event._mirror && !state.turn) {
    chat.addNotice(event);
    updateWelcome();
    return;
  }
  // An ability the person asked for: run here, or the word of another device that took it. A
  // mirrored turn's ability is the other window's to run.
  if (type === 'device_action') {
    if (!event._mirror && state.turn)
      takeDeviceAction(event, { turn: state.turn, cid: state.turnCid, text: state.turnText, toast });
    return;
  }
  if (type === 'model_install' || type === 'model_install_done') {
    const pack = typeof event.pack === 'string' ? event.pack : '';
    chat.installNote(pack, typeof event.content === 'string' ? event.content : '', type === 'model_install_done', event.installed === true);
    return;
  }
  // The operator's step labels and its own lines about what it is doing now pass by as notes.
  const note = type === 'op_thinking' ? event.label : type === 'op_narration' ? event.text : undefined;
  if (typeof note === 'string') {
    // A stop that crossed the reply's end reaches the server between turns, where it cancels the
    // operator instead; its label would only confuse.
    if (Date.now() - state.lastStopAt > STOP_ECHO_MS) toast(note);
    return;
  }

  const answerEvents = new Set([
    'token', 'replace', 'delta', 'thinking_start', 'thinking_delta', 'thinking_end', 'thinking_progress',
    'response_status', 'keepalive', 'info', 'usage', 'error', 'done', 'system_nudge',
  ]);
  if (!answerEvents.has(type)) return; // events for pages this one does not show
  // A mirrored turn's progress lines are noise; its words and its end are what matter.
  if (event._mirror && !state.mirrorTurn && !['token', 'replace', 'delta', 'done'].includes(type)) return;
  const turn = turnFor(event);
  if (!turn) return;

  switch (type) {
    case 'token':
    case 'delta':
      turn.appendText(typeof event.content === 'string' ? event.content : '');
      break;
    case 'replace':
      turn.replaceText(typeof event.text === 'string' ? event.text : '');
      break;
    case 'thinking_start':
      turn.thinkingStart();
      break;
    case 'thinking_delta':
      turn.thinkingDelta(typeof event.text === 'string' ? event.text : (event.content ?? ''));
      break;
    case 'thinking_progress':
      turn.thinkingProgress(event.message ?? '');
      break;
    case 'thinking_end':
      turn.thinkingEnd();
      break;
    case 'response_status': {
      const text = event.text ?? event.content ?? event.status ?? '';
      if (typeof text === 'string' && text && !turn.buffer) turn.setStatus(text);
      break;
    }
    case 'keepalive':
      if (!turn.buffer && Number.isFinite(event.elapsed_ms)) turn.setElapsed(event.elapsed_ms);
      break;
    case 'info':
    case 'system_nudge':
      turn.notice(typeof event.content === 'string' ? event.content : '');
      break;
    case 'usage':
      turn.usage(event);
      break;
    case 'error':
      turn.error(event);
      if (event._mirror) state.mirrorTurn = null;
      else endTurn();
      break;
    case 'done':
      turn.done(event);
      if (event._mirror) {
        state.mirrorTurn = null;
        if (state.cid > 0) conversations.touch(state.cid);
      } else {
        finishOwnTurn(event);
      }
      break;
  }
}

function finishOwnTurn(event) {
  const cid = Number(event.conversation_id);
  if (state.turnCid === 0 && Number.isInteger(cid) && cid > 0) state.turnCid = cid;
  if (state.turnCid > 0) {
    if (conversations.has(state.turnCid)) conversations.touch(state.turnCid);
    else conversations.load().catch(() => {});
  }
  endTurn();
}

function endTurn() {
  state.turn = null;
  state.turnCid = 0;
  state.turnText = '';
  setBusy(false);
  replyFinished();
}

// --- sending and stopping ----------------------------------------------------------------------

async function sendMessage() {
  const text = ui.composer.value.trim();
  // A second Enter while the first is still making the new conversation would make another one
  // and send the same text there too.
  if (!text || state.turn || state.sending) return;
  if (!socket.connected) {
    await answerHere(text);
    return;
  }
  // "/install <pack>" picks a model pack: the node fetches its files and tells each step.
  const install = /^\/install\s+([A-Za-z0-9._-]+)$/.exec(text);
  if (install) {
    if (!socket.send({ type: 'install_model_pack', pack: install[1] })) {
      toast('The connection dropped; your message is still in the box.');
      return;
    }
    ui.composer.value = '';
    fitComposer();
    chat.installNote(install[1], `Installing ${install[1]}…`, false, false);
    updateWelcome();
    return;
  }
  state.sending = true;
  ui.send.disabled = true;
  try {
    if (state.cid === 0) {
      const id = await conversations.create(titleFromMessage(text));
      state.cid = id;
      saveActiveCid(id);
      conversations.setActive(id);
      showTitle();
      socket.view(id);
    }
    const attached = await attachments.ready();
    const frame = {
      type: 'message',
      text,
      cid: state.cid,
      client_message_id: messageId(),
      abilities: declaredAbilities(),
      devices: await currentDevices(),
    };
    if (attached.frame.length) frame.attachments = attached.frame;
    if (!socket.send(frame)) {
      toast('The connection dropped; your message is still in the box.');
      return;
    }
    ui.composer.value = '';
    fitComposer();
    attachments.clearSent();
    chat.addUser(text, { attachments: attached.shown });
    state.turn = chat.startAssistant();
    state.turnCid = state.cid;
    state.turnText = text;
    updateWelcome();
    setBusy(true);
  } catch (error) {
    toast(error.message);
  } finally {
    state.sending = false;
    ui.send.disabled = false;
  }
}

// While the server cannot be reached, the message is answered on this device (see
// offline-assistant.js) and shown with a note saying so; nothing of it is stored.
async function answerHere(text) {
  state.sending = true;
  ui.composer.value = '';
  fitComposer();
  chat.addUser(text);
  const turn = chat.startAssistant();
  turn.root.dataset.offline = 'true';
  updateWelcome();
  try {
    const answer = await answerOffline(text, { api, onToken: (piece) => turn.appendText(piece) });
    turn.replaceText(answer.text);
    turn.root.dataset.answeredBy = answer.how;
  } catch (error) {
    turn.replaceText(`This device could not answer: ${error?.message ?? error}`);
  } finally {
    turn.notice(OFFLINE_NOTE);
    turn.finish();
    state.sending = false;
  }
}

function stopReply() {
  if (!state.turn) return;
  socket.send({ type: 'op_cancel', cid: state.turnCid });
  state.lastStopAt = Date.now();
  state.turn.setStatus('Stopping…');
}

function fitComposer() {
  ui.composer.style.height = 'auto';
  ui.composer.style.height = `${Math.min(ui.composer.scrollHeight, COMPOSER_MAX_PX)}px`;
}

ui.form.addEventListener('submit', (event) => {
  event.preventDefault();
  sendMessage();
});
ui.composer.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    sendMessage();
  }
});
ui.composer.addEventListener('input', fitComposer);
ui.stop.addEventListener('click', stopReply);
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  if (document.querySelector('dialog[open]')) return;
  if (state.turn) {
    event.preventDefault();
    stopReply();
  } else if (ui.app.classList.contains('drawer-open')) {
    setDrawer(false);
  }
});

// --- page controls -----------------------------------------------------------------------------

ui.newChat.addEventListener('click', startNewChat);
// The desktop window's tray "New Chat" (see deep-link.js) does what the button does, once signed in.
window.sivoStartNewChat = () => {
  if (state.signedIn) startNewChat();
};
ui.sidebarToggle.addEventListener('click', () => setDrawer(true));
ui.sidebarClose.addEventListener('click', () => setDrawer(false));
ui.backdrop.addEventListener('click', () => setDrawer(false));
ui.reconnect.addEventListener('click', () => socket.retryNow());
// The network is back: no need to sit out the rest of the pause.
window.addEventListener('online', () => socket.retryNow());
ui.signOut.addEventListener('click', () => signOut());
ui.themeToggle.addEventListener('click', () => window.sivoAppearance?.toggleTheme());

function applyCodeTheme() {
  const theme = document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
  for (const link of document.querySelectorAll('link[data-code-theme]'))
    link.disabled = link.dataset.codeTheme !== theme;
}
document.documentElement.addEventListener('sivo:theme', applyCodeTheme);
applyCodeTheme();

const settings = new SettingsDialog({
  dialog: byId('settings-dialog'),
  tabs: byId('settings-tabs'),
  container: byId('settings-panel'),
  closeButton: byId('settings-close'),
});
ui.settingsButton.addEventListener('click', () => {
  setDrawer(false);
  settings.open();
});

// --- signed in and out -------------------------------------------------------------------------

const signInForm = bindSignInForm({
  form: byId('sign-in-form'),
  username: byId('sign-in-username'),
  password: byId('sign-in-password'),
  stay: byId('sign-in-stay'),
  keyField: byId('sign-in-key'),
  keyButton: byId('sign-in-key-submit'),
  errorBox: byId('sign-in-error'),
  onSignedIn: () => enterApp(),
});

function showSignIn(message = '') {
  state.signedIn = false;
  socket.stop();
  settings.close();
  if (state.turn) endTurn();
  ui.boot.hidden = true;
  ui.app.hidden = true;
  ui.signIn.hidden = false;
  signInForm.showError(message);
  byId('sign-in-username').focus();
}

async function enterApp() {
  let me;
  try {
    me = await get('/auth/me');
  } catch (error) {
    if (error.status === 401) return; // the signed-out event shows the sign-in screen
    ui.boot.hidden = true;
    showSignIn(error.message);
    return;
  }
  state.signedIn = true;
  const name = typeof me?.username === 'string' ? me.username : '';
  ui.accountName.textContent = name;
  ui.accountInitial.textContent = (name[0] ?? '?').toUpperCase();
  ui.boot.hidden = true;
  ui.signIn.hidden = true;
  ui.app.hidden = false;
  refreshDevices();
  // The notes and memory answer on this device too, once the server is out of reach.
  const knowledge = new KnowledgeBase();
  mirrorNotes(api, knowledge).then(() => mirrorMemory(api, knowledge)).catch(() => {});

  try {
    await conversations.load();
  } catch (error) {
    if (!state.signedIn) return;
    toast(error.message);
  }
  const saved = takePendingNewChat() ? 0 : savedActiveCid();
  const cid = conversations.has(saved) ? saved : 0;
  socket.start(cid);
  if (cid > 0) await openConversation(cid);
  else startNewChat();
}

window.addEventListener('sivo:signed-out', (event) => {
  const reason = event.detail?.reason;
  showSignIn(
    reason === 'expired'
      ? 'Your sign-in has ended. Please sign in again.'
      : reason === 'revoked'
        ? 'This device is no longer signed in to the account. Sign in again to reconnect.'
        : '',
  );
});

async function boot() {
  await findServer();
  await ensureUnlocked();
  const key = takeKeyFromAddress();
  if (key) {
    try {
      await signInWithKey(key, staysSignedIn() || localStorage.getItem('sivo_stay_signed_in') === null);
    } catch (error) {
      showSignIn(error.message);
      return;
    }
  }
  if (!getToken()) {
    showSignIn();
    return;
  }
  await enterApp();
}

boot();
