// What the 3D Studio and Vudir Odi pages share: one Three.js scene drawn into the page's canvas,
// its exports (binary STL, glTF JSON or GLB), a PNG of the canvas, models imported from this
// node's own origin, and the agent function a headless drive calls.
//
// An export answers {ok, format, dataUrl | text} when asked with download false, else saves a
// file through the browser's download and answers {ok, format, filename, bytes}. Only the scene's
// own objects are exported: lights, helpers and the grid are left out.
import * as THREE from 'three';
import { GLTFExporter } from '/vendor/lib/three/exporters/GLTFExporter.js';
import { STLExporter } from '/vendor/lib/three/exporters/STLExporter.js';
import { GLTFLoader } from '/vendor/lib/three/loaders/GLTFLoader.js';
import { STLLoader } from '/vendor/lib/three/loaders/STLLoader.js';
import { OBJLoader } from '/vendor/lib/three/loaders/OBJLoader.js';
import { OrbitControls } from '/vendor/lib/three/OrbitControls.js';

export { THREE };

export { refuse, num, text, installAgent } from './studio-agent.js';
import { refuse } from './studio-agent.js';

// A scene in `canvas`: camera, orbit controls, lights, and a group `content` holding what the
// page exports. The drawing buffer is kept so the canvas can be read back as a PNG.
export function createStage(canvas, { background = '#1b1f24', camera = [6, 5, 8] } = {}) {
  let renderer = null;
  try {
    renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
  } catch (e) {
    renderer = null;  // no WebGL: the scene is still edited and exported, only not drawn
  }
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(background);
  const view = new THREE.PerspectiveCamera(50, 1, 0.05, 2000);
  view.position.set(...camera);
  const controls = renderer ? new OrbitControls(view, canvas) : null;
  const ambient = new THREE.AmbientLight(0xffffff, 0.45);
  const sun = new THREE.DirectionalLight(0xffffff, 0.9);
  sun.position.set(5, 10, 7);
  scene.add(ambient, sun);
  const content = new THREE.Group();
  content.name = 'content';
  scene.add(content);

  function resize() {
    const w = canvas.clientWidth || 800;
    const h = canvas.clientHeight || 600;
    view.aspect = w / h;
    view.updateProjectionMatrix();
    if (renderer) renderer.setSize(w, h, false);
  }
  function draw() {
    resize();
    controls?.update();
    renderer?.render(scene, view);
  }
  if (renderer) renderer.setAnimationLoop(draw);
  return { scene, camera: view, content, ambient, sun, renderer, draw, hasWebGL: renderer !== null };
}

// Aim the camera at everything in `content`.
export function frame(stage) {
  const box = new THREE.Box3().setFromObject(stage.content);
  if (box.isEmpty()) return;
  const size = box.getSize(new THREE.Vector3()).length() || 1;
  const centre = box.getCenter(new THREE.Vector3());
  stage.camera.position.copy(centre).add(new THREE.Vector3(0.7, 0.55, 0.9).multiplyScalar(size));
  stage.camera.lookAt(centre);
}

export function triangleCount(object) {
  let count = 0;
  object.traverse((o) => {
    if (!o.isMesh || !o.geometry) return;
    const g = o.geometry;
    count += (g.index ? g.index.count : g.attributes.position.count) / 3;
  });
  return Math.round(count);
}

function saveBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
}

function bytesToDataUrl(bytes, mime) {
  let binary = '';
  const view = new Uint8Array(bytes);
  for (let i = 0; i < view.length; i += 0x8000) binary += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return `data:${mime};base64,${btoa(binary)}`;
}

function exportable(stage) {
  stage.content.updateMatrixWorld(true);
  return stage.content;
}

export function exportSTL(stage, { download = true, basename = 'model' } = {}) {
  if (triangleCount(stage.content) === 0) return refuse('the scene has no geometry to export');
  const view = new STLExporter().parse(exportable(stage), { binary: true });
  const bytes = view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength);
  if (download === false) return { ok: true, format: 'stl', dataUrl: bytesToDataUrl(bytes, 'model/stl') };
  const filename = `${basename}.stl`;
  saveBlob(new Blob([bytes], { type: 'model/stl' }), filename);
  return { ok: true, format: 'stl', filename, bytes: bytes.byteLength };
}

export async function exportGLTF(stage, { download = true, binary = false, basename = 'model' } = {}) {
  if (stage.content.children.length === 0) return refuse('the scene has no objects to export');
  const result = await new GLTFExporter().parseAsync(exportable(stage), { binary });
  if (binary) {
    if (download === false) return { ok: true, format: 'glb', dataUrl: bytesToDataUrl(result, 'model/gltf-binary') };
    const filename = `${basename}.glb`;
    saveBlob(new Blob([result], { type: 'model/gltf-binary' }), filename);
    return { ok: true, format: 'glb', filename, bytes: result.byteLength };
  }
  const doc = JSON.stringify(result);
  if (download === false) return { ok: true, format: 'gltf', text: doc };
  const filename = `${basename}.gltf`;
  saveBlob(new Blob([doc], { type: 'model/gltf+json' }), filename);
  return { ok: true, format: 'gltf', filename, bytes: doc.length };
}

export function screenshot(stage) {
  if (!stage.hasWebGL) return refuse('this browser has no WebGL to draw the scene');
  stage.draw();
  return { ok: true, format: 'png', dataUrl: stage.renderer.domElement.toDataURL('image/png') };
}

// A model from this node's own origin (a path, or an address of the same origin), by extension.
export async function loadModel(url) {
  let address;
  try {
    address = new URL(url, location.href);
  } catch (e) {
    throw new Error('not an address: ' + url);
  }
  if (address.origin !== location.origin) throw new Error('only models served by this node can be imported');
  const ext = address.pathname.toLowerCase().split('.').pop();
  const response = await fetch(address, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(`the model answered HTTP ${response.status}`);
  const bytes = await response.arrayBuffer();
  if (ext === 'glb' || ext === 'gltf') {
    const gltf = await new GLTFLoader().parseAsync(bytes, address.href.replace(/[^/]*$/, ''));
    return gltf.scene;
  }
  const material = new THREE.MeshStandardMaterial({ color: '#b8c4d0', roughness: 0.6 });
  if (ext === 'stl') return new THREE.Mesh(new STLLoader().parse(bytes), material);
  if (ext === 'obj') return new OBJLoader().parse(new TextDecoder().decode(bytes));
  throw new Error('the model must be a .glb, .gltf, .obj or .stl file');
}
