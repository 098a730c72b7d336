// Model-written text as HTML: Markdown through the vendored renderer, then always through the
// sanitizer, then code blocks coloured by the highlighter (a large library, loaded the first time a
// finished text holds a code block, so pages without code never fetch it). Nothing a model writes reaches the page
// as HTML any other way: scripts, event handlers, `javascript:` links, forms, frames and styles
// are removed, links open in a new tab without an opener or referrer, and images load only from
// this server or from inline data, so a reply cannot make the browser call out to another host.
import { marked } from './vendor/lib/marked/marked.esm.js';
import DOMPurify from './vendor/lib/dompurify/purify.es.mjs';

marked.setOptions({ gfm: true, breaks: true });

const FORBIDDEN_TAGS = ['style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe',
  'frame', 'object', 'embed', 'link', 'meta', 'base', 'svg', 'math', 'template'];
const FORBIDDEN_ATTRS = ['style', 'srcset', 'formaction', 'action', 'ping', 'background'];

function sameServerOrInlineImage(src) {
  if (!src) return false;
  if (/^data:image\/(png|gif|jpeg|webp|avif);/i.test(src)) return true;
  if (/^blob:/i.test(src)) return src.startsWith(`blob:${location.origin}`);
  try {
    return new URL(src, location.href).origin === location.origin;
  } catch {
    return false;
  }
}

let holdImages = false;

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') ?? '';
    if (href.startsWith('#')) {
      node.removeAttribute('target');
    } else if (href) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  }
  if (node.tagName === 'IMG') {
    if (!sameServerOrInlineImage(node.getAttribute('src'))) node.removeAttribute('src');
    // A streaming reply is rendered again on every frame; its pictures load once it is finished.
    if (holdImages) node.removeAttribute('src');
    node.setAttribute('loading', 'lazy');
    node.setAttribute('referrerpolicy', 'no-referrer');
  }
});

const SANITIZE_OPTIONS = {
  FORBID_TAGS: FORBIDDEN_TAGS,
  FORBID_ATTR: FORBIDDEN_ATTRS,
  ALLOW_DATA_ATTR: false,
  USE_PROFILES: { html: true },
};

// Safe HTML text for Markdown source.
export function markdownToSafeHtml(source, { streaming = false } = {}) {
  let html;
  try {
    html = marked.parse(String(source ?? ''), { async: false });
  } catch {
    // A renderer failure still shows the words, escaped by the sanitizer's text handling.
    const span = document.createElement('span');
    span.textContent = String(source ?? '');
    html = span.innerHTML;
  }
  holdImages = streaming;
  try {
    return DOMPurify.sanitize(html, SANITIZE_OPTIONS);
  } finally {
    holdImages = false;
  }
}

// Fills `element` with the rendered Markdown. `highlight` marks the finished text: its code blocks
// are coloured and its pictures load. While a reply streams (no highlight) it is re-rendered on
// every frame, so neither happens then.
export function renderMarkdownInto(element, source, { highlight = true } = {}) {
  element.innerHTML = markdownToSafeHtml(source, { streaming: !highlight });
  if (highlight) highlightCode(element);
}

let highlighter = null;
const loadHighlighter = () => (highlighter ??= import('./vendor/lib/highlight/es/highlight.min.js').then((m) => m.default));

// Gives each code block under `element` its copy button at once and its colours as soon as the
// highlighter is there; a block that left the page meanwhile is skipped, and when the highlighter
// cannot load the code stays plain.
export function highlightCode(element) {
  const blocks = [...element.querySelectorAll('pre > code')].filter((block) => block.dataset.highlighted !== 'yes');
  if (!blocks.length) return;
  for (const block of blocks) addCopyButton(block.parentElement);
  loadHighlighter().then((hljs) => {
    for (const block of blocks) {
      if (!block.isConnected || block.dataset.highlighted === 'yes') continue;
      try {
        hljs.highlightElement(block);
      } catch {
        /* an unknown language stays plain */
      }
    }
  }, () => {
    highlighter = null; // a later text tries again
  });
}

function addCopyButton(pre) {
  if (!pre || pre.querySelector('.code-copy')) return;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'code-copy';
  button.textContent = 'Copy';
  button.setAttribute('aria-label', 'Copy code');
  button.addEventListener('click', async () => {
    const code = pre.querySelector('code')?.textContent ?? '';
    try {
      await navigator.clipboard.writeText(code);
      button.textContent = 'Copied';
    } catch {
      button.textContent = 'Copy failed';
    }
    setTimeout(() => (button.textContent = 'Copy'), 1500);
  });
  pre.appendChild(button);
}
