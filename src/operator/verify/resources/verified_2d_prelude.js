(function () {
  if (window.__sivoVerified2DGamePrimitives) return;
  function makeInput(target = window) {
    const keys = Object.create(null);
    const onDown = (e) => { keys[e.code || e.key || ''] = true; };
    const onUp = (e) => { keys[e.code || e.key || ''] = false; };
    target.addEventListener('keydown', onDown);
    target.addEventListener('keyup', onUp);
    window.addEventListener('blur', () => { for (const k of Object.keys(keys)) keys[k] = false; });
    return {
      keys,
      down: (code) => keys[code] === true,
      destroy: () => { target.removeEventListener('keydown', onDown); target.removeEventListener('keyup', onUp); },
    };
  }
  function getCanvas2D(target) {
    const canvas = typeof target === 'string'
      ? (document.getElementById(target) || document.querySelector(target)) : target;
    if (!(canvas instanceof HTMLCanvasElement)) throw new Error('getCanvas2D: target did not resolve to a canvas');
    const ctx = canvas.getContext('2d');
    if (!ctx || typeof ctx.clearRect !== 'function') throw new Error('getCanvas2D: 2d context unavailable');
    return { canvas, ctx };
  }
  function clearCanvas(ctx, canvas, fillStyle) {
    if (!ctx || typeof ctx.clearRect !== 'function') throw new Error('clearCanvas: ctx must be a 2d canvas context');
    const w = canvas && Number.isFinite(canvas.width) ? canvas.width : 0;
    const h = canvas && Number.isFinite(canvas.height) ? canvas.height : 0;
    if (fillStyle) {
      ctx.save();
      ctx.fillStyle = fillStyle;
      ctx.fillRect(0, 0, w, h);
      ctx.restore();
    } else {
      ctx.clearRect(0, 0, w, h);
    }
  }
  function startLoop({ ctx, update, draw } = {}) {
    if (typeof update !== 'function' || typeof draw !== 'function') throw new Error('startLoop: update and draw are required');
    let frame = 0, running = false, last = null;
    const tick = (now) => {
      if (!running) return;
      const dt = last === null ? 0 : Math.min(0.1, Math.max(0, (now - last) / 1000));
      last = now;
      update(dt);
      draw(ctx);
      frame = requestAnimationFrame(tick);
    };
    const loop = {
      start() { if (running) return; running = true; last = null; frame = requestAnimationFrame(tick); },
      stop() { running = false; cancelAnimationFrame(frame); last = null; },
      restart() { loop.stop(); loop.start(); },
      isRunning: () => running,
    };
    loop.start();
    return loop;
  }
  function resetState(createState, assignState, loop) {
    if (typeof createState !== 'function' || typeof assignState !== 'function') {
      throw new Error('resetState: createState and assignState are required');
    }
    const next = createState();
    assignState(next);
    if (loop && typeof loop.restart === 'function') loop.restart();
    else if (loop && typeof loop.start === 'function' && !(typeof loop.isRunning === 'function' && loop.isRunning())) loop.start();
    return next;
  }
  const helpers = { makeInput, getCanvas2D, clearCanvas, startLoop, resetState };
  window.__sivoVerified2DGamePrimitives = helpers;
  for (const [name, fn] of Object.entries(helpers)) window[name] = fn;
})();
