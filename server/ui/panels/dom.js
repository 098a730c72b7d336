// Small DOM builder shared by the settings panels. Text from the server is always set as text
// (never as HTML), so a provider name or a model file name cannot inject markup.

// el('button', {class: 'x', dataset: {testid: 'y'}, onclick: fn}, 'label', child, ...)
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'testid') node.setAttribute('data-testid', value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces everything inside `node` with `children`.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// The panel style sheet, added to the document once whichever panel mounts first.
export function ensurePanelStyles() {
  if (document.querySelector('link[data-sivo-panels]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = new URL('./panels.css', import.meta.url).href;
  link.dataset.sivoPanels = '';
  document.head.append(link);
}

// A status line that says what just happened; `kind` is 'info', 'ok' or 'error'.
export function say(node, text, kind = 'info') {
  node.textContent = text;
  node.dataset.kind = kind;
}
