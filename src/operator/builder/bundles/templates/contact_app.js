'use strict';
// The contact form: sends the three fields as JSON and says whether the server stored them.
const form = document.getElementById('contactForm');
const statusText = document.getElementById('statusText');

function setStatus(text, kind) {
  statusText.textContent = text;
  statusText.style.color = kind === 'error' ? '#ff9a9a' : kind === 'ok' ? '#7cf7d4' : '';
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const data = {
    name: form.elements.name.value.trim(),
    email: form.elements.email.value.trim(),
    message: form.elements.message.value.trim(),
  };
  if (!data.name || !data.email || !data.message) {
    setStatus('Fill out every field before sending.', 'error');
    return;
  }
  setStatus('Sending request...');
  try {
    const response = await fetch('/api/contact', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(data),
    });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error || 'Request failed');
    form.reset();
    setStatus('Request received. The backend saved your submission.', 'ok');
  } catch (err) {
    setStatus(err.message || 'Unable to send request.', 'error');
  }
});
