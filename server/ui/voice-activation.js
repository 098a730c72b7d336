// A wake-word listener: while the page is in front, the browser's speech recognition (Web Speech
// API) listens continuously, and an utterance that begins with "Hey Sivo" or "OK Sivo" wakes it.
// What follows the wake words in the same utterance, or the next utterance when nothing did, is
// the command: it goes to the server's voice route, which says what to do with it (today: send it
// to the chat), and then to `onCommand`. Listening stops when the page goes to the background and
// starts again when it returns; nothing is recorded or sent before the wake words are heard.

import { sendVoiceCommand } from './hey-sivo-voice-client.js';

export const WAKE_WORDS = Object.freeze(['hey sivo', 'ok sivo', 'okay sivo']);
// Words speech recognition often hears for "Sivo".
const NAME_FORMS = ['sivo', 'sivoh', 'seavo', 'sevo', 'civo', 'see vo', 'sea vo'];

// {woke, command}: whether the transcript opens with a wake phrase (letter case, punctuation and
// the usual mishearings of the name aside), and the words after it.
export function matchWakeWord(transcript) {
  const words = String(transcript ?? '').toLowerCase().replace(/[^\p{L}\p{N}\s']/gu, ' ').replace(/\s+/g, ' ').trim();
  for (const greeting of ['hey', 'ok', 'okay', 'hi']) {
    for (const name of NAME_FORMS) {
      const phrase = `${greeting} ${name}`;
      if (words === phrase || words.startsWith(`${phrase} `)) return { woke: true, command: words.slice(phrase.length).trim() };
    }
  }
  return { woke: false, command: '' };
}

export class VoiceActivation {
  // `recognitionClass`: the browser's SpeechRecognition (found when not given); `onCommand`
  // ({transcript, answer}); `onState` ('listening' | 'awake' | 'paused' | 'unsupported' | 'error').
  constructor({ api, onCommand, onState, recognitionClass, doc = globalThis.document } = {}) {
    this.api = api;
    this.onCommand = onCommand;
    this.onState = onState ?? (() => {});
    this.Recognition = recognitionClass ?? globalThis.SpeechRecognition ?? globalThis.webkitSpeechRecognition;
    this.doc = doc;
    this.awake = false;
    this.running = false;
    this.onVisibility = () => (this.doc?.hidden ? this.pause() : this.resume());
  }

  get supported() {
    return typeof this.Recognition === 'function';
  }

  start() {
    if (!this.supported) {
      this.onState('unsupported');
      return false;
    }
    this.running = true;
    this.doc?.addEventListener?.('visibilitychange', this.onVisibility);
    this.resume();
    return true;
  }

  stop() {
    this.running = false;
    this.doc?.removeEventListener?.('visibilitychange', this.onVisibility);
    this.pause();
  }

  pause() {
    const r = this.recognition;
    this.recognition = null;
    try { r?.stop(); } catch { /* already stopped */ }
    if (this.running) this.onState('paused');
  }

  resume() {
    if (!this.running || this.recognition || this.doc?.hidden) return;
    const r = new this.Recognition();
    r.continuous = true;
    r.interimResults = false;
    r.lang = this.doc?.documentElement?.lang || 'en';
    r.onresult = (event) => {
      for (let i = event.resultIndex ?? 0; i < event.results.length; i++) {
        if (event.results[i].isFinal !== false) this.heard(event.results[i][0].transcript);
      }
    };
    r.onerror = (event) => this.onState(event?.error === 'not-allowed' ? 'unsupported' : 'error');
    // The browser ends a session after a silence: listening goes on while the page is in front.
    r.onend = () => {
      if (this.recognition === r) {
        this.recognition = null;
        this.resume();
      }
    };
    this.recognition = r;
    try {
      r.start();
      this.onState('listening');
    } catch {
      this.onState('error');
    }
  }

  // One final utterance.
  async heard(transcript) {
    let command = '';
    if (this.awake) {
      command = String(transcript ?? '').trim();
      this.awake = false;
    } else {
      const match = matchWakeWord(transcript);
      if (!match.woke) return null;
      if (!match.command) {
        this.awake = true;
        this.onState('awake');
        return null;
      }
      command = match.command;
    }
    if (!command) return null;
    const answer = this.api ? await sendVoiceCommand(this.api, command) : { mode: 'chat', transcript: command };
    this.onCommand?.({ transcript: command, answer });
    this.onState('listening');
    return answer;
  }
}
