// Checks of the shared scripts' own rules, run by node's test runner without a browser:
//   node --test server/ui/assistant_scripts_test.mjs
// (what they ask of the server is driven against the running node by the browser tests).
import assert from 'node:assert/strict';
import test from 'node:test';

import { KnowledgeBase, tokenize } from './local-knowledge.js';
import { classifyTask, routeTask } from './task-router.js';
import { calculate, classifyIntent, convert, decomposeTask, directAnswer, parseDuration, runLocalOperator, validateOutput } from './local-sivo-system.js';
import { VoiceActivation, matchWakeWord } from './voice-activation.js';
import { sendVoiceCommand } from './hey-sivo-voice-client.js';
import { analyseFailures, failureSignature, loadFailures, recordFailure } from './self-improve.js';
import { checkFiles, parseFiles, runPipeline } from './local-swarm.js';
import { ECHO_PREFIX, LocalEngine, chooseBackend, pickLane, streamPieces } from './local-engine.js';
import { IMAGE_SERVER_KEY, clampSize, generateImage, isFinished } from './image-gen.js';
import { pushBody } from './sync-engine.js';

function memory() {
  const map = new Map();
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), removeItem: (k) => map.delete(k) };
}

test('the knowledge base ranks by shared rare words, keeps its documents and refuses empty ones', () => {
  const storage = memory();
  const kb = new KnowledgeBase(storage);
  kb.add({ title: 'Fern care', text: 'Ferns like shade and damp soil; mist the fronds.' });
  kb.add({ title: 'Cactus care', text: 'Cacti like sun and dry soil. Water them rarely.' });
  kb.add({ title: 'Soil', text: 'Soil soil soil soil soil soil soil soil, a long text about soil and more soil.' });
  assert.deepEqual(kb.search('damp shade').map((h) => h.title), ['Fern care']);
  // A word every document holds weighs little; the rare one decides.
  assert.equal(kb.search('soil rarely')[0].title, 'Cactus care');
  assert.deepEqual(kb.search('nothing matches this'), []);
  assert.deepEqual(kb.add({ title: 'x', text: '   ' }), { error: 'A document needs some text.' });
  // Another instance over the same storage sees the same documents; a removal is kept too.
  const again = new KnowledgeBase(storage);
  assert.equal(again.list().length, 3);
  assert.equal(again.remove(1), true);
  assert.equal(new KnowledgeBase(storage).search('damp shade').length, 0);
  assert.deepEqual(tokenize('Grüße, 東京 and a B-2!'), ['grüße', '東京', '2']);
  // The server's notes replace their own earlier copies only; the person's documents stay.
  const mirror = new KnowledgeBase(memory());
  mirror.add({ title: 'Mine', text: 'Bicycle gears need oil.' });
  assert.equal(mirror.replaceSource('notes', [{ title: 'Old', text: 'Tulips in autumn.' }]), 1);
  assert.equal(mirror.replaceSource('notes', [{ title: 'New', text: 'Tulips in October.' }, { text: '  ' }]), 1);
  assert.deepEqual(mirror.list().map((d) => d.title), ['Mine', 'New']);
  assert.deepEqual(mirror.search('tulips').map((h) => h.title), ['New']);
});

test('a task is routed by its kind and weight, the device, the network and the battery', () => {
  const strong = { cores: 16, memoryGb: 32, gpu: true };
  const phone = { cores: 4, memoryGb: 4, gpu: false };
  const cases = [
    ['Draw a picture of a fox', { device: phone }, 'remote', 'needs_gpu'],
    ['Draw a picture of a fox', { device: strong }, 'local', 'default'],
    ['Build a website for my bakery', { device: phone }, 'remote', 'device_too_small'],
    ['Build a website for my bakery', { device: strong, battery: { level: 0.1, charging: false } }, 'remote', 'low_battery'],
    ['Build a website for my bakery', { device: phone, network: { online: false } }, 'local', 'offline'],
    ['Build a website for my bakery', { device: phone, server: false }, 'local', 'offline'],
    ['How are you?', { device: phone, network: { online: true, metered: true } }, 'local', 'network_costly'],
    ['Set a timer for 5 minutes', { device: phone }, 'local', 'device_action'],
    ['How are you?', { device: phone }, 'remote', 'default'],
  ];
  for (const [text, facts, where, reason] of cases) {
    const route = routeTask(text, facts);
    assert.deepEqual([route.where, route.reason], [where, reason], text);
  }
  assert.deepEqual(classifyTask('Open the file, then count the lines, then summarise it'), { kind: 'document', weight: 'heavy' });
  assert.deepEqual(classifyTask('Hello there'), { kind: 'chat', weight: 'light' });
});

