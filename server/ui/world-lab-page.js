// Vudir Odi, the world editor page. The controls and the agent function window.__sivoWorldLabCommand
// run the same actions:
//   getState; clear; terrain {size, color}; scatter {kind, count, color}; water; setTimeOfDay
//   {preset}; buildRoom {width, depth, height}; addFurniture {kind, x, z, name}; opendoor {name};
//   addActor {x, z, name}; importModel {url, name}; remove {name}; exportSTL {download};
//   exportGLTF {download, binary}; screenshot.
// An action answers an object; {ok: false, error} when it is refused. A world handed over by the
// 3D Studio (world-lab.html?import=studio) is imported before the page answers.
import { THREE, createStage, exportGLTF, exportSTL, frame, installAgent, loadModel, num, refuse, screenshot,
  text, triangleCount } from './studio-3d-kit.js';
import { act as actOn, say as sayOn } from './studio-agent.js';

const WORLD_HANDOFF_KEY = 'sivo-world-lab-import';
const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const stage = createStage($('world-canvas'), { background: '#8fb8de', camera: [40, 30, 50] });

const PRESETS = {
  dawn: { sky: '#f4c7a1', sun: '#ffd2a6', intensity: 0.7, ambient: 0.35, at: [30, 8, 20] },
  noon: { sky: '#8fc3ea', sun: '#ffffff', intensity: 1.1, ambient: 0.55, at: [5, 40, 10] },
  sunset: { sky: '#e98a5f', sun: '#ffb37a', intensity: 0.8, ambient: 0.35, at: [-30, 6, -20] },
  night: { sky: '#0b1326', sun: '#9fb4ff', intensity: 0.25, ambient: 0.12, at: [10, 30, -10] },
};
const FURNITURE = ['table', 'desk', 'chair', 'stool', 'seat', 'bed', 'shelf', 'bookshelf', 'bookcase', 'lamp',
  'window', 'stairs', 'staircase', 'sofa', 'door'];
const SCATTER = ['tree', 'rock', 'bush'];
const world = { terrain: null, water: false, timeOfDay: 'sunset', room: null, updated: 0, scatterRuns: 0 };

const objects = () => stage.content.children;
const find = (name) => objects().find((o) => o.name === name) ?? null;
function uniqueName(base) {
  let name = base;
  for (let n = 2; find(name); n += 1) name = `${base} ${n}`;
  return name;
}

// A small seeded generator, so a scatter of the same count lands the same way every time.
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Gentle hills, flat towards the middle where rooms stand.
function heightAt(x, z) {
  if (!world.terrain) return 0;
  const s = world.terrain.size;
  const edge = Math.min(1, Math.hypot(x, z) / (s * 0.25));
  return edge * (1.6 * Math.sin(x * 0.11) * Math.cos(z * 0.09) + 0.8 * Math.sin((x + z) * 0.23));
}

const material = (color, extra = {}) => new THREE.MeshStandardMaterial({ color, roughness: 0.8, ...extra });
const box = (w, h, d, color) => new THREE.Mesh(new THREE.BoxGeometry(w, h, d), material(color));

function tag(object, name, kind, extra = {}) {
  object.name = name;
  object.userData = { kind, ...extra };
  return object;
}

function snapshot() {
  const list = objects().map((o) => ({ id: o.uuid, name: o.name, kind: o.userData.kind,
    imported: Boolean(o.userData.imported), ...(o.userData.open !== undefined ? { open: o.userData.open } : {}),
    ...(o.userData.count !== undefined ? { count: o.userData.count } : {}) }));
  return { ok: true, objects: list, objectCount: list.length, terrain: world.terrain, water: world.water,
    timeOfDay: world.timeOfDay, room: world.room, triangles: triangleCount(stage.content), updated: world.updated };
}
window.__sivoWorldLabManifest = snapshot;

function changed(extra = {}) {
  world.updated += 1;
  render();
  return { ...snapshot(), ...extra };
}

