// The generator page: the node's image runtime as it reports itself, a picture from a prompt
// through image-gen.js (the node first, then a configured image server, then a placeholder that
// says it is one), a clip through the node's video route, and the account's recent generations.
import { api } from './api.js';
import { IMAGE_SERVER_KEY, generateImage } from './image-gen.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const status = () => $('generator-status');

const CAPTIONS = {
  native: 'Made by this node.',
  image_server: 'Made by your image server.',
  placeholder: 'A placeholder: no image model could make this picture.',
};

async function showModel() {
  try {
    const s = await api.get('/api/image/status');
    const model = s?.native?.current_model;
    $('model-status').textContent = s?.available
      ? `Ready${model ? `: ${model}` : ''}.`
      : `No native image model is ready. ${s?.error ?? ''} Pictures of text still render exactly.`.trim();
  } catch (error) {
    $('model-status').textContent = error.message;
  }
}

async function showRecent() {
  let items = [];
  try {
    items = (await api.get('/api/media/outputs'))?.items ?? [];
  } catch (error) {
    announce(status(), error.message, 'error');
  }
  const pictures = items.filter((i) => i.type === 'image' || /\.(png|jpe?g|webp)$/i.test(i.name ?? ''));
  $('recent-list').replaceChildren(...pictures.slice(0, 24).map((item) =>
    el('li', { testid: 'recent-item', 'data-name': item.name },
      el('a', { href: item.url, target: '_blank', rel: 'noopener' },
        el('img', { src: item.url, alt: item.name, loading: 'lazy' })))));
  $('recent-empty').hidden = pictures.length > 0;
}

function showPicture(url, source, note = '') {
  const image = $('result-image');
  image.src = url;
  image.alt = $('image-prompt').value.trim();
  image.dataset.source = source;
  image.hidden = !url;
  $('result-video').hidden = true;
  $('result-caption').textContent = `${CAPTIONS[source] ?? ''}${note ? ` ${note}` : ''}`;
}

async function createImage(event) {
  event.preventDefault();
  const prompt = $('image-prompt').value.trim();
  if (!prompt) return;
  const engine = $('model-engine').value;
  const request = { prompt, width: Number($('image-width').value), height: Number($('image-height').value) };
  if (engine === 'exact_layout') request.exact_layout = true;
  $('image-create').disabled = true;
  announce(status(), 'Making the picture…', 'busy');
  try {
    const made = await generateImage(request, { api });
    if (made.source === 'none') {
      announce(status(), made.errors[0], 'error');
      return;
    }
    showPicture(made.url, made.source, made.source === 'placeholder' ? made.errors.join(' ') : '');
    announce(status(), made.source === 'placeholder' ? 'The node could not make this picture.' : 'The picture is ready.',
      made.source === 'placeholder' ? 'error' : 'ok');
    if (made.source === 'native') await showRecent();
  } finally {
    $('image-create').disabled = false;
  }
}

async function createVideo(event) {
  event.preventDefault();
  const prompt = $('video-prompt').value.trim();
  if (!prompt) return;
  $('video-create').disabled = true;
  announce(status(), 'Making the clip…', 'busy');
  try {
    const answer = await api.post('/api/generate/video', { prompt, duration_seconds: Number($('video-seconds').value) });
    if (answer?.error || !answer?.url) {
      announce(status(), answer?.error ?? 'The node made no clip.', 'error');
      return;
    }
    const video = $('result-video');
    video.src = answer.url;
    video.hidden = false;
    $('result-image').hidden = true;
    $('result-caption').textContent = CAPTIONS.native;
    announce(status(), 'The clip is ready.', 'ok');
  } catch (error) {
    announce(status(), error.message, 'error');
  } finally {
    $('video-create').disabled = false;
  }
}

// The image server's address, kept in this browser: only an http(s) address is kept.
function keepImageServer() {
  const typed = $('image-server').value.trim();
  let kept = '';
  try {
    const url = new URL(typed);
    if (url.protocol === 'http:' || url.protocol === 'https:') kept = url.origin + url.pathname.replace(/\/$/, '');
  } catch {
    kept = '';
  }
  try {
    if (kept) localStorage.setItem(IMAGE_SERVER_KEY, kept);
    else localStorage.removeItem(IMAGE_SERVER_KEY);
  } catch {
    /* storage refused: the server is not kept */
  }
  if (typed && !kept) announce(status(), 'That is not an http or https address.', 'error');
}
try { $('image-server').value = localStorage.getItem(IMAGE_SERVER_KEY) ?? ''; } catch { /* none kept */ }
$('image-server').addEventListener('change', keepImageServer);

$('image-form').addEventListener('submit', createImage);
$('video-form').addEventListener('submit', createVideo);

startPage({
  header: $('page-header'),
  main: $('generator-page'),
  gate: $('sign-in'),
  onSignedIn: async () => {
    await Promise.all([showModel(), showRecent()]);
    markUsable();
  },
});
