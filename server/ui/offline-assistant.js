// Answers on this device while the server cannot be reached: what needs no model (calculation,
// conversion, timers, reminders, battery) from local-sivo-system.js, then what the person saved
// in this browser's knowledge base (local-knowledge.js), then a local model (local-engine.js: a
// lane of this device, the in-browser runtime, or its plain "no model" echo). Heavy work that the
// router (task-router.js) would send to the server even if it answered is not attempted here: the
// answer says it waits for the server. Timers and reminders fire as system notifications while
// the page stays open.
import { decomposeTask, directAnswer, runLocalOperator } from './local-sivo-system.js';
import { KnowledgeBase } from './local-knowledge.js';
import { LocalEngine } from './local-engine.js';
import { readDevice, routeTask } from './task-router.js';

export const OFFLINE_NOTE = 'Answered on this device: the server cannot be reached, so this exchange is not saved.';

function notifyLater({ label, ms }) {
  setTimeout(() => {
    try {
      if (globalThis.Notification?.permission === 'granted') new Notification('Sivo', { body: label });
    } catch {
      /* notifications unavailable: nothing more to do */
    }
  }, ms);
}

// {text, how: 'direct' | 'knowledge' | 'model' | 'waits'} for one request.
async function answerOne(message, { knowledge, engine, device, onToken, api }) {
  // With `api`, a search is tried at the server and then at the public search services, which a
  // device away from its node may still reach.
  const direct = await directAnswer(message, { onTimer: notifyLater, api });
  if (direct) return { text: direct.text, how: 'direct' };
  const hits = knowledge.search(message, 1);
  if (hits.length) return { text: `From what you saved${hits[0].title ? ` ("${hits[0].title}")` : ''}: ${hits[0].text}`, how: 'knowledge' };
  const facts = device ?? (await readDevice());
  const route = routeTask(message, { ...facts, network: { ...facts.network, online: true }, server: true });
  if (route.where === 'remote' && route.weight === 'heavy') return { text: 'This needs the server; send it again once it can be reached.', how: 'waits' };
  const reply = await engine.chat([{ role: 'user', content: message }], { onToken });
  return { text: reply.text, how: 'model', backend: reply.backend };
}

// The answer to a message: one request answered as above, or a message of several steps ("…,
// then …") answered step by step by the small local operator, one numbered line per step.
export async function answerOffline(message, { knowledge = new KnowledgeBase(), engine = new LocalEngine(), device, onToken, api } = {}) {
  const options = { knowledge, engine, device, api };
  if (decomposeTask(message).length < 2) return answerOne(message, { ...options, onToken });
  const steps = await runLocalOperator(message, { runStep: async (step) => (await answerOne(step, options)).text });
  return { text: steps.map((s, i) => `${i + 1}. ${s.output}`).join('\n'), how: 'steps' };
}