function terrain(c) {
  const size = Math.min(1000, Math.max(10, num(c.size, 120)));
  const color = text(c.color) || '#5f8f4e';
  find('Terrain')?.removeFromParent();
  world.terrain = { size, color };
  const g = new THREE.PlaneGeometry(size, size, 64, 64);
  g.rotateX(-Math.PI / 2);
  const p = g.attributes.position;
  for (let i = 0; i < p.count; i += 1) p.setY(i, heightAt(p.getX(i), p.getZ(i)));
  g.computeVertexNormals();
  stage.content.add(tag(new THREE.Mesh(g, material(color)), 'Terrain', 'terrain'));
  frame(stage);
  return changed({ name: 'Terrain' });
}

function scatterPiece(kind, color, rnd) {
  if (kind === 'tree') {
    const tree = new THREE.Group();
    const trunk = new THREE.Mesh(new THREE.CylinderGeometry(0.15, 0.2, 1.2, 8), material('#6b4a2f'));
    trunk.position.y = 0.6;
    const crown = new THREE.Mesh(new THREE.ConeGeometry(0.9, 2.2, 10), material(color || '#2f6b35'));
    crown.position.y = 2.2;
    tree.add(trunk, crown);
    tree.scale.setScalar(0.8 + rnd() * 0.6);
    return tree;
  }
  if (kind === 'rock') {
    const rock = new THREE.Mesh(new THREE.DodecahedronGeometry(0.6, 0), material(color || '#8a8a86'));
    rock.scale.set(0.6 + rnd(), 0.4 + rnd() * 0.5, 0.6 + rnd());
    return rock;
  }
  const bush = new THREE.Mesh(new THREE.SphereGeometry(0.6, 10, 8), material(color || '#3d7a3a'));
  bush.scale.y = 0.7;
  return bush;
}

function scatter(c) {
  const kind = text(c.kind).toLowerCase();
  if (!SCATTER.includes(kind)) return refuse(`scatter kind must be one of ${SCATTER.join(', ')}`);
  if (!world.terrain) return refuse('add a terrain before scattering');
  const count = Math.round(num(c.count, 20));
  if (count < 1 || count > 400) return refuse('count must be between 1 and 400');
  world.scatterRuns += 1;
  const rnd = seeded(world.scatterRuns * 7919 + count);
  const group = tag(new THREE.Group(), uniqueName(`${kind[0].toUpperCase()}${kind.slice(1)}s`), 'scatter',
    { scatter: kind, count });
  const half = world.terrain.size * 0.45;
  for (let placed = 0; placed < count;) {
    const x = (rnd() * 2 - 1) * half;
    const z = (rnd() * 2 - 1) * half;
    if (world.room && Math.abs(x) < world.room.width && Math.abs(z) < world.room.depth) continue;
    const piece = scatterPiece(kind, text(c.color), rnd);
    piece.position.set(x, heightAt(x, z), z);
    piece.rotation.y = rnd() * Math.PI * 2;
    group.add(piece);
    placed += 1;
  }
  stage.content.add(group);
  return changed({ name: group.name, count });
}

function water() {
  if (find('Water')) return changed({ name: 'Water' });
  const size = world.terrain?.size ?? 120;
  const sea = new THREE.Mesh(new THREE.PlaneGeometry(size * 1.4, size * 1.4),
    material('#2f6fa8', { transparent: true, opacity: 0.75, roughness: 0.2 }));
  sea.rotation.x = -Math.PI / 2;
  sea.position.y = -0.4;
  stage.content.add(tag(sea, 'Water', 'water'));
  world.water = true;
  return changed({ name: 'Water' });
}

function setTimeOfDay(c) {
  const preset = text(c.preset).toLowerCase();
  const p = PRESETS[preset];
  if (!p) return refuse(`preset must be one of ${Object.keys(PRESETS).join(', ')}`);
  stage.scene.background = new THREE.Color(p.sky);
  stage.sun.color.set(p.sun);
  stage.sun.intensity = p.intensity;
  stage.sun.position.set(...p.at);
  stage.ambient.intensity = p.ambient;
  world.timeOfDay = preset;
  return changed({ preset });
}

