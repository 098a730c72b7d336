// Chat without the server. Three roads, best first: a model lane of this device (one llama-server
// per GPU, or one on the CPU, each on its own loopback port; the desktop window names them through
// its bridge), the in-browser model runtime on WebGPU (./vendor/web-llm.js, loaded only when this
// device has WebGPU and the runtime is installed), and an echo stub that says plainly that no
// model is there. `chooseBackend` and `pickLane` are pure; `LocalEngine.chat` streams the reply
// from whichever road was chosen.

export const ECHO_PREFIX = 'No local model is available. You said: ';
const WEB_RUNTIME = './vendor/web-llm.js';

// Lanes that can answer: started, healthy, with a port; GPU lanes first, then the least busy.
export function pickLane(lanes) {
  const usable = (lanes ?? []).filter((l) => l && Number.isInteger(l.port) && l.port > 0 && l.port < 65536 && (l.healthy ?? l.running ?? false));
  return usable.sort((a, b) => Number(Boolean(b.gpu)) - Number(Boolean(a.gpu)) || (a.busy ?? 0) - (b.busy ?? 0) || a.port - b.port)[0] ?? null;
}

// 'lane' | 'webgpu' | 'echo'.
export function chooseBackend({ lanes = [], webgpu = false, webRuntime = false } = {}) {
  if (pickLane(lanes)) return 'lane';
  if (webgpu && webRuntime) return 'webgpu';
  return 'echo';
}

// The text pieces of a chat-completions stream, from its "data:" lines.
export function streamPieces(chunk) {
  const pieces = [];
  for (const line of String(chunk).split('\n')) {
    const data = line.startsWith('data:') ? line.slice(5).trim() : '';
    if (!data || data === '[DONE]') continue;
    try {
      const piece = JSON.parse(data)?.choices?.[0]?.delta?.content;
      if (piece) pieces.push(piece);
    } catch {
      /* a line cut across two chunks: its end arrives with the next one */
    }
  }
  return pieces;
}

// The lanes the desktop window reports (none outside it).
export async function desktopLanes(bridge = globalThis.window?.webkit?.messageHandlers?.sivo) {
  if (!bridge) return [];
  try {
    const answer = await bridge.postMessage({ command: 'get_all_lane_statuses', args: {} });
    return Array.isArray(answer) ? answer : Array.isArray(answer?.lanes) ? answer.lanes : [];
  } catch {
    return [];
  }
}

export class LocalEngine {
  // `lanes`: the lanes to use (asked of the desktop window when not given); `fetchImpl`, `nav`
  // for tests and other windows.
  constructor({ lanes, fetchImpl = globalThis.fetch, nav = globalThis.navigator, host = '127.0.0.1' } = {}) {
    this.lanes = lanes;
    this.fetch = fetchImpl;
    this.nav = nav;
    this.host = host;
    this.runtime = null;
  }

  async backend() {
    const lanes = this.lanes ?? (await desktopLanes());
    const webgpu = Boolean(this.nav?.gpu);
    let webRuntime = false;
    if (webgpu && !pickLane(lanes)) {
      try {
        this.runtime ??= await import(WEB_RUNTIME);
        webRuntime = true;
      } catch {
        webRuntime = false;
      }
    }
    return { kind: chooseBackend({ lanes, webgpu, webRuntime }), lane: pickLane(lanes) };
  }

  // The reply to `messages` ([{role, content}]); each piece also goes to `onToken`. Gives
  // {backend, text}.
  async chat(messages, { onToken, signal, maxTokens = 512 } = {}) {
    const { kind, lane } = await this.backend();
    if (kind === 'lane') return { backend: 'lane', text: await this.fromLane(lane, messages, { onToken, signal, maxTokens }) };
    if (kind === 'webgpu') {
      const engine = await this.runtime.CreateMLCEngine(this.runtime.prebuiltAppConfig?.model_list?.[0]?.model_id);
      const reply = await engine.chat.completions.create({ messages, max_tokens: maxTokens });
      const text = reply?.choices?.[0]?.message?.content ?? '';
      onToken?.(text);
      return { backend: 'webgpu', text };
    }
    const last = [...(messages ?? [])].reverse().find((m) => m.role === 'user')?.content ?? '';
    const text = `${ECHO_PREFIX}${last}`;
    onToken?.(text);
    return { backend: 'echo', text };
  }

  async fromLane(lane, messages, { onToken, signal, maxTokens }) {
    const headers = { 'Content-Type': 'application/json' };
    if (lane.api_key) headers.Authorization = `Bearer ${lane.api_key}`;
    const response = await this.fetch(`http://${this.host}:${lane.port}/v1/chat/completions`, {
      method: 'POST', headers, signal,
      body: JSON.stringify({ messages, stream: true, max_tokens: maxTokens }),
    });
    if (!response.ok || !response.body) throw new Error(`The local lane answered HTTP ${response.status}.`);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    let pending = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      const cut = pending.lastIndexOf('\n');
      if (cut < 0) continue;
      for (const piece of streamPieces(pending.slice(0, cut))) {
        text += piece;
        onToken?.(piece);
      }
      pending = pending.slice(cut + 1);
    }
    for (const piece of streamPieces(pending)) {
      text += piece;
      onToken?.(piece);
    }
    return text;
  }
}
