// Provider settings panel: lists the configured model providers with their keys as the server
// masks them, adds and edits a provider, tests it, lists its models, removes it, and edits the
// fallback map. A typed key is sent once and the field is cleared at once; the panel never holds
// or shows a stored key (the server only ever answers the masked form).
import { el, fill, ensurePanelStyles, say } from './dom.js';
import { panelApi } from './panel-api.js';

const KINDS = ['openai-compat', 'anthropic', 'google', 'ollama'];

export function mount(container, api) {
  ensurePanelStyles();
  const calls = panelApi(api);
  const status = el('p', { class: 'sivo-panel-status', testid: 'provider-status', role: 'status' });
  const list = el('div', { class: 'sivo-panel-list', testid: 'provider-list' });
  const form = providerForm(calls, status, () => refresh());
  const fallbacks = fallbackEditor(calls);

  async function refresh() {
    const answer = await calls.get('/api/providers');
    if (!Array.isArray(answer)) {
      say(status, answer.error || 'The provider list could not be read.', 'error');
      return;
    }
    fill(list, answer.map((p) => providerRow(p, calls, status, form, refresh)));
  }

  const add = el('button', { type: 'button', class: 'sivo-primary', testid: 'provider-add',
    onclick: () => form.add() }, 'Add a provider');
  fill(container,
    el('section', { class: 'sivo-panel', testid: 'panel-providers' },
      el('div', { class: 'sivo-panel-head' }, el('h2', {}, 'Providers'), add),
      el('p', { class: 'sivo-panel-hint' },
        'Model services the assistant can use besides the local engine. Keys are stored sealed on this device and only shown masked.'),
      list, status, form.node, fallbacks.node));
  refresh();
  fallbacks.load();
  return () => fill(container);
}

function providerRow(p, calls, status, form, refresh) {
  const models = el('div', { class: 'sivo-provider-models', testid: 'provider-model-list' });
  const remove = async () => {
    if (!confirm(`Remove the provider "${p.name}"?`)) return;
    const answer = await calls.del(`/api/providers/${encodeURIComponent(p.id)}`);
    if (answer.ok) say(status, `Removed ${p.name}.`, 'ok');
    else say(status, answer.error || 'The provider could not be removed.', 'error');
    refresh();
  };
  const test = async () => {
    say(status, `Testing ${p.name}…`);
    const answer = await calls.post(`/api/providers/${encodeURIComponent(p.id)}/test`);
    if (answer.ok) say(status, `${p.name} answered with ${answer.model}: ${answer.response}`, 'ok');
    else say(status, `${p.name}: ${answer.error || `status ${answer.status}: ${answer.response ?? ''}`}`, 'error');
  };
  const listModels = async () => {
    say(models, 'Asking for models…');
    const answer = await calls.get(`/api/providers/${encodeURIComponent(p.id)}/models`);
    const names = Array.isArray(answer.models) ? answer.models : [];
    fill(models,
      answer.error ? el('p', { class: 'sivo-panel-error' }, answer.error) : null,
      names.length ? el('ul', {}, names.map((m) => el('li', {}, m))) : el('p', {}, 'No models listed.'));
  };
  return el('article', { class: 'sivo-provider', testid: 'provider-row', dataset: { providerId: p.id } },
    el('div', { class: 'sivo-provider-head' },
      el('strong', { testid: 'provider-name' }, p.name),
      el('span', { class: 'sivo-badge', dataset: { on: String(p.enabled) } }, p.enabled ? 'enabled' : 'disabled'),
      p.is_core ? el('span', { class: 'sivo-badge' }, 'built-in') : null),
    el('p', { class: 'sivo-meta' },
      el('span', {}, p.provider_type),
      el('span', { testid: 'provider-url' }, p.api_url || 'no address'),
      p.has_api_key
        ? el('span', {}, 'key ', el('code', { testid: 'provider-key' }, p.api_key_display))
        : el('span', { testid: 'provider-key' }, 'no key'),
      el('span', {}, p.models?.length ? `models: ${p.models.join(', ')}` : 'no models configured')),
    el('div', { class: 'sivo-actions' },
      el('button', { type: 'button', testid: 'provider-edit', onclick: () => form.edit(p) }, 'Edit'),
      el('button', { type: 'button', testid: 'provider-test', disabled: !p.enabled, onclick: test }, 'Test'),
      el('button', { type: 'button', testid: 'provider-models', disabled: !p.enabled, onclick: listModels }, 'Models'),
      p.is_core ? null
        : el('button', { type: 'button', class: 'sivo-danger', testid: 'provider-delete', onclick: remove }, 'Remove')),
    models);
}