// A door on a hinge at its left edge: the leaf turns about the hinge when it opens.
function makeDoor(name) {
  const door = tag(new THREE.Group(), name, 'door', { open: false });
  const leaf = box(0.9, 2.05, 0.06, '#8b5a2b');
  leaf.position.set(0.45, 1.025, 0);
  const hinge = new THREE.Group();
  hinge.name = 'hinge';
  hinge.add(leaf);
  door.add(hinge);
  return door;
}

function buildRoom(c) {
  const width = Math.min(50, Math.max(2, num(c.width, 7)));
  const depth = Math.min(50, Math.max(2, num(c.depth, 6)));
  const height = Math.min(10, Math.max(2.1, num(c.height, 2.8)));
  if (world.room) return refuse('this world already has a room');
  const room = tag(new THREE.Group(), 'Room', 'room', { width, depth, height });
  const floor = box(width, 0.1, depth, '#b89b72');
  floor.position.y = -0.05;
  const wall = (w, d, x, z) => {
    const m = box(w, height, d, '#e6e1d6');
    m.position.set(x, height / 2, z);
    room.add(m);
  };
  room.add(floor);
  wall(width, 0.12, 0, -depth / 2);
  wall(0.12, depth, -width / 2, 0);
  wall(0.12, depth, width / 2, 0);
  // The front wall leaves a doorway 1 m wide in its middle, with the room's door in it.
  const side = (width - 1) / 2;
  wall(side, 0.12, -(side + 1) / 2, depth / 2);
  wall(side, 0.12, (side + 1) / 2, depth / 2);
  const lintel = box(1, height - 2.1, 0.12, '#e6e1d6');
  lintel.position.set(0, 2.1 + (height - 2.1) / 2, depth / 2);
  room.add(lintel);
  stage.content.add(room);
  const door = makeDoor('Room door');
  door.position.set(-0.5, 0, depth / 2);
  stage.content.add(door);
  world.room = { width, depth, height, door: 'Room door' };
  frame(stage);
  return changed({ name: 'Room' });
}

function furniturePiece(kind) {
  const g = new THREE.Group();
  const add = (m, x, y, z) => { m.position.set(x, y, z); g.add(m); };
  switch (kind) {
    case 'table': case 'desk':
      add(box(1.4, 0.06, 0.8, '#8b6b4a'), 0, 0.75, 0);
      for (const [x, z] of [[-0.65, -0.35], [0.65, -0.35], [-0.65, 0.35], [0.65, 0.35]]) add(box(0.06, 0.72, 0.06, '#6b4f35'), x, 0.36, z);
      break;
    case 'chair': case 'stool': case 'seat':
      add(box(0.45, 0.05, 0.45, '#7a5535'), 0, 0.45, 0);
      for (const [x, z] of [[-0.2, -0.2], [0.2, -0.2], [-0.2, 0.2], [0.2, 0.2]]) add(box(0.04, 0.45, 0.04, '#5c3f27'), x, 0.225, z);
      if (kind === 'chair') add(box(0.45, 0.5, 0.05, '#7a5535'), 0, 0.72, -0.2);
      break;
    case 'bed':
      add(box(1.6, 0.35, 2.1, '#6d5a8a'), 0, 0.2, 0);
      add(box(1.6, 0.7, 0.08, '#4d3b63'), 0, 0.45, -1.05);
      break;
    case 'shelf': case 'bookshelf': case 'bookcase':
      add(box(1.0, 1.8, 0.35, '#7b5b3c'), 0, 0.9, 0);
      break;
    case 'lamp':
      add(new THREE.Mesh(new THREE.CylinderGeometry(0.03, 0.03, 1.5, 8), material('#444444')), 0, 0.75, 0);
      add(new THREE.Mesh(new THREE.ConeGeometry(0.25, 0.3, 16, 1, true), material('#f3e2a9', { side: THREE.DoubleSide })), 0, 1.55, 0);
      break;
    case 'window':
      add(box(1.2, 1.0, 0.05, '#a9d4f5'), 0, 1.4, 0);
      break;
    case 'stairs': case 'staircase':
      for (let s = 0; s < 6; s += 1) add(box(1.0, 0.18, 0.28, '#9a7b58'), 0, 0.09 + s * 0.18, s * 0.28);
      break;
    case 'sofa':
      add(box(2.0, 0.45, 0.9, '#5a7a8a'), 0, 0.225, 0);
      add(box(2.0, 0.5, 0.2, '#4a6877'), 0, 0.7, -0.35);
      break;
    default:
      return null;
  }
  return g;
}

