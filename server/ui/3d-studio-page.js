// The 3D Studio page: named objects made of primitives, placed and scaled, combined by solid
// booleans, imported from this node, exported, and handed to Vudir Odi. The controls and the agent
// function window.__sivo3DStudioCommand run the same actions:
//   getState; clear; addPrimitive {kind, name, x, y, z, sx, sy, sz, color}; transform {name, x, y,
//   z, sx, sy, sz, ry}; select {name}; remove {name}; boolean {op, a, b, name}; importModel {url,
//   name}; setAnimation {spin}; exportSTL {download}; exportGLTF {download, binary};
//   screenshot; sendToWorldLab.
// An action answers an object; {ok: false, error} when it is refused.
import { THREE, createStage, exportGLTF, exportSTL, frame, installAgent, loadModel, num, refuse, screenshot,
  text, triangleCount } from './studio-3d-kit.js';
import { act as actOn, say as sayOn } from './studio-agent.js';
import { solidBoolean } from './studio-csg.js';

// The hand-over to Vudir Odi: the model as a GLB data address in this tab's session storage (a GLB
// carries its buffers inside, so the importer fetches nothing).
export const WORLD_HANDOFF_KEY = 'sivo-world-lab-import';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const stage = createStage($('studio-canvas'));
const state = { selected: null, spin: false, updated: 0, counter: 0 };
const KINDS = ['box', 'sphere', 'cylinder', 'cone', 'torus', 'wedge'];
const PALETTE = ['#6aa9ff', '#ff9f6a', '#7bd88f', '#e5c07b', '#c678dd', '#56b6c2'];

function wedgeGeometry() {
  // A right triangular prism of unit size: the slope runs from the top back edge to the front.
  const shape = new THREE.Shape([new THREE.Vector2(-0.5, -0.5), new THREE.Vector2(0.5, -0.5), new THREE.Vector2(-0.5, 0.5)]);
  const g = new THREE.ExtrudeGeometry(shape, { depth: 1, bevelEnabled: false });
  g.translate(0, 0, -0.5);
  return g;
}

function geometryFor(kind) {
  switch (kind) {
    case 'box': return new THREE.BoxGeometry(1, 1, 1);
    case 'sphere': return new THREE.SphereGeometry(0.5, 32, 16);
    case 'cylinder': return new THREE.CylinderGeometry(0.5, 0.5, 1, 32);
    case 'cone': return new THREE.ConeGeometry(0.5, 1, 32);
    case 'torus': return new THREE.TorusGeometry(0.4, 0.15, 16, 40);
    case 'wedge': return wedgeGeometry();
    default: return null;
  }
}

const objects = () => stage.content.children;
const find = (name) => objects().find((o) => o.name === name) ?? null;

function uniqueName(base) {
  let name = base;
  for (let n = 2; find(name); n += 1) name = `${base}-${n}`;
  return name;
}

function describe(o) {
  const r = (v) => Math.round(v * 1000) / 1000;
  return { id: o.uuid, name: o.name, kind: o.userData.kind, imported: Boolean(o.userData.imported),
    position: [r(o.position.x), r(o.position.y), r(o.position.z)], scale: [r(o.scale.x), r(o.scale.y), r(o.scale.z)],
    triangles: triangleCount(o) };
}

function snapshot() {
  const list = objects().map(describe);
  return { ok: true, objects: list, objectCount: list.length, selectedId: state.selected ? find(state.selected)?.uuid ?? null : null,
    triangles: triangleCount(stage.content), animations: state.spin ? ['turntable'] : [], playing: state.spin,
    updated: state.updated };
}

function changed(extra = {}) {
  state.updated += 1;
  render();
  return { ...snapshot(), ...extra };
}

function place(o, c) {
  o.position.set(num(c.x, o.position.x), num(c.y, o.position.y), num(c.z, o.position.z));
  o.scale.set(num(c.sx, o.scale.x), num(c.sy, o.scale.y), num(c.sz, o.scale.z));
  if (typeof c.ry === 'number') o.rotation.y = (c.ry * Math.PI) / 180;
}

function addPrimitive(c) {
  const kind = text(c.kind).toLowerCase() || 'box';
  const geometry = geometryFor(kind);
  if (!geometry) return refuse(`unknown primitive kind "${kind}" (one of ${KINDS.join(', ')})`);
  const wanted = text(c.name);
  if (wanted && find(wanted)) return refuse(`an object named "${wanted}" already exists`);
  const color = text(c.color) || PALETTE[state.counter % PALETTE.length];
  state.counter += 1;
  const mesh = new THREE.Mesh(geometry, new THREE.MeshStandardMaterial({ color, roughness: 0.55 }));
  mesh.name = wanted || uniqueName(kind);
  mesh.userData.kind = kind;
  place(mesh, c);
  stage.content.add(mesh);
  state.selected = mesh.name;
  frame(stage);
  return changed({ name: mesh.name, id: mesh.uuid });
}

function named(c, key = 'name') {
  const name = text(c[key]);
  const o = name ? find(name) : null;
  return o ?? refuse(name ? `no object named "${name}"` : `${key} is required`);
}

