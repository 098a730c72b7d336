// The widget demonstration: the script tag to copy, and the widget itself, which this page (its
// host) gives the server address and the signed-in person's token.
import { getToken, serverBase } from './api.js';
import { t } from './i18n.js';
import { markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);

function snippet() {
  const origin = serverBase();
  return `<script src="${origin}/embed.js"\n        data-server="${origin}"\n        data-token="YOUR_ACCESS_TOKEN"\n        data-title="${t('embed.widget_title')}"></script>`;
}

startPage({
  header: $('page-header'),
  main: $('embed-demo'),
  gate: $('sign-in'),
  onSignedIn: () => {
    $('embed-snippet').textContent = snippet();
    window.SivoChat.mount($('embed-widget'), { server: serverBase(), token: getToken(), title: t('embed.widget_title') });
    window.addEventListener('sivo:language', () => ($('embed-snippet').textContent = snippet()));
    markUsable();
  },
});
