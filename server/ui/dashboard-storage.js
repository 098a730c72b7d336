// The dashboard's memory figures and the owner's care of it: how much is stored, a review of the
// entries used least with a choice of which to forget (the server is first asked how many the
// choice matches, and forgets only when that same count is confirmed), and the memory inbox
// (things handed to Sivo to learn: keep one as a memory, or drop it). Memory text may come from
// a model or another person, so it is shown through the main page's sanitiser, which is loaded
// only when such text is first shown (it is large, and the section's figures do not need it).
import { get, post } from './api.js';
import { $, checked, formatBytes, number } from './dashboard-kit.js';
import { t } from './i18n.js';
import { announce, el } from './sivo-foundations.js';

let sanitiser = null;
const loadSanitiser = () => (sanitiser ??= import('./markdown.js'));

async function rich(testid, text) {
  const { markdownToSafeHtml } = await loadSanitiser();
  const box = el('div', { class: 'sivo-rich', testid });
  box.innerHTML = markdownToSafeHtml(text ?? '');
  return box;
}

// --- figures -------------------------------------------------------------------------------------

export async function loadMemoryFigures() {
  const [stats, storage] = await Promise.all([get('/api/memory/stats'), get('/api/memory/storage')]);
  $('stats-count').textContent = number(stats?.count);
  $('stats-pinned').textContent = number(stats?.pinned);
  $('stats-facts').textContent = number(stats?.facts?.total);
  $('stats-lessons').textContent = number(stats?.lessons?.total);
  $('stats-solutions').textContent = number(stats?.solutions?.total);
  $('storage-bytes').textContent = formatBytes(storage?.bytes);
  $('storage-database').textContent = formatBytes(storage?.database_bytes);
  $('storage-never-recalled').textContent = number(storage?.never_recalled?.memories);
}

// --- review and forget (owner) --------------------------------------------------------------------

let pending = null;

function hideConfirmation() {
  pending = null;
  $('forget-confirm-box').hidden = true;
}

// Lists the entries used least. After a forget the status line keeps saying what it did.
async function review({ keepStatus = false } = {}) {
  hideConfirmation();
  try {
    const answer = await get('/api/memory/storage/review?limit=40');
    const rows = Array.isArray(answer?.rows) ? answer.rows : [];
    $('review-summary').textContent = t('dash.review_summary', { shown: number(rows.length), total: number(answer?.candidates ?? rows.length) });
    $('review-list').replaceChildren(...await Promise.all(rows.map(async (row) => {
      const id = `review-pick-${row.id}`;
      return el('li', { testid: 'review-item', 'data-id': String(row.id) },
        el('div', { class: 'dash-row' },
          el('label', { class: 'sivo-check', for: id },
            el('input', { type: 'checkbox', id, testid: 'review-pick', value: String(row.id) }),
            el('strong', { testid: 'review-key' }, String(row.key ?? ''))),
          el('span', { class: 'sivo-muted' }, formatBytes(row.bytes))),
        await rich('review-preview', row.preview));
    })));
    $('review-forget').hidden = rows.length === 0;
    if (!keepStatus) announce($('storage-status'), rows.length ? '' : t('dash.review_nothing'));
  } catch (error) {
    announce($('storage-status'), error.message, 'error');
  }
}

const pickedIds = () => [...document.querySelectorAll('[data-testid="review-pick"]:checked')].map((box) => Number(box.value));

// Asks the server what the choice matches (nothing is forgotten yet) and shows that count to confirm.
async function askToForget() {
  const ids = pickedIds();
  if (!ids.length) {
    announce($('storage-status'), t('dash.pick_first'), 'error');
    return;
  }
  try {
    const dry = checked(await post('/api/memory/storage/forget', { ids }));
    if (!dry.matched) {
      // The picked entries are gone already (forgotten elsewhere meanwhile).
      announce($('storage-status'), t('dash.count_moved'), 'error');
      await review({ keepStatus: true });
      return;
    }
    pending = { ids, count: dry.matched };
    $('forget-confirm-text').textContent = t('dash.forget_question', { count: number(dry.matched), size: formatBytes(dry.bytes) });
    $('forget-confirm').textContent = t('dash.forget_count', { count: number(dry.matched) });
    $('forget-confirm-box').hidden = false;
    announce($('storage-status'), '');
    $('forget-cancel').focus();
  } catch (error) {
    announce($('storage-status'), error.message, 'error');
  }
}

async function confirmForget() {
  if (!pending) return;
  const { ids, count } = pending;
  hideConfirmation();
  try {
    const done = checked(await post(`/api/memory/storage/forget?apply=1&confirm=${encodeURIComponent(count)}`, { ids }));
    if (done.refused === 'count_moved') {
      announce($('storage-status'), t('dash.count_moved'), 'error');
    } else if (done.applied) {
      announce($('storage-status'), t('dash.forgot_count', { count: number(done.deleted) }), 'ok');
    } else {
      announce($('storage-status'), t('dash.not_done'), 'error');
    }
  } catch (error) {
    announce($('storage-status'), error.message, 'error');
  }
  await Promise.allSettled([loadMemoryFigures(), review({ keepStatus: true })]);
  window.dispatchEvent(new CustomEvent('sivo:memory-changed'));
}

// --- inbox (owner) -------------------------------------------------------------------------------

async function resolve(item, keep) {
  try {
    checked(await post('/api/memory/inbox/resolve', { id: item.id, keep }));
    announce($('inbox-status'), t(keep ? 'dash.inbox_kept' : 'dash.inbox_dropped'), 'ok');
  } catch (error) {
    announce($('inbox-status'), error.message, 'error');
  }
  await loadInbox();
}

export async function loadInbox() {
  const answer = await get('/api/memory/inbox');
  const items = Array.isArray(answer?.items) ? answer.items : [];
  $('inbox-list').replaceChildren(...await Promise.all(items.map(async (item) => el('li', { testid: 'inbox-item', 'data-id': String(item.id) },
    el('span', { class: 'sivo-muted', testid: 'inbox-source' }, String(item.source ?? '')),
    await rich('inbox-content', item.content),
    el('div', { class: 'sivo-actions' },
      el('button', { type: 'button', class: 'sivo-secondary', testid: 'inbox-keep', i18n: 'dash.inbox_keep', onclick: () => resolve(item, true) }),
      el('button', { type: 'button', class: 'sivo-quiet', testid: 'inbox-drop', i18n: 'dash.inbox_drop', onclick: () => resolve(item, false) }))))));
  $('inbox-empty').hidden = items.length > 0;
}

export function wireStorage() {
  $('storage-review').addEventListener('click', () => review());
  $('review-forget').addEventListener('click', askToForget);
  $('forget-confirm').addEventListener('click', confirmForget);
  $('forget-cancel').addEventListener('click', () => {
    hideConfirmation();
    $('review-forget').focus();
  });
}