function addFurniture(c) {
  let kind = text(c.kind).toLowerCase();
  if (!FURNITURE.includes(kind) && kind.endsWith('s') && FURNITURE.includes(kind.slice(0, -1))) kind = kind.slice(0, -1);
  if (!FURNITURE.includes(kind) && kind.endsWith('es') && FURNITURE.includes(kind.slice(0, -2))) kind = kind.slice(0, -2);
  if (!FURNITURE.includes(kind)) return refuse(`unknown furniture kind "${text(c.kind)}" (one of ${FURNITURE.join(', ')})`);
  const wanted = text(c.name);
  if (wanted && find(wanted)) return refuse(`an object named "${wanted}" already exists`);
  const name = wanted || uniqueName(kind[0].toUpperCase() + kind.slice(1));
  const piece = kind === 'door' ? makeDoor(name) : tag(furniturePiece(kind), name, kind);
  if (kind !== 'door') piece.userData.kind = kind;
  const x = num(c.x, 0);
  const z = num(c.z, 0);
  piece.position.set(x, heightAt(x, z), z);
  stage.content.add(piece);
  return changed({ name });
}

function opendoor(c) {
  const name = text(c.name) || world.room?.door || objects().find((o) => o.userData.kind === 'door')?.name;
  const door = name ? find(name) : null;
  if (!door || door.userData.kind !== 'door') return refuse(name ? `no door named "${name}"` : 'this world has no door');
  door.getObjectByName('hinge').rotation.y = -Math.PI / 2;
  door.userData.open = true;
  return changed({ name });
}

function addActor(c) {
  const name = uniqueName(text(c.name) || 'Actor');
  const actor = tag(new THREE.Group(), name, 'actor');
  const body = new THREE.Mesh(new THREE.CylinderGeometry(0.25, 0.25, 1.2, 12), material('#d9534f'));
  body.position.y = 0.6;
  const head = new THREE.Mesh(new THREE.SphereGeometry(0.22, 12, 10), material('#f1c27d'));
  head.position.y = 1.45;
  actor.add(body, head);
  const x = num(c.x, 0);
  const z = num(c.z, 2);
  actor.position.set(x, heightAt(x, z), z);
  stage.content.add(actor);
  return changed({ name });
}

async function importModel(c) {
  const url = text(c.url);
  if (!url) return refuse('url is required');
  const model = await loadModel(url);
  tag(model, uniqueName(text(c.name) || url.split('/').pop().replace(/\.[^.]*$/, '') || 'Model'), 'imported',
    { imported: true });
  stage.content.add(model);
  frame(stage);
  return changed({ name: model.name });
}

function clear() {
  stage.content.clear();
  Object.assign(world, { terrain: null, water: false, room: null });
  return changed();
}

