// The dashboard's organisations and connections. Organisations: create one, join one with an
// invite code, make a new invite code, look at its shared brain, leave it or (its owner) delete
// it. Connections: outside accounts the assistant may act through; the credential stays in an
// environment variable of the server and only its name is sent. Names people typed are set as
// text, never as markup.
import { del, get, post, put } from './api.js';
import { $, askFirst, checked, number } from './dashboard-kit.js';
import { t } from './i18n.js';
import { announce, el } from './sivo-foundations.js';

const ROLE_KEYS = { owner: 'dash.role_owner', admin: 'dash.role_admin', member: 'dash.role_member' };
const roleText = (role) => (ROLE_KEYS[role] ? t(ROLE_KEYS[role]) : String(role ?? ''));
const orgPath = (id, tail = '') => `/api/orgs/${encodeURIComponent(String(id))}${tail}`;

// --- organisations -------------------------------------------------------------------------------

async function run(status, work, doneText) {
  try {
    const answer = checked(await work());
    if (doneText) announce(status, typeof doneText === 'function' ? doneText(answer) : doneText, 'ok');
    return answer;
  } catch (error) {
    announce(status, error.message, 'error');
    return null;
  }
}

function orgItem(org) {
  const status = $('org-status');
  const owner = org.role === 'owner';
  const members = Array.isArray(org.members) ? org.members : [];
  const code = el('code', { testid: 'org-invite-code', class: 'dash-code' });
  const codeLine = el('p', { class: 'sivo-muted', hidden: true }, el('span', { i18n: 'dash.invite_code' }), ' ', code);
  const brain = el('dl', { class: 'dash-figures', testid: 'org-brain-figures', hidden: true });
  const actions = el('div', { class: 'sivo-actions' });
  const showActions = () => actions.replaceChildren(
    el('button', {
      type: 'button',
      class: 'sivo-secondary',
      testid: 'org-invite',
      i18n: 'dash.invite',
      onclick: async () => {
        const answer = await run(status, () => post(orgPath(org.id, '/invite'), {}), t('dash.invite_made'));
        if (answer?.invite_code) {
          code.textContent = answer.invite_code;
          codeLine.hidden = false;
        }
      },
    }),
    el('button', {
      type: 'button',
      class: 'sivo-secondary',
      testid: 'org-brain',
      i18n: 'dash.org_brain',
      onclick: async () => {
        const answer = await run(status, () => get(orgPath(org.id, '/brain')));
        if (!answer) return;
        const figure = (key, testid, value) => el('div', {}, el('dt', { i18n: key }), el('dd', { testid }, value));
        brain.replaceChildren(
          figure('dash.org_memories', 'org-brain-memories', number(answer.memory_count)),
          figure('dash.org_subaccounts', 'org-brain-subaccounts', number(answer.subaccounts?.length ?? 0)),
          figure('dash.org_machines', 'org-brain-machines', number(answer.machines?.length ?? 0)),
          figure('dash.org_scope', 'org-brain-scope', String(answer.settings?.memory_scope ?? '–')));
        brain.hidden = false;
      },
    }),
    owner
      ? el('button', {
        type: 'button',
        class: 'sivo-danger',
        testid: 'org-delete',
        i18n: 'common.delete',
        onclick: () => askFirst(actions, {
          questionKey: 'dash.org_delete_question',
          confirmKey: 'common.delete',
          prefix: 'org-delete',
          onKeep: showActions,
          onConfirm: async () => {
            if (await run(status, () => del(orgPath(org.id)), t('dash.org_deleted'))) await loadOrgs();
          },
        }),
      })
      : el('button', {
        type: 'button',
        class: 'sivo-danger',
        testid: 'org-leave',
        i18n: 'dash.org_leave',
        onclick: async () => {
          if (await run(status, () => del(orgPath(org.id, '/members/me')), t('dash.org_left'))) await loadOrgs();
        },
      }));
  showActions();
  return el('li', { testid: 'org-item', 'data-id': String(org.id ?? '') },
    el('div', { class: 'dash-row' },
      el('strong', { testid: 'org-title' }, String(org.name ?? '')),
      el('span', { class: 'sivo-muted', testid: 'org-role' }, roleText(org.role))),
    el('p', { class: 'sivo-muted' }, el('span', { i18n: 'dash.org_members' }), ' ',
      el('span', { testid: 'org-members' }, members.flatMap((m, i) =>
        [i ? ', ' : null, el('span', { testid: 'org-member' }, String(m?.username ?? ''))]))),
    codeLine,
    brain,
    actions);
}

export async function loadOrgs() {
  const list = await get('/api/orgs');
  const orgs = Array.isArray(list) ? list : [];
  $('org-list').replaceChildren(...orgs.map(orgItem));
  $('org-empty').hidden = orgs.length > 0;
}

