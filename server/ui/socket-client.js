// The page's one chat WebSocket to the server. It connects with the access token and the open
// conversation, keeps the connection warm, says which conversation the window shows, and when the
// connection drops it reconnects with a growing pause whose countdown the page shows. Events from
// the server are handed on parsed; frames are sent only while connected (the caller decides what
// to do when they cannot be).
import { getToken, socketUrl } from './api.js';

const SOCKET_PATH = '/api/chat/ws';
const WARMUP_EVERY_MS = 25_000;
const RETRY_DELAYS_MS = [1000, 2000, 4000, 8000, 15_000, 30_000];

export class ChatSocket {
  // onEvent(event): one parsed server event. onState({state, retryInMs, attempt}): the connection
  // state, one of "connecting", "connected", "reconnecting", "offline". onRefused(): the socket
  // failed before it ever opened several times in a row (the page checks the sign-in then).
  constructor({ onEvent, onState, onRefused } = {}) {
    this.onEvent = onEvent ?? (() => {});
    this.onState = onState ?? (() => {});
    this.onRefused = onRefused ?? (() => {});
    this.socket = null;
    this.cid = 0;
    this.attempt = 0;
    this.failedBeforeOpen = 0;
    this.retryTimer = null;
    this.countdownTimer = null;
    this.warmupTimer = null;
    this.stopped = true;
    this.state = 'offline';
  }

  get connected() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  start(cid = 0) {
    this.cid = cid;
    this.stopped = false;
    this.attempt = 0;
    this.connect();
  }

  stop() {
    this.stopped = true;
    this.clearTimers();
    if (this.socket) {
      const socket = this.socket;
      this.socket = null;
      socket.onclose = null;
      socket.close(1000, 'signed out');
    }
    this.setState('offline');
  }

  // Reconnect at once (the "retry now" action).
  retryNow() {
    if (this.stopped || this.connected) return;
    this.clearTimers();
    this.connect();
  }

  send(frame) {
    if (!this.connected) return false;
    this.socket.send(JSON.stringify(frame));
    return true;
  }

  // The conversation this window shows; the server follows it for mirrored events.
  view(cid) {
    this.cid = cid || 0;
    this.send({ type: 'view', cid: this.cid });
  }

  connect() {
    this.clearTimers();
    const token = getToken();
    this.setState('connecting');
    let socket;
    try {
      socket = new WebSocket(socketUrl(SOCKET_PATH, { token, cid: this.cid > 0 ? this.cid : null }));
    } catch {
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    let opened = false;
    socket.onopen = () => {
      opened = true;
      this.attempt = 0;
      this.failedBeforeOpen = 0;
      this.setState('connected');
      if (this.cid > 0) this.send({ type: 'view', cid: this.cid });
      this.warmupTimer = setInterval(() => this.send({ type: 'warmup' }), WARMUP_EVERY_MS);
    };
    socket.onmessage = (message) => {
      if (typeof message.data !== 'string') return;
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return;
      }
      if (event && typeof event === 'object' && !Array.isArray(event)) this.onEvent(event);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      clearInterval(this.warmupTimer);
      this.warmupTimer = null;
      if (this.stopped) return;
      if (!opened) {
        this.failedBeforeOpen += 1;
        if (this.failedBeforeOpen === 2) this.onRefused();
      }
      this.scheduleRetry();
    };
    socket.onerror = () => {
      /* the close that follows does the work */
    };
  }

  scheduleRetry() {
    if (this.stopped) return;
    const delay = RETRY_DELAYS_MS[Math.min(this.attempt, RETRY_DELAYS_MS.length - 1)];
    this.attempt += 1;
    const due = Date.now() + delay;
    const tell = () => this.setState('reconnecting', Math.max(0, due - Date.now()));
    tell();
    this.countdownTimer = setInterval(tell, 1000);
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  clearTimers() {
    clearTimeout(this.retryTimer);
    clearInterval(this.countdownTimer);
    clearInterval(this.warmupTimer);
    this.retryTimer = this.countdownTimer = this.warmupTimer = null;
  }

  setState(state, retryInMs = 0) {
    this.state = state;
    this.onState({ state, retryInMs, attempt: this.attempt });
  }
}
