// The browser view: pages in tabs, each in a sandboxed frame, only http and https addresses. A frame
// may run scripts and forms but neither move this view nor open windows; its page keeps its own
// origin (an outside page reaches nothing of this node's, and the pages the node serves from a
// model or an upload carry a sandbox policy of their own) and loads without the person's cookies
// or storage. The controls and the agent function window.__sivoBrowserCommand run the same actions:
//   getState; openTab {url}; navigate {url, tab}; selectTab {tab}; closeTab {tab}; back {tab};
//   forward {tab}; reload {tab}; export {download}.
// `tab` is a tab's id and defaults to the tab shown; a tab's title is known for this node's own
// pages (an outside page's document is not readable from here). An address that begins with "/"
// is one of this node's pages; one without a scheme is taken as https (http for localhost and 127.0.0.1). The
// actions that load a page answer once its frame loaded, or after `LOAD_WAIT_MS` with loaded false.
import { act as actOn, installAgent, refuse, saveJson, text } from './studio-agent.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const LOAD_WAIT_MS = 15000;
const state = { tabs: [], active: null, made: 0 };

// The address as a URL to open, or the reason it is refused.
function addressOf(raw) {
  const typed = text(raw);
  if (!typed) return { error: 'url is required' };
  let candidate = typed;
  if (typed.startsWith('/')) candidate = new URL(typed, location.origin).href;
  else if (!/^[a-z][a-z0-9+.-]*:(?!\d)/i.test(typed)) {
    const local = /^(localhost|127\.0\.0\.1)(:|\/|$)/i.test(typed);
    candidate = `${local ? 'http' : 'https'}://${typed}`;
  }
  let url;
  try {
    url = new URL(candidate);
  } catch {
    return { error: `"${typed}" is not a web address` };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { error: 'only http and https addresses open here' };
  return { url: url.href };
}

const tabOf = (id) => (text(id) ? state.tabs.find((t) => t.id === text(id)) : state.tabs.find((t) => t.id === state.active));
const urlOf = (tab) => tab.history[tab.at];

function snapshot(extra = {}) {
  const shown = tabOf('');
  return { ok: true, selectedId: state.active, status: !shown ? 'empty' : shown.loaded ? 'loaded' : 'loading',
    count: state.tabs.length,
    tabs: state.tabs.map((t) => ({ id: t.id, url: urlOf(t), title: t.title, loaded: t.loaded, canGoBack: t.at > 0,
      canGoForward: t.at < t.history.length - 1 })), ...extra };
}

// Shows the tab's current address in its frame and waits for the frame to load it.
function load(tab, wait) {
  tab.loaded = false;
  tab.title = null;
  const loaded = new Promise((resolve) => {
    tab.onLoad = resolve;
    setTimeout(resolve, LOAD_WAIT_MS);
  });
  tab.frame.src = urlOf(tab);
  render();
  return wait === false ? Promise.resolve() : loaded;
}

function makeFrame(tab) {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts allow-forms allow-same-origin');
  frame.setAttribute('credentialless', '');
  frame.referrerPolicy = 'no-referrer';
  frame.title = 'Browser tab';
  frame.dataset.id = tab.id;
  frame.className = 'browser-frame';
  frame.addEventListener('load', () => {
    // The blank document a frame starts with is not the tab's page.
    if (!frame.getAttribute('src')) return;
    tab.loaded = true;
    try {
      tab.title = frame.contentDocument?.title ?? null;
    } catch {
      tab.title = null;
    }
    render();
    tab.onLoad?.();
  });
  $('tab-frames').append(frame);
  return frame;
}

async function openTab(raw, wait) {
  const { url, error } = addressOf(raw);
  if (error) return refuse(error);
  state.made += 1;
  const tab = { id: `tab-${state.made}`, history: [url], at: 0, loaded: false, title: null };
  tab.frame = makeFrame(tab);
  state.tabs.push(tab);
  state.active = tab.id;
  await load(tab, wait);
  return snapshot({ opened: tab.id });
}

async function navigate(c) {
  const tab = tabOf(c.tab);
  if (!tab) return state.tabs.length === 0 && !text(c.tab) ? openTab(c.url, c.wait) : refuse(`no tab "${text(c.tab)}"`);
  const { url, error } = addressOf(c.url);
  if (error) return refuse(error);
  tab.history = [...tab.history.slice(0, tab.at + 1), url];
  tab.at = tab.history.length - 1;
  await load(tab, c.wait);
  return snapshot();
}

async function step(c, by) {
  const tab = tabOf(c.tab);
  if (!tab) return refuse(state.tabs.length ? `no tab "${text(c.tab)}"` : 'no tab is open');
  const at = tab.at + by;
  if (at < 0 || at >= tab.history.length) return refuse(by < 0 ? 'nothing to go back to' : 'nothing to go forward to');
  tab.at = at;
  await load(tab, c.wait);
  return snapshot();
}

function closeTab(id) {
  const tab = tabOf(id);
  if (!tab) return refuse(state.tabs.length ? `no tab "${text(id)}"` : 'no tab is open');
  tab.frame.remove();
  const at = state.tabs.indexOf(tab);
  state.tabs.splice(at, 1);
  if (state.active === tab.id) state.active = state.tabs[Math.min(at, state.tabs.length - 1)]?.id ?? null;
  render();
  return snapshot({ closed: tab.id });
}

const workspace = () => ({ type: 'sivo_browser_workspace', schema: 'sivo.browser/v1', active: state.active,
  tabs: state.tabs.map((t) => ({ id: t.id, url: urlOf(t), title: t.title, history: t.history })) });

async function run(c, action) {
  switch (action) {
    case 'getState': return snapshot();
    case 'openTab': return openTab(c.url, c.wait);
    case 'navigate': return navigate(c);
    case 'selectTab': {
      const tab = tabOf(c.tab);
      if (!tab || !text(c.tab)) return refuse(`no tab "${text(c.tab)}"`);
      state.active = tab.id;
      render();
      return snapshot();
    }
    case 'closeTab': return closeTab(c.tab);
    case 'back': return step(c, -1);
    case 'forward': return step(c, 1);
    case 'reload': return step(c, 0);
    case 'export': return saveJson('browser-workspace.json', workspace(), c.download);
    default: return refuse(`unknown action "${action}"`);
  }
}

const status = () => $('browser-status');
let command = null;
const act = (c) => actOn(command, status(), c);

function render() {
  $('tab-list').replaceChildren(...state.tabs.map((tab) => {
    const item = document.createElement('li');
    item.dataset.testid = 'tab-item';
    item.dataset.id = tab.id;
    if (tab.id === state.active) item.dataset.active = 'true';
    if (tab.loaded) item.dataset.loaded = 'true';
    const show = document.createElement('button');
    show.type = 'button';
    show.className = 'sivo-quiet';
    show.textContent = urlOf(tab);
    show.addEventListener('click', () => act({ action: 'selectTab', tab: tab.id }));
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'sivo-quiet';
    close.dataset.testid = 'tab-close';
    close.textContent = 'Close';
    close.addEventListener('click', () => act({ action: 'closeTab', tab: tab.id }));
    item.append(show, close);
    return item;
  }));
  for (const tab of state.tabs) tab.frame.hidden = tab.id !== state.active;
  const shown = tabOf('');
  if (shown && document.activeElement !== $('address')) $('address').value = urlOf(shown);
}

function wire() {
  $('go').addEventListener('click', () => act({ action: 'navigate', url: $('address').value }));
  $('address').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') act({ action: 'navigate', url: $('address').value });
  });
  $('new-tab').addEventListener('click', () => act({ action: 'openTab', url: $('address').value }));
  $('back').addEventListener('click', () => act({ action: 'back' }));
  $('forward').addEventListener('click', () => act({ action: 'forward' }));
  $('reload').addEventListener('click', () => act({ action: 'reload' }));
  command = installAgent('__sivoBrowserCommand', 'sivo-browser-ready', run);
}

wire();