async function createOrg(event) {
  event.preventDefault();
  const name = $('org-name').value.trim();
  if (!name) return;
  const made = await run($('org-status'), () => post('/api/orgs', { name }), (answer) => t('dash.org_created', { name: answer.name ?? name }));
  if (!made) return;
  $('org-form').reset();
  await loadOrgs();
}

async function joinOrg(event) {
  event.preventDefault();
  const code = $('join-code').value.trim();
  if (!code) return;
  try {
    const answer = await post('/api/orgs/join', { invite_code: code });
    // The server names an unknown code in English; the page says it in the person's language.
    if (answer?.detail === 'Invalid invite code') throw new Error(t('dash.join_bad'));
    checked(answer);
    announce($('org-status'), t('dash.joined', { name: answer.name ?? '' }), 'ok');
    $('join-form').reset();
    await loadOrgs();
  } catch (error) {
    announce($('org-status'), error.message, 'error');
  }
}

// --- connections ---------------------------------------------------------------------------------

const PERMISSIONS = [['read', 'dash.may_read'], ['send', 'dash.may_send']];
const STATE_KEYS = { connected: 'dash.conn_ready', needs_config: 'dash.conn_needs_setup' };
const connectionPath = (id, tail = '') => `/api/connections/${encodeURIComponent(String(id))}${tail}`;

function connectionItem(connection) {
  const status = $('connections-status');
  const granted = connection.permissions && typeof connection.permissions === 'object' && !Array.isArray(connection.permissions)
    ? connection.permissions : {};
  const boxes = PERMISSIONS.map(([name, key]) => {
    const box = el('input', { type: 'checkbox', testid: 'connection-permission', 'data-permission': name, checked: granted[name] === true });
    box.addEventListener('change', async () => {
      const permissions = { ...granted };
      for (const other of item.querySelectorAll('[data-testid="connection-permission"]')) permissions[other.dataset.permission] = other.checked;
      await run(status, () => put(connectionPath(connection.id, '/permissions'), { permissions }), t('dash.permissions_saved'));
    });
    return el('label', { class: 'sivo-check' }, box, el('span', { i18n: key }));
  });
  const actions = el('div', { class: 'sivo-actions' });
  const showActions = () => actions.replaceChildren(
    el('button', {
      type: 'button',
      class: 'sivo-secondary',
      testid: 'connection-test',
      i18n: 'dash.connection_test',
      onclick: async () => {
        try {
          const answer = await post(connectionPath(connection.id, '/test'), {});
          await loadConnections();
          announce($('connections-status'), String(answer?.message ?? ''), answer?.ok ? 'ok' : 'error');
        } catch (error) {
          announce(status, error.message, 'error');
        }
      },
    }),
    el('button', {
      type: 'button',
      class: 'sivo-danger',
      testid: 'connection-delete',
      i18n: 'common.delete',
      onclick: () => askFirst(actions, {
        questionKey: 'dash.connection_delete_question',
        confirmKey: 'common.delete',
        prefix: 'connection-delete',
        onKeep: showActions,
        onConfirm: async () => {
          if (await run(status, () => del(connectionPath(connection.id)), t('dash.connection_deleted'))) await loadConnections();
        },
      }),
    }));
  showActions();
  const state = String(connection.status ?? '');
  const item = el('li', { testid: 'connection-item', 'data-id': String(connection.id ?? ''), 'data-status': state },
    el('div', { class: 'dash-row' },
      el('strong', { testid: 'connection-title' }, String(connection.account_name ?? '')),
      el('span', { class: 'sivo-muted', testid: 'connection-platform-text' }, String(connection.platform ?? ''))),
    el('p', { class: 'dash-state', testid: 'connection-state', 'data-ok': state === 'connected' ? 'true' : 'false' },
      STATE_KEYS[state] ? t(STATE_KEYS[state]) : state),
    connection.last_error ? el('p', { class: 'sivo-muted', testid: 'connection-message' }, String(connection.last_error)) : null,
    el('div', { class: 'sivo-actions', role: 'group', 'aria-label': t('dash.permissions') }, boxes),
    actions);
  return item;
}

export async function loadConnections() {
  const answer = await get('/api/connections');
  const list = Array.isArray(answer?.connections) ? answer.connections : [];
  $('connection-list').replaceChildren(...list.map(connectionItem));
  $('connections-empty').hidden = list.length > 0;
}

async function addConnection(event) {
  event.preventDefault();
  const body = {
    platform: $('connection-platform').value,
    account_name: $('connection-account').value.trim(),
    credential_key: $('connection-credential').value.trim(),
    permissions: { read: true, send: false },
  };
  if (!body.account_name) return;
  const made = await run($('connections-status'), () => post('/api/connections', body), t('dash.connection_added'));
  if (!made) return;
  $('connection-form').reset();
  await loadConnections();
}

export function wireOrgSections() {
  $('org-form').addEventListener('submit', createOrg);
  $('join-form').addEventListener('submit', joinOrg);
  $('connection-form').addEventListener('submit', addConnection);
}