test('the on-device assistant answers what needs no model and leaves the rest to it', async () => {
  const timers = [];
  const context = { rates: { USD: 1, EUR: 0.9 }, battery: { level: 0.42, charging: true }, onTimer: (t) => timers.push(t) };
  const cases = [
    ['What is 3 plus 4?', 'calculate', '7'],
    ['(2 + 3) * 4 ^ 2', 'calculate', '80'],
    ['square root of 81', 'calculate', '9'],
    ['5 km in miles', 'convert', '5 km is 3.107 miles.'],
    ['100 f to c', 'convert', '100 f is 37.778 c.'],
    ['20 usd to eur', 'convert', '20 USD is about 18 EUR.'],
    ['Set a timer for 1 hour 30 minutes', 'timer', 'Timer set for 5400 seconds.'],
    ['Remind me to water the plants in 10 minutes', 'reminder', 'I will remind you to water the plants in 10 min.'],
    ['How is my battery?', 'battery', 'Battery at 42%, charging.'],
  ];
  for (const [message, intent, text] of cases) {
    assert.equal(classifyIntent(message).intent, intent, message);
    assert.deepEqual(await directAnswer(message, context), { intent, text }, message);
  }
  assert.deepEqual(timers.map((t) => [t.label, t.ms]), [['Timer', 5400000], ['water the plants', 600000]]);
  // Left to the model: a conversion without rates, arithmetic that does not parse, plain chat.
  for (const message of ['20 usd to chf', 'what is 3 + ', 'Tell me about ferns']) assert.equal(await directAnswer(message, context), null, message);
  assert.equal(calculate('2 / 0'), null);
  assert.equal(convert('3 kg to miles'), null);
  assert.equal(parseDuration('no time here'), null);
});

test('the local operator cuts a task into steps and retries a step whose output fails its check', async () => {
  assert.deepEqual(decomposeTask('Open the notes, then count them and then write a summary'), ['Open the notes', 'count them', 'write a summary']);
  assert.deepEqual(decomposeTask('1. fetch\n2. parse\n- store'), ['fetch', 'parse', 'store']);
  assert.deepEqual(validateOutput('write the html code', 'Sure, here it is'), { ok: false, why: 'no_code' });
  const asked = [];
  const steps = await runLocalOperator('say hello, then write code for a button', {
    runStep: async (step) => (step.startsWith('write') ? 'I would rather not.' : 'Hello!'),
    fallback: async (step, why) => {
      asked.push([step, why]);
      return '<button>OK</button>';
    },
  });
  assert.deepEqual(steps.map((s) => [s.step, s.ok]), [['say hello', true], ['write code for a button', true]]);
  assert.deepEqual(asked, [['write code for a button', 'no_code']]);
});

