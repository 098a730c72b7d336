// Where a task runs: on this device or on the server (and through it the rest of the person's
// devices). A task is classified by its words into a kind and a weight; the decision then weighs
// the device's capabilities (cores, memory, a GPU), the network (offline, metered, slow) and the
// battery (low and not charging). `routeTask` is pure, so the rules are testable; `readDevice`
// gathers the facts the browser offers.

export const KINDS = Object.freeze(['chat', 'code', 'image', 'video', 'research', 'document', 'system']);

const KIND_WORDS = [
  ['video', /\b(video|clip|animation|animate|film|movie|render (a|the) (scene|shot))\b/i],
  ['image', /\b(image|picture|photo|drawing|draw|illustration|logo|icon|poster|wallpaper|paint)\b/i],
  ['code', /\b(code|function|script|program|app|website|web page|html|css|javascript|python|bug|compile|refactor|repository|api)\b/i],
  ['research', /\b(research|search|look up|find out|compare|sources|latest|news|investigate)\b/i],
  ['document', /\b(document|pdf|spreadsheet|report|summari[sz]e|essay|letter|translate)\b/i],
  ['system', /\b(timer|remind|reminder|alarm|battery|volume|brightness|open|settings)\b/i],
];
// Kinds that need a model beyond a small chat model however short the request.
const HEAVY_KINDS = new Set(['image', 'video', 'code', 'research']);

// {kind, weight}: the first kind whose words the text holds (chat otherwise); heavy for the kinds
// above, for long requests and for requests with several steps.
export function classifyTask(text) {
  const body = String(text ?? '');
  const kind = KIND_WORDS.find(([, words]) => words.test(body))?.[0] ?? 'chat';
  const steps = (body.match(/\b(then|after that|and also|finally)\b|^\s*\d+[.)]/gim) ?? []).length;
  const heavy = HEAVY_KINDS.has(kind) || body.length > 600 || steps >= 2;
  return { kind, weight: heavy ? 'heavy' : 'light' };
}

// A device able to run heavy work itself: a GPU, or at least 8 cores and 8 GB of memory.
export function isCapable(device = {}) {
  return Boolean(device.gpu) || ((device.cores ?? 0) >= 8 && (device.memoryGb ?? 0) >= 8);
}

// {where: 'local' | 'remote', reason}. `device` {cores, memoryGb, gpu}, `network` {online,
// metered, slow}, `battery` {level 0..1, charging}, `server` whether the server answers.
export function routeTask(task, { device = {}, network = { online: true }, battery = null, server = true } = {}) {
  const { kind, weight } = typeof task === 'string' ? classifyTask(task) : task;
  const reachable = network.online !== false && server;
  if (!reachable) return { where: 'local', kind, weight, reason: 'offline' };
  if ((kind === 'image' || kind === 'video') && !device.gpu) return { where: 'remote', kind, weight, reason: 'needs_gpu' };
  const lowBattery = battery && !battery.charging && Number(battery.level) <= 0.2;
  if (lowBattery && weight === 'heavy') return { where: 'remote', kind, weight, reason: 'low_battery' };
  if (weight === 'heavy' && !isCapable(device)) return { where: 'remote', kind, weight, reason: 'device_too_small' };
  // Light work stays here when the network is costly or slow; otherwise a device able to run the
  // work keeps it, and a small one leaves it to the server's models.
  if (weight === 'light' && (network.metered || network.slow)) return { where: 'local', kind, weight, reason: 'network_costly' };
  if (weight === 'light' && kind === 'system') return { where: 'local', kind, weight, reason: 'device_action' };
  return { where: isCapable(device) ? 'local' : 'remote', kind, weight, reason: 'default' };
}

// What this browser tells of its device, network and battery (each part absent when it does not).
export async function readDevice(nav = globalThis.navigator) {
  const device = { cores: nav?.hardwareConcurrency ?? 0, memoryGb: nav?.deviceMemory ?? 0, gpu: Boolean(nav?.gpu) };
  const connection = nav?.connection;
  const network = {
    online: nav?.onLine !== false,
    metered: Boolean(connection?.saveData),
    slow: ['slow-2g', '2g'].includes(connection?.effectiveType),
  };
  let battery = null;
  try {
    const b = await nav?.getBattery?.();
    if (b) battery = { level: b.level, charging: b.charging };
  } catch {
    battery = null;
  }
  return { device, network, battery };
}
