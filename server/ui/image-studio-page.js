// The Image Studio page: a canvas of a chosen size and background with layers drawn bottom to top,
// flattened into one PNG. The controls and the agent function window.__sivoImageStudioCommand run
// the same actions:
//   getState; newCanvas {width, height, background}; fill {color, name}; addShape {kind (rect,
//   ellipse, line), x, y, w, h, color, lineWidth, name}; addText {text, x, y, size, color, name};
//   addImage {url, x, y, w, h, name}; setLayer {id | name, visible, rename}; moveLayer {id | name,
//   to (up, down, top, bottom)}; removeLayer {id | name}; getImage {download}; screenshot.
// An action answers an object; {ok: false, error} when it is refused. Images come from this node
// only, so the canvas is never tainted and always exports.

import { act as actOn, installAgent, num, refuse, say as sayOn, text } from './studio-agent.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const SHAPES = ['rect', 'ellipse', 'line'];
const MOVES = ['up', 'down', 'top', 'bottom'];
const COLOR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;

const canvas = $('image-canvas');
const state = { width: 1024, height: 768, background: '#ffffff', layers: [], next: 1, updated: 0 };

function color(value, fallback) {
  const c = text(value);
  return c === '' ? fallback : COLOR.test(c) ? c : null;
}

function draw() {
  canvas.width = state.width;
  canvas.height = state.height;
  const g = canvas.getContext('2d');
  g.fillStyle = state.background;
  g.fillRect(0, 0, state.width, state.height);
  for (const layer of state.layers) {
    if (!layer.visible) continue;
    const p = layer.props;
    g.save();
    g.fillStyle = p.color;
    g.strokeStyle = p.color;
    if (layer.kind === 'fill') {
      g.fillRect(0, 0, state.width, state.height);
    } else if (layer.kind === 'rect') {
      g.fillRect(p.x, p.y, p.w, p.h);
    } else if (layer.kind === 'ellipse') {
      g.beginPath();
      g.ellipse(p.x + p.w / 2, p.y + p.h / 2, Math.abs(p.w / 2), Math.abs(p.h / 2), 0, 0, Math.PI * 2);
      g.fill();
    } else if (layer.kind === 'line') {
      g.lineWidth = p.lineWidth;
      g.beginPath();
      g.moveTo(p.x, p.y);
      g.lineTo(p.x + p.w, p.y + p.h);
      g.stroke();
    } else if (layer.kind === 'text') {
      g.font = `${p.size}px system-ui, sans-serif`;
      g.textBaseline = 'top';
      g.fillText(p.text, p.x, p.y);
    } else if (layer.kind === 'image') {
      g.drawImage(p.bitmap, p.x, p.y, p.w, p.h);
    }
    g.restore();
  }
}

function describe(layer) {
  const { bitmap, ...props } = layer.props;
  return { id: layer.id, name: layer.name, kind: layer.kind, visible: layer.visible, ...props };
}

function snapshot() {
  // hasImage: a canvas was made or drawn on; the untouched page holds no picture yet.
  return { ok: true, width: state.width, height: state.height, background: state.background,
    layers: state.layers.map(describe), layerCount: state.layers.length, updated: state.updated,
    hasImage: state.updated > 0 };
}

function changed(extra = {}) {
  state.updated += 1;
  draw();
  render();
  return { ...snapshot(), ...extra };
}

function addLayer(kind, name, props) {
  const id = `layer-${state.next}`;
  state.next += 1;
  const layer = { id, name: text(name) || `${kind} ${state.next - 1}`, kind, visible: true, props };
  state.layers.push(layer);
  return changed({ id, name: layer.name });
}

function find(c) {
  const key = text(c.id) || text(c.name);
  const layer = state.layers.find((l) => l.id === key) ?? state.layers.find((l) => l.name === key);
  return layer ?? refuse(key ? `no layer "${key}"` : 'id or name is required');
}

function box(c) {
  return { x: num(c.x, 0), y: num(c.y, 0), w: num(c.w, state.width / 4), h: num(c.h, state.height / 4) };
}

async function addImage(c) {
  const url = text(c.url);
  if (!url) return refuse('url is required');
  let address;
  try {
    address = new URL(url, location.href);
  } catch (e) {
    return refuse('not an address: ' + url);
  }
  if (address.origin !== location.origin) return refuse('only images served by this node can be placed');
  const response = await fetch(address, { credentials: 'same-origin' });
  if (!response.ok) return refuse(`the image answered HTTP ${response.status}`);
  const bitmap = await createImageBitmap(await response.blob());
  const place = box(c);
  return addLayer('image', c.name || address.pathname.split('/').pop(), { ...place,
    w: num(c.w, bitmap.width), h: num(c.h, bitmap.height), color: '#000000', url: address.pathname, bitmap });
}

