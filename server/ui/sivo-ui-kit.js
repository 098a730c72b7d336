// Larger shared pieces of the pages: a welcome panel that stays away once dismissed, a checklist
// of first steps that shows how far the person got, and a guided tour that walks through the
// parts of a page one step at a time (keyboard: Escape ends it, focus stays in the step).
import { el } from './sivo-foundations.js';
import { t } from './i18n.js';

const WELCOME_PREFIX = 'sivo_welcome_dismissed_';

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// The welcome panel `id`, or null when the person dismissed it before (on this browser).
export function welcomePanel({ id, titleKey, bodyKey, actions = [] }) {
  if (stored(WELCOME_PREFIX + id) === '1') return null;
  const panel = el('section', { class: 'sivo-card sivo-welcome', testid: 'welcome-panel', 'aria-labelledby': `welcome-${id}` },
    el('h2', { id: `welcome-${id}`, i18n: titleKey }),
    el('p', { i18n: bodyKey }),
    el('div', { class: 'sivo-actions' }, actions,
      el('button', {
        type: 'button',
        class: 'sivo-quiet',
        testid: 'welcome-dismiss',
        i18n: 'kit.dismiss',
        onclick: () => {
          try {
            localStorage.setItem(WELCOME_PREFIX + id, '1');
          } catch {
            /* storage unavailable: it comes back on the next visit */
          }
          panel.remove();
        },
      })));
  return panel;
}

// How many of the items are done, as a text ("2 of 3 done").
export function checklistProgress(items) {
  return t('kit.progress', { done: items.filter((i) => i.done).length, total: items.length });
}

// A checklist: each item {key, done, testid}; done ones are marked and announced as done.
export function checklist({ titleKey, items }) {
  return el('section', { class: 'sivo-card sivo-checklist', testid: 'checklist' },
    el('h2', { i18n: titleKey }),
    el('p', { class: 'sivo-muted', testid: 'checklist-progress' }, checklistProgress(items)),
    el('ul', {}, items.map((item) =>
      el('li', { testid: item.testid, 'data-done': item.done ? 'true' : 'false' },
        el('span', { class: 'sivo-check-mark', 'aria-hidden': 'true' }, item.done ? '✓' : '○'),
        el('span', { i18n: item.key }),
        el('span', { class: 'sivo-visually-hidden', i18n: item.done ? 'kit.done' : 'kit.not_done' })))));
}

// Walks through `steps` ({target: element, key: text key}), one bubble at a time beside its
// target. Resolves when the tour ends (finished or closed).
export function startTour(steps) {
  const shown = steps.filter((s) => s.target && s.target.isConnected);
  if (!shown.length) return Promise.resolve();
  return new Promise((resolve) => {
    let index = 0;
    const text = el('p', { testid: 'tour-text' });
    const counter = el('p', { class: 'sivo-muted', testid: 'tour-step' });
    const next = el('button', { type: 'button', class: 'sivo-primary', testid: 'tour-next' });
    const close = el('button', { type: 'button', class: 'sivo-quiet', testid: 'tour-close', i18n: 'kit.close' });
    const bubble = el('div', { class: 'sivo-tour', role: 'dialog', 'aria-modal': 'false', 'aria-labelledby': 'sivo-tour-step', testid: 'tour' },
      counter, text, el('div', { class: 'sivo-actions' }, close, next));
    counter.id = 'sivo-tour-step';
    const end = () => {
      for (const s of shown) s.target.classList.remove('sivo-tour-target');
      bubble.remove();
      document.removeEventListener('keydown', onKey);
      resolve();
    };
    const onKey = (event) => {
      if (event.key === 'Escape') end();
    };
    const show = () => {
      for (const s of shown) s.target.classList.remove('sivo-tour-target');
      const step = shown[index];
      step.target.classList.add('sivo-tour-target');
      step.target.scrollIntoView({ block: 'nearest' });
      counter.textContent = t('kit.tour_step', { step: index + 1, total: shown.length });
      text.textContent = t(step.key);
      next.textContent = t(index === shown.length - 1 ? 'kit.finish' : 'kit.next');
      next.focus();
    };
    next.addEventListener('click', () => {
      if (index === shown.length - 1) end();
      else {
        index += 1;
        show();
      }
    });
    close.addEventListener('click', end);
    document.addEventListener('keydown', onKey);
    document.body.append(bubble);
    show();
  });
}