async function run(c, action) {
  switch (action) {
    case 'getState': return snapshot();
    case 'clear': return clear();
    case 'terrain': return terrain(c);
    case 'scatter': return scatter(c);
    case 'water': return water();
    case 'setTimeOfDay': return setTimeOfDay(c);
    case 'buildRoom': return buildRoom(c);
    case 'addFurniture': return addFurniture(c);
    case 'opendoor': return opendoor(c);
    case 'addActor': return addActor(c);
    case 'importModel': return importModel(c);
    case 'remove': {
      const o = find(text(c.name));
      if (!o) return refuse(`no object named "${text(c.name)}"`);
      o.removeFromParent();
      if (o.name === 'Terrain') world.terrain = null;
      if (o.name === 'Water') world.water = false;
      if (o.name === 'Room') world.room = null;
      return changed();
    }
    case 'exportSTL': return exportSTL(stage, { download: c.download, basename: 'world' });
    case 'exportGLTF': return exportGLTF(stage, { download: c.download, binary: c.binary === true, basename: 'world' });
    case 'screenshot': return screenshot(stage);
    default: return refuse(`unknown action "${action}"`);
  }
}

// The 3D Studio's hand-over: its model as a GLB data address, imported once. The bytes are decoded
// here: the page's policy lets it fetch only from this node.
async function importHandoff() {
  if (new URLSearchParams(location.search).get('import') !== 'studio') return;
  const address = sessionStorage.getItem(WORLD_HANDOFF_KEY) ?? '';
  sessionStorage.removeItem(WORLD_HANDOFF_KEY);
  const comma = address.indexOf(',');
  if (!address.startsWith('data:model/gltf-binary;base64,') || comma < 0) return say('The 3D Studio handed nothing over.', 'error');
  const binary = atob(address.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  const { GLTFLoader } = await import('/vendor/lib/three/loaders/GLTFLoader.js');
  const gltf = await new GLTFLoader().parseAsync(bytes.buffer, '');
  stage.content.add(tag(gltf.scene, uniqueName('Studio model'), 'imported', { imported: true }));
  frame(stage);
  changed();
}

const say = (message, kind) => sayOn($('world-status'), message, kind);

function render() {
  $('object-list').replaceChildren(...objects().map((o) => {
    const item = document.createElement('li');
    item.dataset.testid = 'object-item';
    item.dataset.name = o.name;
    item.textContent = `${o.name} (${o.userData.kind})`;
    return item;
  }));
  $('inspector').textContent = JSON.stringify({ terrain: world.terrain, water: world.water, timeOfDay: world.timeOfDay,
    room: world.room, objects: objects().length }, null, 1);
}

const act = (c) => actOn(window.__sivoWorldLabCommand, $('world-status'), c);

async function wire() {
  $('furniture-kind').replaceChildren(...FURNITURE.map((k) => new Option(k, k)));
  $('terrain-add').addEventListener('click', () => act({ action: 'terrain', size: 120 }));
  $('water-add').addEventListener('click', () => act({ action: 'water' }));
  $('time-of-day').addEventListener('change', (e) => act({ action: 'setTimeOfDay', preset: e.target.value }));
  $('scatter-add').addEventListener('click', () => act({ action: 'scatter', kind: $('scatter-kind').value,
    count: Number($('scatter-count').value) }));
  $('room-add').addEventListener('click', () => act({ action: 'buildRoom', width: 7, depth: 6, height: 2.8 }));
  $('furniture-add').addEventListener('click', () => act({ action: 'addFurniture', kind: $('furniture-kind').value }));
  $('door-open').addEventListener('click', () => act({ action: 'opendoor' }));
  $('actor-add').addEventListener('click', () => act({ action: 'addActor' }));
  $('export-stl').addEventListener('click', () => act({ action: 'exportSTL' }));
  $('export-gltf').addEventListener('click', () => act({ action: 'exportGLTF' }));
  setTimeOfDay({ preset: 'sunset' });
  try {
    await importHandoff();
  } catch (e) {
    say('The 3D Studio model could not be read: ' + String(e?.message ?? e), 'error');
  }
  render();
  installAgent('__sivoWorldLabCommand', 'sivo-world-lab-ready', run);
}

wire();
