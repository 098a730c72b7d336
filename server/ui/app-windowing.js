// Appearance and surface of every page, loaded as a plain script in the page head so that it runs
// before the first paint: it marks whether the page runs inside the desktop app or in a browser,
// and applies the saved light or dark theme and accent colour (no flash of the wrong theme). The
// page's own code changes them through `window.sivoAppearance`.
(function () {
  'use strict';

  var THEME_KEY = 'sivo_theme'; // "light", "dark", or absent for the system's choice
  var ACCENT_KEY = 'sivo_accent'; // any CSS colour
  var DEFAULT_ACCENT = '#10a37f';
  var root = document.documentElement;

  function read(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function write(key, value) {
    try {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    } catch (e) {
      /* storage unavailable: the choice lasts for this page only */
    }
  }

  // The desktop shell serves the pages from its own (non-http) origin.
  var desktop = location.protocol !== 'http:' && location.protocol !== 'https:';
  root.dataset.surface = desktop ? 'desktop' : 'browser';

  var systemDark = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function savedTheme() {
    var theme = read(THEME_KEY);
    return theme === 'light' || theme === 'dark' ? theme : null;
  }
  function effectiveTheme() {
    return savedTheme() || (systemDark && systemDark.matches ? 'dark' : 'light');
  }
  function applyTheme() {
    var theme = effectiveTheme();
    root.dataset.theme = theme;
    root.style.colorScheme = theme;
    var meta = document.querySelector('meta[name="theme-color"]');
    if (meta) meta.setAttribute('content', theme === 'dark' ? '#0e0e0e' : '#ffffff');
    root.dispatchEvent(new CustomEvent('sivo:theme', { detail: { theme: theme } }));
  }

  // Only a value the browser accepts as a colour reaches the style sheet.
  function validColour(value) {
    if (!value) return false;
    if (window.CSS && CSS.supports) return CSS.supports('color', value);
    return /^#[0-9a-f]{3,8}$/i.test(value);
  }
  function applyAccent() {
    var accent = read(ACCENT_KEY);
    root.style.setProperty('--accent', validColour(accent) ? accent : DEFAULT_ACCENT);
  }

  applyTheme();
  applyAccent();
  if (systemDark) {
    var follow = function () {
      if (!savedTheme()) applyTheme();
    };
    if (systemDark.addEventListener) systemDark.addEventListener('change', follow);
    else if (systemDark.addListener) systemDark.addListener(follow);
  }
  // Another tab changed the appearance.
  window.addEventListener('storage', function (event) {
    if (event.key === THEME_KEY) applyTheme();
    if (event.key === ACCENT_KEY) applyAccent();
  });

  window.sivoAppearance = {
    theme: effectiveTheme,
    setTheme: function (theme) {
      write(THEME_KEY, theme === 'light' || theme === 'dark' ? theme : null);
      applyTheme();
    },
    toggleTheme: function () {
      this.setTheme(effectiveTheme() === 'dark' ? 'light' : 'dark');
    },
    setAccent: function (colour) {
      write(ACCENT_KEY, validColour(colour) ? colour : null);
      applyAccent();
    },
  };
})();
