// The dashboard's view of the engine and the machine: the model lanes and what each runs, this
// computer's figures, and the health check with its repairs (the repairs are the owner's).
import { get, post } from './api.js';
import { $, formatBytes, formatDuration, number } from './dashboard-kit.js';
import { t } from './i18n.js';
import { announce, el } from './sivo-foundations.js';

const CHECK_KEYS = { ok: 'dash.check_ok', warn: 'dash.check_warn', fail: 'dash.check_fail' };

export async function loadLanes() {
  try {
    const answer = await get('/api/gpu/lanes');
    const lanes = Array.isArray(answer?.lanes) ? answer.lanes : [];
    $('lane-list').replaceChildren(...lanes.map((lane) => {
      const running = lane.status === 'running';
      return el('li', { testid: 'lane-item', 'data-id': String(lane.id ?? ''), 'data-status': String(lane.status ?? '') },
        el('div', { class: 'dash-row' },
          el('strong', { testid: 'lane-role' }, String(lane.role ?? lane.type ?? '')),
          el('span', { class: 'dash-state', 'data-ok': running ? 'true' : 'false' }, t(running ? 'dash.running' : 'dash.stopped'))),
        el('p', { class: 'sivo-muted' },
          el('span', { testid: 'lane-model' }, String(lane.loaded_model ?? lane.model ?? lane.configured_model ?? '') || '–'),
          ' · ',
          el('span', { testid: 'lane-port' }, t('dash.port', { port: String(lane.port ?? '') }))),
        lane.drift && lane.drift_reason ? el('p', { class: 'sivo-muted' }, String(lane.drift_reason)) : null);
    }));
    announce($('lanes-status'), lanes.length ? '' : t('dash.no_lanes'));
  } catch (error) {
    announce($('lanes-status'), error.message, 'error');
  }
}

export async function loadSystem() {
  const info = await get('/api/system/info');
  $('sys-cores').textContent = number(info?.cpu_cores);
  const mb = 1024 * 1024;
  $('sys-memory').textContent = Number.isFinite(info?.used_memory_mb) && Number.isFinite(info?.total_memory_mb)
    ? t('dash.used_of', { used: formatBytes(info.used_memory_mb * mb), total: formatBytes(info.total_memory_mb * mb) })
    : '–';
  $('sys-uptime').textContent = formatDuration(info?.uptime_secs);
  $('sys-python').textContent = t(info?.python?.working ? 'dash.python_ok' : 'dash.python_missing');
}

export async function loadDoctor({ fresh = false } = {}) {
  const report = await get(`/api/doctor${fresh ? '?fresh=1' : ''}`);
  const healthy = report?.status === 'healthy';
  const state = $('doctor-state');
  state.dataset.ok = healthy ? 'true' : 'false';
  state.dataset.status = String(report?.status ?? '');
  state.textContent = t(healthy ? 'dash.doctor_healthy' : 'dash.doctor_issues');
  const checks = Array.isArray(report?.checks) ? report.checks : [];
  $('doctor-list').replaceChildren(...checks.map((check) => el('li', {
    testid: 'doctor-check', 'data-name': String(check.name ?? ''), 'data-status': String(check.status ?? ''),
  },
  el('div', { class: 'dash-row' },
    el('strong', { testid: 'doctor-check-name' }, String(check.name ?? '')),
    el('span', {
      class: 'dash-state', 'data-ok': check.status === 'ok' ? 'true' : 'false', 'data-level': String(check.status ?? ''),
    },
      CHECK_KEYS[check.status] ? t(CHECK_KEYS[check.status]) : String(check.status ?? ''))),
  check.fix ? el('p', { class: 'sivo-muted', testid: 'doctor-check-fix' }, String(check.fix)) : null)));
}

// What another account sees in place of the machine's figures and its health check.
export function showOwnersOnly() {
  const state = $('doctor-state');
  state.dataset.ok = 'false';
  state.dataset.status = 'owner_only';
  state.textContent = t('dash.owners_only');
  $('doctor-list').replaceChildren();
}

async function repair() {
  const button = $('doctor-fix');
  button.disabled = true;
  announce($('doctor-status'), t('common.working'), 'busy');
  try {
    const answer = await post('/api/doctor/fix', {});
    const lines = Array.isArray(answer?.fixes_applied) ? answer.fixes_applied : [];
    $('doctor-fixes').replaceChildren(...lines.map((line) => el('li', { testid: 'doctor-fixed' }, String(line))));
    announce($('doctor-status'), t(answer?.ok ? 'dash.doctor_fixed' : 'dash.not_done'), answer?.ok ? 'ok' : 'error');
    await loadDoctor({ fresh: true });
  } catch (error) {
    announce($('doctor-status'), error.message, 'error');
  } finally {
    button.disabled = false;
  }
}

export function wireSystem() {
  $('doctor-refresh').addEventListener('click', async () => {
    try {
      await loadDoctor({ fresh: true });
      announce($('doctor-status'), t('dash.doctor_checked'), 'ok');
    } catch (error) {
      announce($('doctor-status'), error.message, 'error');
    }
  });
  $('doctor-fix').addEventListener('click', repair);
}
