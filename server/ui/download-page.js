// The download page: marks the platform this browser runs on, shows this server's address (what
// every other device of the person opens to use Sivo) and, on each platform's card, the installers
// this server offers (GET /api/releases/downloads) with their size and SHA-256 checksum. The links
// fetch each file from this server itself, which is the machine the person already reaches.
import { get, serverBase } from './api.js';
import { formatBytes } from './dashboard-kit.js';
import { t } from './i18n.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);

// The platform named by a browser's user-agent text (phones before the desktops they resemble).
export function platformOf(userAgent) {
  const ua = String(userAgent ?? '');
  if (/Android/i.test(ua)) return 'android';
  if (/iPhone|iPad|iPod/i.test(ua)) return 'ios';
  if (/Windows/i.test(ua)) return 'windows';
  if (/Mac OS X|Macintosh/i.test(ua)) return 'macos';
  if (/Linux|X11|CrOS/i.test(ua)) return 'linux';
  return '';
}

// The card each build of the server's list belongs on, by the build's id.
export const BUILD_PLATFORMS = Object.freeze({
  android: 'android',
  android_signed: 'android',
  windows: 'windows',
  linux_deb: 'linux',
  linux: 'linux',
});

// The server's list sorted onto the platform cards: {platform: [file, ...]}, in the server's
// order. A file of an unknown build, or one without a plain file name, is left out.
export function filesByPlatform(answer) {
  const out = {};
  for (const file of Array.isArray(answer?.files) ? answer.files : []) {
    const platform = BUILD_PLATFORMS[file?.id];
    const name = String(file?.filename ?? '');
    if (!platform || !name || name.includes('/') || name === '.' || name === '..') continue;
    (out[platform] ??= []).push(file);
  }
  return out;
}

const NAMES = { linux: 'Linux', windows: 'Windows', macos: 'macOS', android: 'Android', ios: 'iPhone / iPad' };

let downloads = null;

function fileItem(file) {
  const checksum = String(file.checksum ?? '');
  return el('li', { testid: 'download-file', 'data-id': file.id },
    el('a', { testid: 'download-file-link', href: `${serverBase()}/${encodeURIComponent(file.filename)}`, download: file.filename },
      String(file.label ?? file.filename)),
    el('p', { class: 'sivo-muted' }, String(file.description ?? '')),
    el('p', {}, el('span', { i18n: 'download.size' }), ' ', el('span', { testid: 'download-file-size' }, formatBytes(file.size_bytes))),
    checksum
      ? el('p', { class: 'download-checksum' }, el('span', { i18n: 'download.checksum' }), ' ',
        el('code', { testid: 'download-file-checksum' }, checksum))
      : null);
}

// The installers on their cards and the version line, from the last answer.
function showDownloads() {
  for (const old of document.querySelectorAll('[data-testid="download-files"]')) old.remove();
  if (!downloads) return;
  const version = String(downloads.version ?? '');
  $('download-version').textContent = version ? t('download.version', { version }) : '';
  const sorted = filesByPlatform(downloads);
  for (const card of document.querySelectorAll('[data-testid="platform-card"]')) {
    const files = sorted[card.dataset.platform];
    if (files) card.append(el('ul', { class: 'sivo-list', testid: 'download-files' }, files.map(fileItem)));
  }
  $('download-none').hidden = Object.keys(sorted).length > 0;
}

function show() {
  const platform = platformOf(navigator.userAgent);
  $('download-detected').textContent = platform ? t('download.detected', { platform: NAMES[platform] }) : '';
  $('download-server').textContent = serverBase();
  for (const card of document.querySelectorAll('[data-testid="platform-card"]')) {
    if (card.dataset.platform === platform) card.dataset.current = 'true';
    else delete card.dataset.current;
  }
  showDownloads();
}

async function loadDownloads() {
  try {
    downloads = await get('/api/releases/downloads', { auth: false });
    showDownloads();
  } catch (error) {
    announce($('download-status'), error.message, 'error');
  }
  markUsable();
}

if (typeof document !== 'undefined') {
  startPage({
    header: $('page-header'),
    main: $('download'),
    gate: $('sign-in'),
    needsSignIn: false,
    onSignedIn: () => {
      show();
      window.addEventListener('sivo:language', show);
      loadDownloads();
    },
  });
}
