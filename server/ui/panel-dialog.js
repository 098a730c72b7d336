// The settings dialog: one tab per settings panel (providers, models, health). A panel is an ES
// module in ./panels/ whose `mount(container, api)` fills the container and may return a function
// that takes it down again; a panel is loaded the first time its tab opens.
import api from './api.js';

export const PANELS = [
  { name: 'providers', label: 'Providers' },
  { name: 'models', label: 'Models' },
  { name: 'health', label: 'Health' },
];

export class SettingsDialog {
  constructor({ dialog, tabs, container, closeButton }) {
    this.dialog = dialog;
    this.tabs = tabs;
    this.container = container;
    this.unmount = null;
    this.current = '';
    for (const tab of tabs.querySelectorAll('[data-panel]')) {
      tab.addEventListener('click', () => this.show(tab.dataset.panel));
    }
    closeButton.addEventListener('click', () => this.close());
    dialog.addEventListener('close', () => this.takeDown());
    // A click on the backdrop (the dialog element itself, outside its card) closes it.
    dialog.addEventListener('click', (event) => {
      if (event.target === dialog) this.close();
    });
  }

  open(panel = this.current || PANELS[0].name) {
    if (!this.dialog.open) this.dialog.showModal();
    this.show(panel);
  }

  close() {
    if (this.dialog.open) this.dialog.close();
  }

  takeDown() {
    if (typeof this.unmount === 'function') {
      try {
        this.unmount();
      } catch {
        /* a panel that fails to clean up leaves nothing we keep */
      }
    }
    this.unmount = null;
    this.container.replaceChildren();
    this.current = '';
  }

  async show(name) {
    if (!PANELS.some((panel) => panel.name === name)) return;
    if (name === this.current) return;
    this.takeDown();
    this.current = name;
    for (const tab of this.tabs.querySelectorAll('[data-panel]')) {
      const on = tab.dataset.panel === name;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.classList.toggle('active', on);
    }
    try {
      const module = await import(`./panels/${name}.js`);
      if (this.current !== name) return; // another tab was chosen meanwhile
      this.unmount = module.mount(this.container, api) ?? null;
    } catch (error) {
      if (this.current !== name) return;
      const note = document.createElement('p');
      note.className = 'panel-missing';
      note.textContent = `This panel could not be loaded (${error?.message ?? error}).`;
      this.container.replaceChildren(note);
    }
  }
}