test('only the wake words wake the listener, and the words after them are the command', async () => {
  const cases = [
    ['Hey Sivo, what time is it?', true, 'what time is it'],
    ['OK sivo', true, ''],
    ['okay, Sivo: lights on', true, 'lights on'],
    ['hey civo turn it up', true, 'turn it up'],
    ['I said hey sivo yesterday', false, ''],
    ['hey siri', false, ''],
    ['', false, ''],
  ];
  for (const [transcript, woke, command] of cases) assert.deepEqual(matchWakeWord(transcript), { woke, command }, transcript);
  // Woken without a command, the next utterance is the command; it goes to the voice route.
  const sent = [];
  const api = { post: async (path, body) => (sent.push([path, body]), { mode: 'chat', transcript: body.transcript }) };
  const commands = [];
  const voice = new VoiceActivation({ api, onCommand: (c) => commands.push(c.transcript), recognitionClass: class {}, doc: null });
  assert.equal(await voice.heard('the weather is nice'), null);
  assert.equal(await voice.heard('Hey Sivo'), null);
  assert.deepEqual(await voice.heard('open my notes'), { mode: 'chat', transcript: 'open my notes' });
  assert.deepEqual(sent, [['/api/voice/command', { transcript: 'open my notes' }]]);
  assert.deepEqual(commands, ['open my notes']);
  // The voice client turns a refused request into {error} rather than throwing into the listener.
  const refusing = { post: async () => { throw new Error('HTTP 503'); } };
  assert.deepEqual(await sendVoiceCommand(refusing, 'lights on'), { error: 'HTTP 503' });
});

test('failures are counted by signature and grouped into causes with a proposed fix', () => {
  assert.equal(failureSignature('api_0', 'GET http://127.0.0.1:18000/api/x failed after 3012 ms'),
    failureSignature('api_0', 'GET http://127.0.0.1:18001/api/x failed after 12 ms'));
  const storage = memory();
  for (let i = 0; i < 3; i++) recordFailure({ kind: 'api_0', message: `The server cannot be reached. (${i})`, at: i }, storage);
  recordFailure({ kind: 'api_401', message: 'Please sign in again.', at: 5 }, storage);
  recordFailure({ kind: 'script', message: "TypeError: Cannot read properties of undefined (reading 'x')", at: 6 }, storage);
  const kept = loadFailures(storage);
  assert.equal(kept.length, 3);
  const groups = analyseFailures(kept);
  assert.deepEqual(groups.map((g) => [g.cause, g.count]), [['network', 3], ['script', 1], ['sign_in', 1]]);
  assert.match(groups[0].fix, /node is running/);
  assert.deepEqual(analyseFailures([]), []);
});

test('the browser pipeline reads named files, checks them, asks for fixes and hands off what stays broken', async () => {
  const answer = [
    'Here:', '```html index.html', '<html><body><script src="app.js"></script></body></html>', '```',
    '**app.js**', '```js', 'console.log((1);', '```',
    '```css ../escape.css', 'a{}', '```',
  ].join('\n');
  const files = parseFiles(answer);
  assert.deepEqual(files.map((f) => f.path), ['index.html', 'app.js']);
  assert.deepEqual(checkFiles(files), ['app.js has unbalanced brackets.']);
  assert.deepEqual(checkFiles(parseFiles('```html\n<div>no page</div><link href="style.css">\n```')),
    ['index.html has no <html> or <body>.', 'index.html links style.css, which was not written.']);
  assert.deepEqual(checkFiles([]), ['The answer held no file in a fenced code block.']);

  const replies = [answer, '```js app.js\nconsole.log(1);\n```'];
  const seen = [];
  const mended = await runPipeline({ goal: 'a page', complete: async (messages) => (seen.push(messages.at(-1).content), replies.shift()) });
  assert.deepEqual([mended.problems, mended.attempts, mended.handOff], [[], 1, false]);
  assert.match(seen[1], /app\.js has unbalanced brackets/);
  const stuck = await runPipeline({ goal: 'a page', complete: async () => 'no code at all' });
  assert.deepEqual([stuck.attempts, stuck.handOff], [2, true]);
});