function image(download) {
  draw();
  const dataUrl = canvas.toDataURL('image/png');
  if (download === false) return { ok: true, format: 'png', dataUrl, width: state.width, height: state.height };
  const a = document.createElement('a');
  a.href = dataUrl;
  a.download = 'image.png';
  document.body.append(a);
  a.click();
  a.remove();
  return { ok: true, format: 'png', filename: 'image.png', width: state.width, height: state.height };
}

async function run(c, action) {
  switch (action) {
    case 'getState': return snapshot();
    case 'newCanvas': {
      const width = Math.round(num(c.width, 1024));
      const height = Math.round(num(c.height, 768));
      if (width < 16 || width > 4096 || height < 16 || height > 4096) return refuse('width and height must be 16 to 4096');
      const background = color(c.background, '#ffffff');
      if (!background) return refuse('background must be a #rgb or #rrggbb colour');
      Object.assign(state, { width, height, background, layers: [] });
      return changed();
    }
    case 'fill': {
      const fill = color(c.color, null);
      if (!fill) return refuse('color must be a #rgb or #rrggbb colour');
      return addLayer('fill', c.name, { color: fill });
    }
    case 'addShape': {
      const kind = text(c.kind).toLowerCase() || 'rect';
      if (!SHAPES.includes(kind)) return refuse(`shape kind must be one of ${SHAPES.join(', ')}`);
      const fill = color(c.color, '#10a37f');
      if (!fill) return refuse('color must be a #rgb or #rrggbb colour');
      return addLayer(kind, c.name, { ...box(c), color: fill, lineWidth: Math.max(1, num(c.lineWidth, 4)) });
    }
    case 'addText': {
      const words = typeof c.text === 'string' ? c.text : '';
      if (!words.trim()) return refuse('text is required');
      const fill = color(c.color, '#111111');
      if (!fill) return refuse('color must be a #rgb or #rrggbb colour');
      return addLayer('text', c.name, { text: words.slice(0, 500), x: num(c.x, 16), y: num(c.y, 16),
        size: Math.min(400, Math.max(6, num(c.size, 48))), color: fill });
    }
    case 'addImage': return addImage(c);
    case 'setLayer': {
      const layer = find(c);
      if (layer.ok === false) return layer;
      if (typeof c.visible === 'boolean') layer.visible = c.visible;
      if (text(c.rename)) layer.name = text(c.rename);
      return changed({ id: layer.id });
    }
    case 'moveLayer': {
      const layer = find(c);
      if (layer.ok === false) return layer;
      const to = text(c.to).toLowerCase();
      if (!MOVES.includes(to)) return refuse(`to must be one of ${MOVES.join(', ')}`);
      const at = state.layers.indexOf(layer);
      state.layers.splice(at, 1);
      const index = { up: Math.min(at + 1, state.layers.length), down: Math.max(at - 1, 0), top: state.layers.length,
        bottom: 0 }[to];
      state.layers.splice(index, 0, layer);
      return changed({ id: layer.id });
    }
    case 'removeLayer': {
      const layer = find(c);
      if (layer.ok === false) return layer;
      state.layers.splice(state.layers.indexOf(layer), 1);
      return changed();
    }
    case 'getImage': return image(c.download);
    case 'screenshot': return image(false);
    default: return refuse(`unknown action "${action}"`);
  }
}

const say = (message, kind) => sayOn($('image-status'), message, kind);

function render() {
  // Top layer first, as a stack reads.
  $('layer-list').replaceChildren(...[...state.layers].reverse().map((layer) => {
    const item = document.createElement('li');
    item.dataset.testid = 'layer-item';
    item.dataset.id = layer.id;
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'sivo-quiet';
    toggle.dataset.testid = 'layer-toggle';
    toggle.textContent = `${layer.visible ? 'Hide' : 'Show'} ${layer.name}`;
    toggle.addEventListener('click', () => act({ action: 'setLayer', id: layer.id, visible: !layer.visible }));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'sivo-quiet';
    remove.dataset.testid = 'layer-remove';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => act({ action: 'removeLayer', id: layer.id }));
    item.append(toggle, remove);
    return item;
  }));
}

let command = null;
const act = (c) => actOn(command, $('image-status'), c);

function wire() {
  $('canvas-new').addEventListener('click', () => act({ action: 'newCanvas', width: Number($('canvas-width').value),
    height: Number($('canvas-height').value), background: $('canvas-background').value }));
  $('shape-add').addEventListener('click', () => act({ action: 'addShape', kind: $('shape-kind').value,
    color: $('shape-color').value, x: state.width / 4, y: state.height / 4 }));
  $('text-add').addEventListener('click', () => act({ action: 'addText', text: $('text-value').value }));
  $('export-png').addEventListener('click', () => act({ action: 'getImage' }));
  draw();
  render();
  say('Ready.', 'info');
  command = installAgent('__sivoImageStudioCommand', 'sivo-image-studio-ready', run);
}

wire();
