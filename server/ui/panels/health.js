// Health panel: the server's health report made readable — whether the server and its database
// are sound, which model each local lane runs and whether it answers, how the engine is shared
// between a person's turns and background work — with the whole report one click away.
import { el, fill, ensurePanelStyles, say } from './dom.js';
import { panelApi } from './panel-api.js';
import { analyseFailures, loadFailures } from '../self-improve.js';

// What went wrong in this browser, grouped by cause with the fix proposed for each.
function failureView() {
  const groups = analyseFailures(loadFailures());
  if (!groups.length) return el('p', { class: 'sivo-muted', testid: 'health-failures-none' }, 'Nothing has gone wrong in this browser.');
  return el('ul', { class: 'sivo-list', testid: 'health-failures' },
    groups.map((g) => el('li', { testid: 'health-failure', dataset: { cause: g.cause, count: String(g.count) } },
      el('strong', {}, `${g.count} × ${g.signatures[0]?.example ?? g.cause}`),
      el('span', { class: 'sivo-muted' }, ` ${g.fix}`))));
}

export function mount(container, api) {
  ensurePanelStyles();
  const calls = panelApi(api);
  const body = el('div', { testid: 'health-report' });

  async function refresh() {
    const report = await calls.get('/api/health');
    if (report.error || report.ok !== true) {
      say(body, report.error || 'The server did not give a health report.', 'error');
      return;
    }
    fill(body, healthView(report));
  }

  fill(container,
    el('section', { class: 'sivo-panel', testid: 'panel-health' },
      el('h2', {}, 'Health'),
      body,
      el('h3', {}, 'Problems seen in this browser'),
      failureView(),
      el('div', { class: 'sivo-actions' },
        el('button', { type: 'button', testid: 'health-refresh', onclick: refresh }, 'Refresh'))));
  refresh();
  return () => fill(container);
}

export function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d) return `${d} d ${h} h`;
  if (h) return `${h} h ${m} min`;
  if (m) return `${m} min ${s % 60} s`;
  return `${s} s`;
}

function yesNo(flag, yes, no) {
  return el('span', { class: 'sivo-badge', dataset: { on: String(!!flag) } }, flag ? yes : no);
}

function healthView(r) {
  const db = r.database || {};
  const chat = r.runtime?.chat || {};
  const op = r.runtime?.operator || {};
  const lanes = r.lane_readiness?.lanes || [];
  const work = r.work_admission || {};
  return [
    el('dl', { class: 'sivo-facts' },
      el('dt', {}, 'Server'), el('dd', { testid: 'health-status' }, `${r.status} · version ${r.version} · up ${formatUptime(r.uptime_secs)}`),
      el('dt', {}, 'Device'), el('dd', {}, r.device_name || r.device_id || '—'),
      el('dt', {}, 'Port'), el('dd', {}, String(r.server_port)),
      el('dt', {}, 'Database'),
      el('dd', { testid: 'health-database' },
        db.ephemeral
          ? el('span', { class: 'sivo-panel-error' },
            `running in memory: ${db.reason || 'the database file could not be opened'} — nothing is saved until it is repaired`)
          : 'open')),
    el('h3', {}, 'Local engine'),
    el('dl', { class: 'sivo-facts', testid: 'health-chat-lane' },
      el('dt', {}, 'Chat'),
      el('dd', {}, chat.model || '—', ' ', yesNo(chat.healthy, 'answering', 'not answering'),
        ` ${chat.backend || ''} port ${chat.effective_port ?? chat.configured_port ?? '—'}`),
      chat.configured_model ? [el('dt', {}, 'Chosen'), el('dd', {}, chat.configured_model)] : null,
      el('dt', {}, 'Operator'),
      el('dd', {}, op.model || '—', ' ', yesNo(op.configured_healthy, 'answering', 'not answering'),
        ` ${op.backend || ''} port ${op.effective_port ?? op.configured_port ?? '—'}`),
      r.engine_warming ? [el('dt', {}, 'Note'), el('dd', {}, 'The engine is warming up.')] : null),
    lanes.length
      ? el('div', { class: 'sivo-table-wrap' }, el('table', { class: 'sivo-table', testid: 'health-lanes' },
        el('thead', {}, el('tr', {}, ['Port', 'State', 'Model', 'Why'].map((h) => el('th', {}, h)))),
        el('tbody', {}, lanes.map((l) => el('tr', {},
          el('td', {}, String(l.port)), el('td', {}, l.state), el('td', {}, l.model || '—'), el('td', {}, l.why || ''))))))
      : el('p', { class: 'sivo-panel-hint' }, 'No lane has reported yet.'),
    el('h3', {}, 'Work'),
    el('dl', { class: 'sivo-facts' },
      el('dt', {}, 'Turns now'),
      el('dd', {}, `${work.foreground_turns_local ?? 0} local, ${work.foreground_turns_provider ?? 0} with providers, ${work.turns_awaiting_first_token ?? 0} waiting for a first word`),
      el('dt', {}, 'Background'),
      el('dd', {}, `${work.background_active ?? 0} of ${work.background_slots ?? 0} slots busy`,
        work.background_yield_reason ? ` — waiting: ${work.background_yield_reason}` : '')),
    el('details', {}, el('summary', {}, 'Whole report'),
      el('pre', { class: 'sivo-raw', testid: 'health-raw' }, JSON.stringify(r, null, 2))),
  ];
}
