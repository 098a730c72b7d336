// The main page's actions beyond the chat: a new task for the operator ("New Task", here or on the
// device of the person's mesh that suits it best), moving a
// conversation into a chat project ("Move to Project", a new project made on the way when named),
// and downloading an image model pack that the node proposes for this device ("Image model
// download"), each in its dialog and each through the node's own routes.
import { api } from './api.js';
import { handJob } from './sync-engine.js';

const byId = (testid) => document.querySelector(`[data-testid="${testid}"]`);

function showError(node, message) {
  node.textContent = message;
  node.hidden = !message;
}

// A form in a dialog whose submit runs `work`; the dialog closes only when the work succeeded,
// otherwise it shows the failure and stays.
function bindDialogForm(dialog, form, errorNode, work) {
  form.addEventListener('submit', async (event) => {
    const cancelled = event.submitter?.value === 'cancel';
    if (cancelled) return;
    event.preventDefault();
    const submit = form.querySelector('[value="ok"]');
    submit.disabled = true;
    showError(errorNode, '');
    try {
      await work();
      dialog.close('ok');
    } catch (error) {
      showError(errorNode, error?.message ?? String(error));
    } finally {
      submit.disabled = false;
    }
  });
}

// Starts an operator job; its answer ({job_id, queue_position, rarerorid_url}).
export async function startOperatorTask(task, conversationId = 0) {
  const body = { task, auto_accept: false };
  if (Number.isInteger(conversationId) && conversationId > 0) body.conversation_id = conversationId;
  const answer = await api.post('/api/operator', body);
  if (!Number.isInteger(answer?.job_id)) throw new Error(answer?.error ?? 'The operator did not take the task.');
  return answer;
}

// Files the conversation in the project (made first when `newName` is given); the project.
export async function moveToProject(conversationId, projectId, newName = '') {
  let id = projectId;
  if (newName) {
    const made = await api.post('/api/projects', { name: newName });
    if (!made?.id) throw new Error(made?.error ?? 'The project was not made.');
    id = made.id;
  }
  if (!id) throw new Error('Choose a project or name a new one.');
  const answer = await api.request(`/chat/projects/${encodeURIComponent(id)}`, { method: 'PATCH', body: { conversation_id: conversationId } });
  if (answer?.ok !== true) throw new Error(answer?.error ?? 'The conversation was not moved.');
  return answer;
}

// The packs the node's pack policy names, each once: the recommended one first.
export function proposedPacks(policy) {
  const image = policy?.image ?? {};
  const seen = new Set();
  const packs = [];
  for (const pack of [image.recommended_pack, image.ultra_quality_pack, image.max_quality_pack, ...(image.available_packs ?? [])]) {
    if (!pack?.id || seen.has(pack.id)) continue;
    seen.add(pack.id);
    packs.push(pack);
  }
  return packs;
}

// The downloads a pack needs: one per asset it names (its files on the hub), or its one file.
export function packDownloads(pack) {
  const assets = Array.isArray(pack?.assets) && pack.assets.length ? pack.assets : pack?.model_id ? [pack] : [];
  return assets
    .filter((a) => a.model_id && (a.remote_filename || a.filename))
    .map((a) => ({ model_id: `hf:${a.model_id}`, filename: a.filename ?? a.remote_filename, remote_filename: a.remote_filename ?? a.filename }));
}