test('the local engine takes a healthy lane first, GPU before CPU, and says so when it has no model', async () => {
  const lanes = [
    { port: 8081, healthy: true, gpu: false },
    { port: 8082, healthy: true, gpu: true, busy: 2 },
    { port: 8083, healthy: true, gpu: true, busy: 0 },
    { port: 8084, healthy: false, gpu: true },
    { port: 70000, healthy: true, gpu: true },
  ];
  assert.equal(pickLane(lanes).port, 8083);
  assert.equal(pickLane([{ port: 1, healthy: false }]), null);
  assert.equal(chooseBackend({ lanes }), 'lane');
  assert.equal(chooseBackend({ webgpu: true, webRuntime: true }), 'webgpu');
  assert.equal(chooseBackend({ webgpu: true, webRuntime: false }), 'echo');
  assert.deepEqual(streamPieces('data: {"choices":[{"delta":{"content":"He"}}]}\n\ndata: {"choices":[{"delta":{"content":"llo"}}]}\ndata: [DONE]\n'), ['He', 'llo']);
  const engine = new LocalEngine({ lanes: [], nav: {} });
  const tokens = [];
  const reply = await engine.chat([{ role: 'user', content: 'Hi there' }], { onToken: (t) => tokens.push(t) });
  assert.deepEqual(reply, { backend: 'echo', text: `${ECHO_PREFIX}Hi there` });
  assert.deepEqual(tokens, [reply.text]);
});

test('image generation tries the node, then the configured image server, then draws a placeholder', async () => {
  assert.deepEqual([clampSize(10), clampSize(5000), clampSize('x', 512), clampSize(768.4)], [64, 2048, 512, 768]);
  assert.equal(isFinished({ status: 'failed', url: '/media/outputs/a.png' }), false);
  const made = { status: 'completed', url: '/media/outputs/a.png', filename: 'a.png' };
  const api = (answer) => ({ post: async () => answer });
  const native = await generateImage({ prompt: 'a fox' }, { api: api(made), storage: memory() });
  assert.deepEqual([native.source, native.url, native.errors], ['native', '/media/outputs/a.png', []]);

  const storage = memory();
  storage.setItem(IMAGE_SERVER_KEY, 'http://images.example/');
  const asked = [];
  const fetchImpl = async (url, init) => {
    asked.push([url, JSON.parse(init.body).prompt]);
    return { ok: true, json: async () => ({ images: ['AAAA'] }) };
  };
  const served = await generateImage({ prompt: 'a fox', width: 9999 }, { api: api({ error: 'no image model' }), storage, fetchImpl });
  assert.deepEqual([served.source, served.url, served.errors, served.width], ['image_server', 'data:image/png;base64,AAAA', ['no image model'], 2048]);
  assert.deepEqual(asked, [['http://images.example/sdapi/v1/txt2img', 'a fox']]);

  const canvas = { getContext: () => null };
  const drawn = await generateImage({ prompt: 'a fox' }, { api: api({ error: 'no image model' }), storage: memory(), canvas });
  assert.deepEqual([drawn.source, drawn.errors], ['placeholder', ['no image model']]);
  assert.deepEqual((await generateImage({ prompt: '  ' }, {})).source, 'none');
});

test('a push names this browser and carries the queued changes in their order', () => {
  const queued = [{ key: 1, change: { table: 'notes', op: 'upsert', data: { a: 1 } } }, { key: 2, change: { table: 'memory', op: 'delete', row_id: 3 } }];
  assert.deepEqual(pushBody(queued, 'browser-1'), {
    changes: [{ table: 'notes', op: 'upsert', data: { a: 1 } }, { table: 'memory', op: 'delete', row_id: 3 }],
    source_device: { id: 'browser-1' },
  });
});

