// The chat widget other web sites embed. It lives in its own shadow root (the host page's styles
// and scripts do not reach into it, and it changes nothing outside it), talks to the node only
// through the public chat API (POST /v1/chat/completions, streamed), and uses only the server
// address and access token the embedding site gives it; it reads none of the host page's storage
// or cookies. Replies are shown as text, so markup in them never runs. The node answers only
// the web origins its CORS settings allow; from any other site the request is refused.
//
// Use: <script src="http://<node>/embed.js" data-server="http://<node>" data-token="<token>"
//        data-title="Ask us"></script>
// or, from the site's own code: SivoChat.mount(element, {server, token, title, model}).
(function () {
  'use strict';

  var STYLE = [
    ':host { all: initial; display: block; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1f2328; }',
    '.box { display: flex; flex-direction: column; gap: 0.5rem; border: 1px solid #d0d4da; border-radius: 12px; background: #fff; padding: 0.75rem; max-width: 28rem; }',
    'h2 { margin: 0; font-size: 1rem; }',
    '.log { display: flex; flex-direction: column; gap: 0.4rem; max-height: 20rem; overflow-y: auto; }',
    '.msg { padding: 0.45rem 0.65rem; border-radius: 10px; white-space: pre-wrap; overflow-wrap: anywhere; }',
    '.user { align-self: flex-end; background: #e8f5f0; }',
    '.assistant { align-self: flex-start; background: #f2f3f5; }',
    '.error { color: #a11d1d; }',
    'form { display: flex; gap: 0.4rem; }',
    'input { flex: 1; min-width: 0; padding: 0.45rem 0.55rem; border: 1px solid #b9bec6; border-radius: 8px; font: inherit; color: inherit; background: #fff; }',
    'button { padding: 0.45rem 0.8rem; border: 0; border-radius: 8px; background: #0b7a5f; color: #fff; font: inherit; cursor: pointer; }',
    'button:disabled { opacity: 0.6; cursor: default; }',
    ':focus-visible { outline: 2px solid #10a37f; outline-offset: 2px; }',
  ].join('\n');

  function make(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text) node.textContent = text;
    return node;
  }

  // The text pieces of an OpenAI-style event stream: each "data:" line holds a JSON chunk whose
  // first choice carries a piece of the reply; "[DONE]" ends it.
  function takeEvents(buffer, onPiece) {
    var lines = buffer.split('\n');
    var rest = lines.pop();
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i].trim();
      if (line.indexOf('data:') !== 0) continue;
      var data = line.slice(5).trim();
      if (!data || data === '[DONE]') continue;
      try {
        var chunk = JSON.parse(data);
        var piece = chunk && chunk.choices && chunk.choices[0] && chunk.choices[0].delta && chunk.choices[0].delta.content;
        if (typeof piece === 'string' && piece) onPiece(piece);
      } catch (e) {
        /* a keep-alive or partial line: skipped */
      }
    }
    return rest;
  }

  function mount(target, options) {
    var settings = options || {};
    var server = String(settings.server || '').replace(/\/+$/, '');
    var token = String(settings.token || '');
    var root = target.shadowRoot || target.attachShadow({ mode: 'open' });
    var style = make('style');
    style.textContent = STYLE;
    var box = make('section', 'box');
    box.setAttribute('aria-label', settings.title || 'Chat');
    var title = make('h2', '', settings.title || 'Chat with Sivo');
    var log = make('div', 'log');
    log.setAttribute('role', 'log');
    log.setAttribute('aria-live', 'polite');
    log.setAttribute('tabindex', '0');
    var form = make('form');
    var input = make('input');
    input.setAttribute('aria-label', 'Message');
    input.setAttribute('placeholder', 'Type a message');
    input.setAttribute('part', 'input');
    var send = make('button', '', 'Send');
    send.type = 'submit';
    form.appendChild(input);
    form.appendChild(send);
    box.appendChild(title);
    box.appendChild(log);
    box.appendChild(form);
    root.replaceChildren(style, box);

    var history = [];
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var text = input.value.trim();
      if (!text || send.disabled) return;
      input.value = '';
      history.push({ role: 'user', content: text });
      log.appendChild(make('div', 'msg user', text));
      var reply = make('div', 'msg assistant');
      reply.setAttribute('data-state', 'streaming');
      log.appendChild(reply);
      send.disabled = true;
      var body = { messages: history.slice(-20), stream: true };
      if (settings.model) body.model = settings.model;
      var headers = { 'Content-Type': 'application/json' };
      if (token) headers.Authorization = 'Bearer ' + token;
      var answer = '';
      fetch(server + '/v1/chat/completions', { method: 'POST', headers: headers, body: JSON.stringify(body), credentials: 'omit' })
        .then(function (response) {
          if (!response.ok || !response.body) throw new Error('The assistant answered with an error (' + response.status + ').');
          var reader = response.body.getReader();
          var decoder = new TextDecoder();
          var buffer = '';
          function pump() {
            return reader.read().then(function (step) {
              if (step.done) return;
              buffer = takeEvents(buffer + decoder.decode(step.value, { stream: true }), function (piece) {
                answer += piece;
                reply.textContent = answer;
                log.scrollTop = log.scrollHeight;
              });
              return pump();
            });
          }
          return pump();
        })
        .then(function () {
          history.push({ role: 'assistant', content: answer });
          reply.setAttribute('data-state', 'done');
        })
        .catch(function (error) {
          reply.className = 'msg assistant error';
          reply.textContent = error && error.message && error.message.indexOf('answered') >= 0
            ? error.message
            : 'The assistant cannot be reached from this site.';
          reply.setAttribute('data-state', 'error');
          history.pop();
        })
        .then(function () {
          send.disabled = false;
        });
    });
    return { root: root };
  }

  window.SivoChat = { mount: mount };

  // A script tag with data-server mounts a widget right after itself.
  var script = document.currentScript;
  if (script && script.dataset && script.dataset.server) {
    var host = document.createElement('div');
    host.className = 'sivo-chat-widget';
    script.parentNode.insertBefore(host, script.nextSibling);
    mount(host, { server: script.dataset.server, token: script.dataset.token, title: script.dataset.title, model: script.dataset.model });
  }
})();
