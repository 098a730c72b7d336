// Image generation for the pages: the node's own image route first (its native image lane, or
// the exact-layout renderer for text-heavy pictures), then an image server the person configured
// (an address kept under IMAGE_SERVER_KEY that answers the common txt2img API), and when neither
// can make the picture a placeholder drawn on a canvas from the prompt, marked as such, so a page
// always has something to show and says plainly that it is not a generated image.

export const IMAGE_SERVER_KEY = 'sivo_image_server_url';
export const SIZE_LIMITS = Object.freeze({ min: 64, max: 2048 });

export function clampSize(value, fallback = 1024) {
  const n = Math.round(Number(value));
  if (!Number.isFinite(n)) return fallback;
  return Math.min(SIZE_LIMITS.max, Math.max(SIZE_LIMITS.min, n));
}

// Whether the node's answer is a finished picture.
export function isFinished(answer) {
  return Boolean(answer && !answer.error && answer.status !== 'failed' && typeof answer.url === 'string' && answer.url);
}

// A colour pair picked from the prompt's characters: the same prompt draws the same placeholder.
export function placeholderColours(prompt) {
  let h = 2166136261;
  for (const ch of String(prompt ?? '')) h = Math.imul(h ^ ch.codePointAt(0), 16777619) >>> 0;
  const hue = h % 360;
  return [`hsl(${hue} 60% 42%)`, `hsl(${(hue + 60) % 360} 55% 28%)`];
}

// The placeholder as a PNG data address, drawn on `canvas` (a new one when not given).
export function drawPlaceholder(prompt, width, height, canvas = globalThis.document?.createElement('canvas')) {
  const g = canvas?.getContext?.('2d');
  if (!g) return '';
  canvas.width = width;
  canvas.height = height;
  const [a, b] = placeholderColours(prompt);
  const gradient = g.createLinearGradient(0, 0, width, height);
  gradient.addColorStop(0, a);
  gradient.addColorStop(1, b);
  g.fillStyle = gradient;
  g.fillRect(0, 0, width, height);
  g.fillStyle = 'rgba(255,255,255,0.92)';
  g.font = `${Math.max(14, Math.round(width / 24))}px system-ui, sans-serif`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  const words = String(prompt ?? '').split(/\s+/);
  const lines = [];
  let line = '';
  for (const w of words) {
    const next = line ? `${line} ${w}` : w;
    if (g.measureText(next).width > width * 0.8 && line) {
      lines.push(line);
      line = w;
    } else line = next;
  }
  if (line) lines.push(line);
  const step = Math.round(width / 18);
  lines.slice(0, 6).forEach((l, i) => g.fillText(l, width / 2, height / 2 + (i - (Math.min(lines.length, 6) - 1) / 2) * step));
  return canvas.toDataURL('image/png');
}

async function fromImageServer(base, { prompt, width, height }, fetchImpl) {
  const response = await fetchImpl(`${base.replace(/\/$/, '')}/sdapi/v1/txt2img`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ prompt, width, height, steps: 20 }),
  });
  if (!response.ok) throw new Error(`The image server answered HTTP ${response.status}.`);
  const answer = await response.json();
  const image = answer?.images?.[0];
  if (typeof image !== 'string' || !image) throw new Error('The image server sent no picture.');
  return `data:image/png;base64,${image}`;
}

// {source: 'native' | 'image_server' | 'placeholder', url, width, height, answer (the node's),
// errors: [texts of the roads that failed]}.
export async function generateImage(request, { api, storage = globalThis.localStorage, fetchImpl = globalThis.fetch, canvas } = {}) {
  const prompt = String(request?.prompt ?? '').trim();
  if (!prompt) return { source: 'none', errors: ['Describe the picture first.'] };
  const width = clampSize(request.width);
  const height = clampSize(request.height);
  const errors = [];
  let answer = null;
  if (api) {
    try {
      answer = await api.post('/api/generate/image', { ...request, prompt, width, height });
      if (isFinished(answer)) return { source: 'native', url: answer.url, width, height, answer, errors };
      errors.push(answer?.error || 'The node made no picture.');
    } catch (error) {
      errors.push(error?.message ?? String(error));
    }
  }
  let server = '';
  try { server = storage?.getItem(IMAGE_SERVER_KEY) ?? ''; } catch { server = ''; }
  if (server) {
    try {
      return { source: 'image_server', url: await fromImageServer(server, { prompt, width, height }, fetchImpl), width, height, answer, errors };
    } catch (error) {
      errors.push(error?.message ?? String(error));
    }
  }
  return { source: 'placeholder', url: drawPlaceholder(prompt, width, height, canvas), width, height, answer, errors };
}