test('a flow is walked from its one start, and its loops, stray steps and missing end are named', async () => {
  const { addStep, flowOrder, link, newFlow, removeStep } = await import('./flow-model.js');
  const flow = newFlow('Morning', 0);
  const start = addStep(flow, 'start');
  const ask = addStep(flow, 'ask', 'Summarise the news');
  const end = addStep(flow, 'end');
  assert.equal(addStep(flow, 'start'), null, 'a second start');
  assert.equal(addStep(flow, 'teleport'), null, 'an unknown kind');
  assert.deepEqual(flowOrder(flow).problems, ['Nothing leads to "Summarise the news".', 'Nothing leads to "End".', 'The flow never reaches an End step.']);
  assert.equal(link(flow, start.id, ask.id), true);
  assert.equal(link(flow, ask.id, end.id), true);
  for (const [from, to] of [[ask.id, ask.id], [ask.id, end.id], [ask.id, start.id], [end.id, ask.id], ['s99', ask.id]]) assert.equal(link(flow, from, to), false, `${from}->${to}`);
  assert.deepEqual(flowOrder(flow), { order: [start.id, ask.id, end.id], problems: [] });
  const wait = addStep(flow, 'wait');
  link(flow, ask.id, wait.id);
  link(flow, wait.id, ask.id);
  assert.deepEqual(flowOrder(flow).problems, ['The flow runs in a loop.']);
  removeStep(flow, wait.id);
  assert.deepEqual(flowOrder(flow).problems, []);
  removeStep(flow, start.id);
  assert.deepEqual(flowOrder(flow).problems, ['A flow needs one Start step.']);
});

test('offline, a message is answered directly, from saved knowledge, by a local model, or left for the server', async () => {
  const { answerOffline } = await import('./offline-assistant.js');
  const storage = memory();
  const knowledge = new KnowledgeBase(storage);
  knowledge.add({ title: 'Fern care', text: 'Water the ferns every Tuesday.' });
  const engine = new LocalEngine({ lanes: [], nav: {} });
  const phone = { device: { cores: 4, memoryGb: 4, gpu: false }, network: { online: false }, battery: null };
  const cases = [
    ['What is 6 times 7?', 'direct', '42'],
    ['When do I water the ferns?', 'knowledge', 'From what you saved ("Fern care"): Water the ferns every Tuesday.'],
    ['What is 2 plus 2, then 10 km in miles', 'steps', '1. 4\n2. 10 km is 6.214 miles.'],
    ['Tell me a joke', 'model', `${ECHO_PREFIX}Tell me a joke`],
    ['Draw a picture of a lighthouse', 'waits', 'This needs the server; send it again once it can be reached.'],
  ];
  for (const [message, how, text] of cases) {
    const answer = await answerOffline(message, { knowledge, engine, device: phone });
    assert.deepEqual([answer.how, answer.text], [how, text], message);
  }
});

test('the image packs offered are the policy\'s, each once, and each asset of a pack is one download', async () => {
  const { packDownloads, proposedPacks } = await import('./main-actions.js');
  const zImage = { id: 'z-image', downloadable: true, assets: [
    { filename: 'z_text.gguf', model_id: 'unsloth/Qwen3-4B-Instruct-2507-GGUF', remote_filename: 'Qwen3-4B-Instruct-2507-Q5_K_M.gguf' },
    { filename: 'z_vae.safetensors', model_id: 'Comfy-Org/z_image_turbo', remote_filename: 'split_files/vae/ae.safetensors' },
    { filename: 'broken.bin' },
  ] };
  const policy = { image: { recommended_pack: zImage, ultra_quality_pack: { id: 'sdxl' }, max_quality_pack: zImage, available_packs: [{ id: 'sdxl' }, { id: 'lcm' }, null] } };
  assert.deepEqual(proposedPacks(policy).map((p) => p.id), ['z-image', 'sdxl', 'lcm']);
  assert.deepEqual(proposedPacks({}), []);
  assert.deepEqual(packDownloads(zImage), [
    { model_id: 'hf:unsloth/Qwen3-4B-Instruct-2507-GGUF', filename: 'z_text.gguf', remote_filename: 'Qwen3-4B-Instruct-2507-Q5_K_M.gguf' },
    { model_id: 'hf:Comfy-Org/z_image_turbo', filename: 'z_vae.safetensors', remote_filename: 'split_files/vae/ae.safetensors' },
  ]);
  // A pack that is one file on the hub.
  assert.deepEqual(packDownloads({ id: 'one', model_id: 'owner/one-GGUF', filename: 'one.gguf' }),
    [{ model_id: 'hf:owner/one-GGUF', filename: 'one.gguf', remote_filename: 'one.gguf' }]);
  assert.deepEqual(packDownloads({ id: 'none' }), []);
});
