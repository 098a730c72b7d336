// The message list of the open conversation: stored messages, the person's new messages, and each
// assistant reply as it streams. A streaming reply keeps its text in a buffer; tokens only append
// to it, and the reply's own element is rendered from the buffer at most once per animation frame,
// so a long reply never re-renders the page or the other messages. Within the reply, the text up
// to its last paragraph break outside a code block is settled and rendered once; only the
// unsettled tail is rendered again each frame. The finished reply is rendered whole, once.
import { errorLines, seconds, usageLine } from './event-text.js';
import { renderMarkdownInto } from './markdown.js';
import { settledEnd } from './stream-settle.js';

const NEAR_BOTTOM_PX = 80;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// One assistant reply, streaming or stored.
export class AssistantTurn {
  constructor(view, { mirror = false } = {}) {
    this.view = view;
    this.mirror = mirror;
    this.buffer = '';
    this.tail = null; // the streaming render's unsettled part, once it has begun
    this.settled = null;
    this.settledLength = 0;
    this.finished = false;
    this.failed = false;
    this.framePending = false;

    this.root = element('article', 'message assistant streaming');
    this.root.dataset.testid = 'message';
    this.root.dataset.role = 'assistant';
    if (mirror) this.root.dataset.mirror = 'true';
    this.status = element('div', 'message-status');
    this.status.dataset.testid = 'message-status';
    this.status.hidden = true;
    this.thinking = null;
    this.body = element('div', 'message-body markdown');
    this.body.dataset.testid = 'message-body';
    this.notices = element('div', 'message-notices');
    this.footer = element('footer', 'message-footer');
    this.footer.dataset.testid = 'message-usage';
    this.footer.hidden = true;
    this.root.append(this.status, this.body, this.notices, this.footer);
    this.setStatus('Thinking…');
  }

  // What the reply is waiting for; `elapsed_ms` of a long wait is shown beside it.
  setStatus(text, elapsedMs = null) {
    this.statusText = text;
    this.status.hidden = !text || this.finished;
    this.status.replaceChildren();
    if (!text) return;
    const line = elapsedMs === null ? text : `${text} · ${Math.round(elapsedMs / 1000)} s`;
    this.status.append(element('span', 'dots'), element('span', '', line));
  }

  setElapsed(elapsedMs) {
    if (this.statusText) this.setStatus(this.statusText, elapsedMs);
  }

  appendText(text) {
    if (!text) return;
    this.buffer += text;
    this.setStatus('');
    this.scheduleRender();
  }

  replaceText(text) {
    this.buffer = text ?? '';
    this.tail = null; // the settled part may no longer be part of the text
    this.setStatus('');
    this.scheduleRender();
  }

  scheduleRender() {
    if (this.framePending) return;
    this.framePending = true;
    requestAnimationFrame(() => {
      this.framePending = false;
      // The finished reply has had its final render already.
      if (!this.finished) this.renderStreaming();
    });
  }

  renderStreaming() {
    const stick = this.view.nearBottom();
    if (!this.tail) {
      this.settledLength = 0;
      this.settled = element('div', 'stream-settled');
      this.tail = element('div', 'stream-tail');
      this.body.replaceChildren(this.settled, this.tail);
    }
    const end = settledEnd(this.buffer, this.settledLength);
    if (end > this.settledLength) {
      const piece = element('div', 'stream-piece');
      renderMarkdownInto(piece, this.buffer.slice(this.settledLength, end), { highlight: false });
      this.settled.append(piece);
      this.settledLength = end;
    }
    renderMarkdownInto(this.tail, this.buffer.slice(this.settledLength), { highlight: false });
    if (stick) this.view.scrollToBottom();
  }

  renderFinal() {
    const stick = this.view.nearBottom();
    this.tail = null;
    renderMarkdownInto(this.body, this.buffer, { highlight: true });
    if (stick) this.view.scrollToBottom();
  }

  thinkingStart() {
    if (!this.thinking) {
      const details = element('details', 'thinking');
      details.dataset.testid = 'thinking';
      const summary = element('summary', '', 'Thinking…');
      const text = element('div', 'thinking-text');
      details.append(summary, text);
      this.thinking = { details, summary, text, started: performance.now() };
      this.root.insertBefore(details, this.body);
    }
    this.thinking.details.classList.add('active');
    this.setStatus('');
  }

  thinkingDelta(text) {
    if (!text) return;
    if (!this.thinking) this.thinkingStart();
    this.thinking.text.textContent += text;
  }

  thinkingProgress(message) {
    if (!this.thinking) this.thinkingStart();
    if (message) this.thinking.summary.textContent = message;
  }

  thinkingEnd() {
    if (!this.thinking) return;
    const elapsed = performance.now() - this.thinking.started;
    this.thinking.details.classList.remove('active');
    this.thinking.summary.textContent = `Thought for ${seconds(elapsed)}`;
  }

