// The files a message carries: picked with the composer's attach button, pasted or dropped on the
// composer. Each one is uploaded as soon as it is added (POST /api/upload, with the page's token)
// and shown as a chip (a thumbnail for a picture) with a button that takes it off again. The
// message frame then names every uploaded file by its upload path, its type and its category.
import { post } from './api.js';

const UPLOADS_PREFIX = '/api/uploads/';

// The category the node reads a file by: the kind of its MIME type, "file" for anything else.
export function attachmentCategory(mime) {
  const kind = String(mime ?? '').split('/')[0].toLowerCase();
  return ['image', 'audio', 'video'].includes(kind) ? kind : 'file';
}

function svgIcon(path) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const line = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  line.setAttribute('d', path);
  svg.append(line);
  return svg;
}

export class ComposerAttachments {
  // `button` opens the picker `input`; chips go into `tray`; `dropZone` takes pasted and dropped
  // files; `onError` shows a failed upload.
  constructor({ button, input, tray, dropZone, onError }) {
    this.input = input;
    this.tray = tray;
    this.onError = onError;
    this.items = [];
    button.addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      this.add([...input.files]);
      input.value = '';
    });
    dropZone.addEventListener('paste', (event) => {
      const files = [...(event.clipboardData?.files ?? [])];
      if (!files.length) return;
      event.preventDefault();
      this.add(files);
    });
    dropZone.addEventListener('dragover', (event) => {
      if (!event.dataTransfer?.types?.includes('Files')) return;
      event.preventDefault();
      dropZone.classList.add('dropping');
    });
    dropZone.addEventListener('dragleave', () => dropZone.classList.remove('dropping'));
    dropZone.addEventListener('drop', (event) => {
      dropZone.classList.remove('dropping');
      const files = [...(event.dataTransfer?.files ?? [])];
      if (!files.length) return;
      event.preventDefault();
      this.add(files);
    });
  }

  get count() {
    return this.items.length;
  }

  add(files) {
    for (const file of files) {
      const item = { file, mime: file.type || 'application/octet-stream', chip: null, preview: '', path: '' };
      item.chip = this.chip(item);
      item.upload = this.upload(item);
      this.items.push(item);
      this.tray.append(item.chip);
    }
    this.tray.hidden = this.items.length === 0;
  }

  chip(item) {
    const chip = document.createElement('div');
    chip.className = 'attachment-chip';
    chip.dataset.testid = 'attachment-chip';
    chip.dataset.state = 'uploading';
    chip.title = item.file.name;
    if (attachmentCategory(item.mime) === 'image') {
      item.preview = URL.createObjectURL(item.file);
      const img = document.createElement('img');
      img.src = item.preview;
      img.alt = '';
      img.dataset.testid = 'attachment-preview';
      chip.append(img);
    } else {
      const icon = svgIcon('M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5');
      icon.classList.add('attachment-icon');
      chip.append(icon);
    }
    const name = document.createElement('span');
    name.className = 'attachment-name';
    name.dataset.testid = 'attachment-name';
    name.textContent = item.file.name;
    chip.append(name);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'icon-button small';
    remove.dataset.testid = 'attachment-remove';
    remove.setAttribute('aria-label', `Remove ${item.file.name}`);
    remove.append(svgIcon('M6 6l12 12M18 6L6 18'));
    remove.addEventListener('click', () => this.remove(item));
    chip.append(remove);
    return chip;
  }

  async upload(item) {
    const form = new FormData();
    form.append('file', item.file, item.file.name);
    try {
      const answer = await post('/api/upload', form);
      const filename = typeof answer?.filename === 'string' ? answer.filename : '';
      if (!filename) throw new Error(typeof answer?.error === 'string' && answer.error ? answer.error : 'the upload was not stored');
      item.path = UPLOADS_PREFIX + filename;
      item.chip.dataset.state = 'ready';
    } catch (error) {
      if (!this.items.includes(item)) return;
      this.remove(item);
      this.onError?.(`Could not attach ${item.file.name}: ${error.message}`);
    }
  }

  remove(item, { keepPreview = false } = {}) {
    this.items = this.items.filter((i) => i !== item);
    item.chip.remove();
    if (item.preview && !keepPreview) URL.revokeObjectURL(item.preview);
    this.tray.hidden = this.items.length === 0;
  }

  // Waits for the uploads still on their way. `frame`: the attachments of the message frame (those
  // whose upload failed are left out, and were reported); `shown`: what the sent message shows of
  // them (name, category and a picture's thumbnail).
  async ready() {
    await Promise.all(this.items.map((item) => item.upload));
    const sent = this.items.filter((item) => item.path);
    return {
      frame: sent.map((item) => ({ path: item.path, mime: item.mime, category: attachmentCategory(item.mime) })),
      shown: sent.map((item) => ({ name: item.file.name, category: attachmentCategory(item.mime), preview: item.preview })),
    };
  }

  // Empties the tray once the message went out; the thumbnails stay for the sent message.
  clearSent() {
    for (const item of [...this.items]) this.remove(item, { keepPreview: true });
  }
}
