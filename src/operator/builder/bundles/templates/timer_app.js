'use strict';
// The study timer: a countdown of the chosen focus length; a finished block is saved on the server.
const display = document.getElementById('timerDisplay');
const heading = document.getElementById('sessionLabel');
const select = document.getElementById('focusMinutes');
const statusText = document.getElementById('statusText');
const list = document.getElementById('sessionsList');
const startBtn = document.getElementById('startBtn');
const pauseBtn = document.getElementById('pauseBtn');
const resetBtn = document.getElementById('resetBtn');
const refreshBtn = document.getElementById('refreshBtn');

let remaining = 25 * 60;
let ticker = null;

function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function two(n) {
  return String(n).padStart(2, '0');
}

function show() {
  display.textContent = two(Math.floor(remaining / 60)) + ':' + two(remaining % 60);
  heading.textContent = ticker ? 'Focus session in progress' : 'Ready to focus';
}

function setStatus(text) {
  statusText.textContent = text;
}

function selectedMinutes() {
  return Number(select.value) || 25;
}

function stop() {
  if (ticker) clearInterval(ticker);
  ticker = null;
}

function chime() {
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return;
  const audio = new Context();
  [880, 1046, 1318].forEach((frequency, index) => {
    const oscillator = audio.createOscillator();
    const gain = audio.createGain();
    const at = audio.currentTime + index * 0.18;
    oscillator.frequency.value = frequency;
    gain.gain.value = 0.08;
    oscillator.connect(gain);
    gain.connect(audio.destination);
    oscillator.start(at);
    oscillator.stop(at + 0.14);
  });
}

function renderHistory(sessions) {
  if (!sessions.length) {
    list.innerHTML = '<p class="empty">No sessions saved yet. Complete one focus block to start your history.</p>';
    return;
  }
  list.innerHTML = sessions.map((session) => {
    const when = new Date(session.completedAt);
    const time = Number.isNaN(when.getTime()) ? '' : when.toLocaleString();
    return '<div class="session-item"><strong>' + escapeHtml(session.label) + '</strong>' +
      '<span>Completed ' + escapeHtml(time) + '</span><span>' + Number(session.focusMinutes) + ' min</span></div>';
  }).join('');
}

async function loadState() {
  try {
    const response = await fetch('/api/sessions');
    const state = await response.json();
    if (!ticker && state.settings && [15, 25, 50].includes(Number(state.settings.focusMinutes))) {
      select.value = String(state.settings.focusMinutes);
      remaining = selectedMinutes() * 60;
      show();
    }
    renderHistory(state.sessions || []);
  } catch (err) {
    setStatus('Could not load your sessions.');
  }
}

async function saveSession() {
  setStatus('Session complete. Saving it now...');
  try {
    const response = await fetch('/api/sessions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ focusMinutes: selectedMinutes(), breakMinutes: 5, label: 'Focus session' }),
    });
    const state = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(state.error || '');
    renderHistory(state.sessions || []);
    setStatus('Focus session saved.');
  } catch (err) {
    setStatus(err.message || 'Session finished but could not save.');
  }
}

function tick() {
  remaining -= 1;
  if (remaining <= 0) {
    remaining = 0;
    stop();
    show();
    chime();
    saveSession();
    return;
  }
  show();
}

startBtn.addEventListener('click', () => {
  if (ticker) return;
  if (remaining <= 0) remaining = selectedMinutes() * 60;
  ticker = setInterval(tick, 1000);
  setStatus('Focus session running...');
  show();
});

pauseBtn.addEventListener('click', () => {
  stop();
  setStatus('Paused.');
  show();
});

resetBtn.addEventListener('click', () => {
  stop();
  remaining = selectedMinutes() * 60;
  setStatus('Timer reset.');
  show();
});

select.addEventListener('change', () => {
  if (ticker) return;
  remaining = selectedMinutes() * 60;
  setStatus('Duration updated.');
  show();
});

refreshBtn.addEventListener('click', loadState);
show();
loadState();