  notice(text) {
    if (!text) return null;
    const line = element('div', 'message-notice', text);
    this.notices.append(line);
    return line;
  }

  usage(event) {
    const line = usageLine(event);
    this.footer.textContent = line;
    this.footer.hidden = line === '';
  }

  error(event) {
    const { headline, text } = errorLines(event);
    const box = element('div', 'message-error');
    box.dataset.testid = 'message-error';
    box.setAttribute('role', 'alert');
    if (headline) box.append(element('strong', 'error-headline', headline));
    if (text) box.append(element('span', 'error-text', text));
    this.notices.append(box);
    this.failed = true;
    this.finish();
  }

  // The turn's end. `content` is the delivered answer: it wins over the streamed text (it is the
  // finished, cleaned answer); an empty one keeps what streamed.
  done(event) {
    const delivered = typeof event.content === 'string' && event.content !== '';
    if (delivered) this.buffer = event.content;
    if (event.duplicate) this.root.dataset.duplicate = 'true';
    if (!this.finished) {
      this.finish();
    } else if (delivered) {
      this.root.classList.remove('empty');
      this.renderFinal();
    }
  }

  finish() {
    if (this.finished) return;
    this.finished = true;
    this.thinkingEnd();
    this.setStatus('');
    this.root.classList.remove('streaming');
    if (this.buffer === '' && !this.failed) {
      this.body.replaceChildren(element('em', 'stopped', 'Stopped before any answer.'));
      this.root.classList.add('empty');
      return;
    }
    this.renderFinal();
  }
}

export class ChatView {
  constructor(listElement, scroller) {
    this.list = listElement;
    this.scroller = scroller;
  }

  nearBottom() {
    const s = this.scroller;
    return s.scrollHeight - s.scrollTop - s.clientHeight < NEAR_BOTTOM_PX;
  }

  scrollToBottom() {
    this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  clear() {
    this.list.replaceChildren();
  }

  get isEmpty() {
    return this.list.childElementCount === 0;
  }

  // `attachments`: what the message carried, each { name, category, preview } (preview: a
  // picture's thumbnail address).
  addUser(text, { mirror = false, attachments = [] } = {}) {
    const node = element('article', 'message user');
    node.dataset.testid = 'message';
    node.dataset.role = 'user';
    if (mirror) node.dataset.mirror = 'true';
    if (attachments.length) {
      const row = element('div', 'message-attachments');
      row.dataset.testid = 'message-attachments';
      for (const a of attachments) {
        const chip = element('div', 'attachment-chip');
        chip.title = a.name;
        if (a.preview) {
          const img = element('img');
          img.src = a.preview;
          img.alt = '';
          chip.append(img);
        }
        chip.append(element('span', 'attachment-name', a.name));
        row.append(chip);
      }
      node.append(row);
    }
    node.append(element('div', 'message-body plain', text));
    this.list.append(node);
    this.scrollToBottom();
    return node;
  }

  startAssistant(options) {
    const turn = new AssistantTurn(this, options);
    this.list.append(turn.root);
    this.scrollToBottom();
    return turn;
  }

  // A line of its own that belongs to no reply (an error between turns, a refused frame).
  addNotice(event) {
    const { headline, text } = errorLines(event);
    const node = element('div', 'system-notice');
    node.dataset.testid = 'system-notice';
    node.setAttribute('role', 'alert');
    if (headline) node.append(element('strong', 'error-headline', headline));
    if (text) node.append(element('span', 'error-text', text));
    this.list.append(node);
    this.scrollToBottom();
  }

  // A line of the model installer's progress: one line per pick, its text replaced as the pick
  // goes on, marked done (and whether it worked) by the last one.
  installNote(pack, text, done, installed) {
    let node = this.list.querySelector(`[data-testid="install-note"][data-pack="${CSS.escape(pack)}"][data-done="false"]`);
    if (!node) {
      node = element('div', 'install-note');
      node.dataset.testid = 'install-note';
      node.dataset.pack = pack;
      node.setAttribute('role', 'status');
      this.list.append(node);
    }
    node.textContent = text;
    node.dataset.done = String(!!done);
    if (done) node.dataset.installed = String(!!installed);
    this.scrollToBottom();
  }

  // Stored messages of the conversation, oldest first.
  showHistory(messages) {
    this.clear();
    for (const message of messages) {
      const content = typeof message.content === 'string' ? message.content : '';
      if (message.role === 'user') {
        this.addUser(content);
      } else if (message.role === 'assistant') {
        const node = element('article', 'message assistant');
        node.dataset.testid = 'message';
        node.dataset.role = 'assistant';
        const body = element('div', 'message-body markdown');
        body.dataset.testid = 'message-body';
        renderMarkdownInto(body, content);
        node.append(body);
        this.list.append(node);
      }
    }
    this.scrollToBottom();
  }
}
