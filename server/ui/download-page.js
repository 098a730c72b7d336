// The download page: marks the platform this browser runs on and shows this server's address,
// which is what every other device of the person opens to use Sivo.
import { serverBase } from './api.js';
import { t } from './i18n.js';
import { markUsable, startPage } from './sivo-foundations.js';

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

const NAMES = { linux: 'Linux', windows: 'Windows', macos: 'macOS', android: 'Android', ios: 'iPhone / iPad' };

function show() {
  const platform = platformOf(navigator.userAgent);
  $('download-detected').textContent = platform ? t('download.detected', { platform: NAMES[platform] }) : '';
  $('download-server').textContent = serverBase();
  for (const card of document.querySelectorAll('[data-testid="platform-card"]')) {
    if (card.dataset.platform === platform) card.dataset.current = 'true';
    else delete card.dataset.current;
  }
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
      markUsable();
    },
  });
}
