// The showcase pages' shared shell: a header bar with the page's title and a footer, a canvas
// sized to the device's pixels, and one animation loop that pauses while the page is hidden.
(function () {
  function frame() {
    const bar = document.createElement('header');
    bar.className = 'showcase-bar';
    const title = document.createElement('strong');
    title.textContent = document.title;
    const note = document.createElement('span');
    note.textContent = 'Sivo showcase';
    bar.append(title, note);
    document.body.prepend(bar);
    const foot = document.createElement('footer');
    foot.className = 'showcase-foot';
    foot.textContent = 'A demonstration page: everything runs in this page, nothing is sent anywhere.';
    document.body.append(foot);
  }

  // A canvas whose drawing buffer follows its shown size and the device pixel ratio; returns its
  // 2D context scaled so that drawing is in CSS pixels.
  function canvas(element, aspect) {
    const ctx = element.getContext('2d');
    const fit = () => {
      const ratio = window.devicePixelRatio || 1;
      const width = element.clientWidth;
      const height = Math.round(width * (aspect || 0.6));
      element.style.height = height + 'px';
      element.width = Math.round(width * ratio);
      element.height = Math.round(height * ratio);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    };
    fit();
    window.addEventListener('resize', fit);
    return ctx;
  }

  // Calls `step(seconds since the last call)` once per frame while the page is shown.
  function loop(step) {
    let last = performance.now();
    const tick = (now) => {
      step(Math.min((now - last) / 1000, 0.1));
      last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }

  window.Showcase = { canvas, loop };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', frame);
  else frame();
})();
