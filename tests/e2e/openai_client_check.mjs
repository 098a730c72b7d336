// Calls a node's OpenAI-compatible endpoint with the official `openai` client, unchanged: one
// completion, a question with one right answer, one streamed completion, a request with a token the
// node does not know and a request whose body is not JSON. Prints one line of JSON with what the client saw.
//
// Usage: node openai_client_check.mjs <base URL ending in /v1> <bearer token> <model> <checks>
// where <checks> is a comma-separated list of completion, capital, cut, stream_usage, stream,
// bad_token, bad_body and models.
import OpenAI, { AuthenticationError, BadRequestError } from 'openai';

const [baseURL, token, model, checks] = process.argv.slice(2);
const wanted = new Set((checks ?? '').split(','));
const client = new OpenAI({ baseURL, apiKey: token, maxRetries: 0, timeout: 240_000 });
const messages = [{ role: 'user', content: 'Say hello in a few words.' }];
const result = {};

async function attempt(name, run) {
  if (!wanted.has(name)) return;
  try {
    result[name] = await run();
  } catch (error) {
    result[name] = { error: error?.constructor?.name ?? String(error), status: error?.status ?? null,
                     message: String(error?.message ?? error) };
  }
}

await attempt('models', async () => {
  const models = [];
  for await (const m of client.models.list()) models.push({ id: m.id, object: m.object, owned_by: m.owned_by });
  return { models };
});

await attempt('completion', async () => {
  const c = await client.chat.completions.create({ model, messages, max_tokens: 16, temperature: 0 });
  return { object: c.object, id: c.id, created: c.created, model: c.model, choices: c.choices.length,
           role: c.choices[0]?.message?.role, content_type: typeof c.choices[0]?.message?.content,
           finish_reason: c.choices[0]?.finish_reason, usage: c.usage };
});

// A question with one right answer, asked deterministically (temperature 0, a fixed seed): for a
// real model, what its answer says is judged.
await attempt('capital', async () => {
  const c = await client.chat.completions.create({
    model, messages: [{ role: 'user', content: 'What is the capital of France?' }], max_tokens: 48,
    temperature: 0, seed: 42 });
  return { object: c.object, content: c.choices[0]?.message?.content, finish_reason: c.choices[0]?.finish_reason,
           usage: c.usage };
});

await attempt('cut', async () => {
  const c = await client.chat.completions.create({ model, messages, max_tokens: 3, temperature: 0 });
  return { finish_reason: c.choices[0]?.finish_reason, usage: c.usage };
});

await attempt('stream_usage', async () => {
  const stream = await client.chat.completions.create({
    model, messages, max_tokens: 3, stream: true, stream_options: { include_usage: true } });
  let usage = null, usage_chunk_choices = null, finish = null, null_usage_chunks = 0, chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    if (chunk.usage) { usage = chunk.usage; usage_chunk_choices = chunk.choices.length; }
    else if (chunk.usage === null) null_usage_chunks += 1;
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  return { usage, usage_chunk_choices, finish_reason: finish, null_usage_chunks, chunks };
});

await attempt('stream', async () => {
  const stream = await client.chat.completions.create({ model, messages, max_tokens: 16, stream: true });
  let chunks = 0, text = '', finish = null, objects = new Set(), ids = new Set();
  for await (const chunk of stream) {
    chunks += 1;
    objects.add(chunk.object);
    ids.add(chunk.id);
    text += chunk.choices[0]?.delta?.content ?? '';
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  return { chunks, text_length: text.length, finish_reason: finish, objects: [...objects], ids: ids.size };
});

await attempt('bad_token', async () => {
  const stranger = new OpenAI({ baseURL, apiKey: 'not-a-token-of-this-node', maxRetries: 0 });
  await stranger.chat.completions.create({ model, messages });
  return { error: null };
});
if (wanted.has('bad_token')) result.bad_token_is_authentication_error = result.bad_token?.error === AuthenticationError.name;

await attempt('bad_body', async () => {
  await client.post('/chat/completions', {
    body: new TextEncoder().encode('{"messages": [not json'),
    headers: { 'Content-Type': 'application/json' },
  });
  return { error: null };
});
if (wanted.has('bad_body')) result.bad_body_is_bad_request_error = result.bad_body?.error === BadRequestError.name;

console.log(JSON.stringify(result));