function packItem(pack, status) {
  const li = document.createElement('li');
  li.dataset.testid = 'image-pack';
  li.dataset.id = pack.id;
  const head = document.createElement('div');
  head.className = 'pack-head';
  const name = document.createElement('strong');
  name.textContent = pack.title ?? pack.id;
  const state = document.createElement('span');
  state.className = 'muted small';
  state.dataset.testid = 'image-pack-state';
  state.textContent = pack.installed ? 'Installed' : pack.downloadable ? 'Not installed' : 'Not offered for download here';
  head.append(name, state);
  li.append(head);
  if (pack.target) {
    const note = document.createElement('span');
    note.className = 'muted small';
    note.textContent = pack.target;
    li.append(note);
  }
  const downloads = packDownloads(pack);
  if (!pack.installed && pack.downloadable && downloads.length) {
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    bar.hidden = true;
    bar.setAttribute('aria-label', `Download of ${pack.title ?? pack.id}`);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'primary';
    button.dataset.testid = 'image-pack-download';
    button.textContent = 'Download';
    button.addEventListener('click', async () => {
      button.disabled = true;
      bar.hidden = false;
      let failed = '';
      for (const [i, body] of downloads.entries()) {
        status.textContent = `Downloading ${body.filename} (${i + 1} of ${downloads.length})…`;
        try {
          await api.postLines('/api/models/store/download', body, (line) => {
            if (Number.isFinite(line?.percent)) bar.value = line.percent;
            if (line?.error) failed = line.error;
          });
        } catch (error) {
          failed = error?.message ?? String(error);
        }
        if (failed) break;
      }
      status.textContent = failed ? `The download stopped: ${failed}` : `${pack.title ?? pack.id} is installed.`;
      status.dataset.kind = failed ? 'error' : 'ok';
      state.textContent = failed ? 'Not installed' : 'Installed';
      button.disabled = false;
    });
    li.append(bar, button);
  }
  return li;
}

export function installMainActions({ toast, conversationId }) {
  // New Task.
  const taskDialog = byId('new-task-dialog');
  const taskText = byId('new-task-text');
  byId('new-task').addEventListener('click', () => {
    showError(byId('new-task-error'), '');
    byId('new-task-link').checked = false;
    byId('new-task-anywhere').checked = false;
    byId('new-task-link').disabled = !(conversationId() > 0);
    taskDialog.showModal();
    taskText.focus();
  });
  bindDialogForm(taskDialog, byId('new-task-form'), byId('new-task-error'), async () => {
    const task = taskText.value.trim();
    let answer;
    if (byId('new-task-anywhere').checked) {
      answer = await handJob(api, task);
      if (answer?.ok !== true || !Number.isInteger(answer.job_id)) throw new Error(answer?.error ?? 'No device took the task.');
    } else {
      answer = await startOperatorTask(task, byId('new-task-link').checked ? conversationId() : 0);
    }
    taskText.value = '';
    const where = answer.ran_on && answer.ran_here === false ? ` on ${answer.ran_on}` : '';
    toast(`The operator took the task${where} (job ${answer.job_id}). Follow it on the workbench.`);
    byId('toast').dataset.job = String(answer.job_id);
  });

  // Move to Project.
  const moveDialog = byId('move-dialog');
  let moving = 0;
  bindDialogForm(moveDialog, byId('move-form'), byId('move-error'), async () => {
    const answer = await moveToProject(moving, byId('move-project').value, byId('move-new-name').value.trim());
    toast(`Moved to ${answer.name}.`);
  });
  const openMove = async (item) => {
    moving = item.id;
    byId('move-conversation').textContent = item.title ?? '';
    byId('move-new-name').value = '';
    showError(byId('move-error'), '');
    const select = byId('move-project');
    select.replaceChildren();
    try {
      const projects = (await api.get('/api/projects'))?.projects ?? [];
      for (const p of projects) {
        const option = document.createElement('option');
        option.value = p.id;
        option.textContent = p.name;
        if ((p.conversation_ids ?? []).includes(item.id)) option.selected = true;
        select.append(option);
      }
    } catch (error) {
      showError(byId('move-error'), error.message);
    }
    moveDialog.showModal();
  };

  // Image model download.
  const imageDialog = byId('image-models-dialog');
  byId('image-models-close').addEventListener('click', () => imageDialog.close());
  byId('image-models-button').addEventListener('click', async () => {
    const list = byId('image-pack-list');
    const status = byId('image-models-status');
    status.textContent = 'Asking the node which image models suit this device…';
    delete status.dataset.kind;
    list.replaceChildren();
    imageDialog.showModal();
    try {
      const policy = await api.get('/api/media/model-pack-policy');
      const packs = proposedPacks(policy);
      byId('image-models-advice').textContent = policy?.image?.missing_model_message ?? '';
      list.replaceChildren(...packs.map((pack) => packItem(pack, status)));
      status.textContent = packs.length ? '' : 'The node proposes no image model for this device.';
    } catch (error) {
      status.textContent = error.message;
      status.dataset.kind = 'error';
    }
  });

  return { openMove };
}