function booleanOf(c) {
  const op = text(c.op).toLowerCase() || 'subtract';
  const a = named(c, 'a');
  if (a.ok === false) return a;
  const b = named(c, 'b');
  if (b.ok === false) return b;
  if (a === b) return refuse('a boolean needs two different objects');
  if (!a.isMesh || !b.isMesh) return refuse('booleans work on primitives and single meshes');
  const name = text(c.name) || a.name;
  const taken = find(name);
  if (taken && taken !== a && taken !== b) return refuse(`an object named "${name}" already exists`);
  if (!['subtract', 'union', 'intersect'].includes(op)) return refuse('op must be subtract, union or intersect');
  // The solid is made in the studio's coordinates, so it replaces both operands where they stood.
  const geometry = solidBoolean(op, a, b);
  if (geometry.attributes.position.count === 0) return refuse(`the ${op} leaves nothing`);
  const mesh = new THREE.Mesh(geometry, a.material);
  mesh.name = name;
  mesh.userData.kind = 'solid';
  mesh.userData.made = { op, a: a.name, b: b.name };
  stage.content.remove(a, b);
  stage.content.add(mesh);
  state.selected = mesh.name;
  return changed({ name: mesh.name, id: mesh.uuid });
}

async function importModel(c) {
  const url = text(c.url);
  if (!url) return refuse('url is required');
  const model = await loadModel(url);
  model.name = uniqueName(text(c.name) || url.split('/').pop().replace(/\.[^.]*$/, '') || 'model');
  model.userData.kind = 'imported';
  model.userData.imported = true;
  stage.content.add(model);
  state.selected = model.name;
  frame(stage);
  return changed({ name: model.name, id: model.uuid });
}

async function sendToWorldLab() {
  const exported = await exportGLTF(stage, { download: false, binary: true });
  if (exported.ok === false) return exported;
  sessionStorage.setItem(WORLD_HANDOFF_KEY, exported.dataUrl);
  setTimeout(() => { location.href = './world-lab.html?import=studio'; }, 0);
  return { ok: true, status: 'sent', objectCount: objects().length };
}

async function run(c, action) {
  switch (action) {
    case 'getState': return snapshot();
    case 'clear':
      stage.content.clear();
      state.selected = null;
      return changed();
    case 'addPrimitive': return addPrimitive(c);
    case 'transform': {
      const o = named(c);
      if (o.ok === false) return o;
      place(o, c);
      return changed({ name: o.name });
    }
    case 'select': {
      const o = named(c);
      if (o.ok === false) return o;
      state.selected = o.name;
      return changed({ name: o.name });
    }
    case 'remove': {
      const o = named(c);
      if (o.ok === false) return o;
      stage.content.remove(o);
      if (state.selected === o.name) state.selected = null;
      return changed();
    }
    case 'boolean': return booleanOf(c);
    case 'importModel': return importModel(c);
    case 'setAnimation':
      state.spin = c.spin === true;
      return changed();
    case 'exportSTL': return exportSTL(stage, { download: c.download, basename: 'studio-model' });
    case 'exportGLTF': return exportGLTF(stage, { download: c.download, binary: c.binary === true, basename: 'studio-model' });
    case 'screenshot': return screenshot(stage);
    case 'sendToWorldLab':
    case 'sendWorld': return sendToWorldLab();
    default: return refuse(`unknown action "${action}"`);
  }
}

const say = (message, kind) => sayOn($('studio-status'), message, kind);

function render() {
  $('object-list').replaceChildren(...objects().map((o) => {
    const item = document.createElement('li');
    item.dataset.testid = 'object-item';
    item.dataset.name = o.name;
    item.setAttribute('aria-selected', String(o.name === state.selected));
    const label = document.createElement('button');
    label.type = 'button';
    label.className = 'sivo-quiet';
    label.textContent = `${o.name} (${o.userData.kind})`;
    label.addEventListener('click', () => act({ action: 'select', name: o.name }));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'sivo-quiet';
    remove.dataset.testid = 'object-remove';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => act({ action: 'remove', name: o.name }));
    item.append(label, remove);
    return item;
  }));
  const chosen = state.selected ? find(state.selected) : null;
  $('inspector').textContent = chosen ? JSON.stringify(describe(chosen), null, 1) : 'Nothing selected.';
  for (const id of ['boolean-a', 'boolean-b']) {
    const keep = $(id).value;
    $(id).replaceChildren(...objects().map((o) => new Option(o.name, o.name)));
    if (find(keep)) $(id).value = keep;
  }
}

const act = (c) => actOn(window.__sivo3DStudioCommand, $('studio-status'), c);

function wire() {
  $('primitive-add').addEventListener('click', () => act({ action: 'addPrimitive', kind: $('primitive-kind').value }));
  $('boolean-run').addEventListener('click', () => act({ action: 'boolean', op: $('boolean-op').value,
    a: $('boolean-a').value, b: $('boolean-b').value }));
  $('spin').addEventListener('change', (e) => act({ action: 'setAnimation', spin: e.target.checked }));
  $('export-stl').addEventListener('click', () => act({ action: 'exportSTL' }));
  $('export-gltf').addEventListener('click', () => act({ action: 'exportGLTF' }));
  $('export-glb').addEventListener('click', () => act({ action: 'exportGLTF', binary: true }));
  $('send-world').addEventListener('click', () => act({ action: 'sendToWorldLab' }));
  stage.renderer?.setAnimationLoop(() => {
    if (state.spin) stage.content.rotation.y += 0.01;
    stage.draw();
  });
  render();
  say(stage.hasWebGL ? 'Ready.' : 'This browser cannot draw 3D; editing and export still work.', 'info');
  installAgent('__sivo3DStudioCommand', 'sivo-3d-studio-ready', run);
}

wire();