function providerForm(calls, status, saved) {
  const id = el('input', { name: 'id', required: true, autocomplete: 'off', testid: 'provider-id-input',
    placeholder: 'openai, anthropic, my-server…' });
  const kind = el('select', { name: 'provider_type', testid: 'provider-type-input' },
    KINDS.map((k) => el('option', { value: k }, k)));
  const name = el('input', { name: 'name', autocomplete: 'off', testid: 'provider-name-input' });
  const url = el('input', { name: 'api_url', type: 'url', autocomplete: 'off', testid: 'provider-url-input',
    placeholder: 'https://…/v1' });
  const key = el('input', { name: 'api_key', type: 'password', autocomplete: 'new-password',
    testid: 'provider-key-input' });
  const models = el('input', { name: 'models', autocomplete: 'off', testid: 'provider-models-input',
    placeholder: 'model-a, model-b' });
  const enabled = el('input', { name: 'enabled', type: 'checkbox', checked: true, testid: 'provider-enabled-input' });
  const title = el('h3', {}, 'Add a provider');
  const cancel = el('button', { type: 'button', hidden: true, onclick: () => reset() }, 'Cancel');

  function reset() {
    node.reset();
    id.readOnly = false;
    enabled.checked = true;
    key.placeholder = '';
    title.textContent = 'Add a provider';
    cancel.hidden = true;
  }

  async function submit(event) {
    event.preventDefault();
    const body = {
      id: id.value.trim(),
      name: name.value.trim() || undefined,
      api_url: url.value.trim(),
      provider_type: kind.value,
      enabled: enabled.checked,
      models: models.value.split(',').map((m) => m.trim()).filter(Boolean),
    };
    // An empty key keeps the stored one; only a typed key is sent.
    if (key.value) body.api_key = key.value;
    key.value = '';
    if (!body.id) {
      say(status, 'A provider needs an id.', 'error');
      return;
    }
    const answer = await calls.post('/api/providers', body);
    if (answer.ok) {
      say(status, `Saved ${body.id}.`, 'ok');
      reset();
      saved();
    } else {
      say(status, answer.error || 'The provider could not be saved.', 'error');
    }
  }

  const node = el('form', { class: 'sivo-panel-form', testid: 'provider-form', onsubmit: submit },
    title,
    el('label', {}, 'Id', id),
    el('label', {}, 'Kind', kind),
    el('label', {}, 'Name', name),
    el('label', {}, 'Base URL', url),
    el('label', {}, 'API key', key),
    el('label', {}, 'Models', models),
    el('label', { class: 'sivo-check' }, enabled, 'Enabled'),
    el('div', { class: 'sivo-actions' },
      el('button', { type: 'submit', class: 'sivo-primary', testid: 'provider-save' }, 'Save'), cancel));

  return {
    node,
    add() {
      reset();
      node.scrollIntoView({ block: 'nearest' });
      id.focus();
    },
    edit(p) {
      title.textContent = `Edit ${p.name}`;
      id.value = p.id;
      id.readOnly = true;
      kind.value = KINDS.includes(p.provider_type) ? p.provider_type : 'openai-compat';
      name.value = p.name;
      url.value = p.api_url;
      key.value = '';
      key.placeholder = p.has_api_key ? `stored: ${p.api_key_display} (leave empty to keep)` : '';
      models.value = (p.models || []).join(', ');
      enabled.checked = !!p.enabled;
      cancel.hidden = false;
      node.scrollIntoView({ block: 'nearest' });
      name.focus();
    },
  };
}

// The fallback map as JSON text: {"default": ["provider/model", …], "provider": […]}.
function fallbackEditor(calls) {
  const text = el('textarea', { rows: 4, spellcheck: false, testid: 'fallbacks-input' });
  const note = el('p', { class: 'sivo-panel-status', role: 'status' });
  async function load() {
    const answer = await calls.get('/api/providers/fallbacks');
    if (answer.error) say(note, answer.error, 'error');
    else text.value = JSON.stringify(answer, null, 2);
  }
  async function save(event) {
    event.preventDefault();
    let body;
    try {
      body = JSON.parse(text.value || '{}');
    } catch {
      say(note, 'The fallback map is not valid JSON.', 'error');
      return;
    }
    const answer = await calls.post('/api/providers/fallbacks', body);
    if (answer.ok) {
      text.value = JSON.stringify(answer.fallbacks, null, 2);
      say(note, 'Fallbacks saved.', 'ok');
    } else {
      say(note, answer.error || 'The fallbacks could not be saved.', 'error');
    }
  }
  const node = el('form', { class: 'sivo-panel-form', onsubmit: save },
    el('h3', {}, 'Fallbacks'),
    el('p', { class: 'sivo-panel-hint' },
      'When a model fails, the models listed for it, its provider or "default" are tried in order.'),
    text, note,
    el('div', { class: 'sivo-actions' }, el('button', { type: 'submit' }, 'Save fallbacks')));
  return { node, load };
}
