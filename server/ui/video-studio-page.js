// The Video Studio page: one project with video and audio tracks of clips and markers, saved as its
// JSON, as an OpenTimelineIO timeline or as a CMX 3600 edit list. The controls and the agent
// function window.__sivoVideoStudioCommand run the same actions:
//   getState; configureProject {name, fps, width, height}; addTrack {kind (video, audio), name};
//   addClip {track, name, source, start, dur, in}; trimClip {id, in, dur}; moveClip {id, start,
//   track}; removeClip {id}; addMarker {time, label}; export {download}; exportOTIO {download};
//   exportEDL {download}.
// Times are seconds. A clip may not overlap another on its track. An action answers an object;
// {ok: false, error} when it is refused.

import { act as actOn, installAgent, num, refuse, say as sayOn, text } from './studio-agent.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const KINDS = ['video', 'audio'];

const project = { name: 'Untitled video', fps: 30, width: 1920, height: 1080, tracks: [], markers: [], next: 1,
  updated: 0 };

const newId = (prefix) => `${prefix}-${project.next++}`;
const clips = () => project.tracks.flatMap((t) => t.clips.map((c) => ({ ...c, track: t.id })));
const duration = () => Math.max(0, ...project.tracks.flatMap((t) => t.clips.map((c) => c.start + c.dur)));
const findTrack = (key) => project.tracks.find((t) => t.id === key || t.name === key) ?? null;
function findClip(id) {
  for (const track of project.tracks) {
    const clip = track.clips.find((c) => c.id === id);
    if (clip) return { track, clip };
  }
  return null;
}

function overlaps(track, start, dur, except) {
  return track.clips.some((c) => c !== except && start < c.start + c.dur && c.start < start + dur);
}

function snapshot() {
  return { ok: true, name: project.name, fps: project.fps, width: project.width, height: project.height,
    tracks: project.tracks.map((t) => ({ id: t.id, name: t.name, kind: t.kind, clips: t.clips.length })),
    clips: clips(), markers: [...project.markers], duration: duration(), updated: project.updated };
}

function changed(extra = {}) {
  project.updated += 1;
  render();
  return { ...snapshot(), ...extra };
}

function addTrack(c) {
  const kind = text(c.kind).toLowerCase() || 'video';
  if (!KINDS.includes(kind)) return refuse('kind must be video or audio');
  const id = newId('track');
  const same = project.tracks.filter((t) => t.kind === kind).length + 1;
  project.tracks.push({ id, name: text(c.name) || `${kind === 'video' ? 'V' : 'A'}${same}`, kind, clips: [] });
  return changed({ id });
}

function addClip(c) {
  let track = findTrack(text(c.track));
  if (!track && !text(c.track)) track = project.tracks.find((t) => t.kind === 'video') ?? null;
  if (!track) return refuse(text(c.track) ? `no track "${text(c.track)}"` : 'add a track first');
  const start = num(c.start, track.clips.reduce((end, k) => Math.max(end, k.start + k.dur), 0));
  const dur = num(c.dur, 5);
  const inPoint = num(c.in, 0);
  if (start < 0 || dur <= 0 || inPoint < 0) return refuse('start and in must be 0 or more, dur more than 0');
  if (overlaps(track, start, dur, null)) return refuse(`the clip would overlap another on ${track.name}`);
  const clip = { id: newId('clip'), name: text(c.name) || `Clip ${project.next - 1}`, source: text(c.source),
    start, dur, in: inPoint };
  track.clips.push(clip);
  track.clips.sort((a, b) => a.start - b.start);
  return changed({ id: clip.id });
}

function editClip(c, edit) {
  const found = findClip(text(c.id));
  if (!found) return refuse(`no clip "${text(c.id)}"`);
  const { track, clip } = found;
  const next = { ...clip, ...edit(clip) };
  const target = edit.track ? edit.track : track;
  if (next.start < 0 || next.dur <= 0 || next.in < 0) return refuse('start and in must be 0 or more, dur more than 0');
  if (overlaps(target, next.start, next.dur, clip)) return refuse(`the clip would overlap another on ${target.name}`);
  Object.assign(clip, next);
  if (target !== track) {
    track.clips.splice(track.clips.indexOf(clip), 1);
    target.clips.push(clip);
  }
  target.clips.sort((a, b) => a.start - b.start);
  return changed({ id: clip.id });
}

function moveClip(c) {
  const key = text(c.track);
  const target = key ? findTrack(key) : null;
  if (key && !target) return refuse(`no track "${key}"`);
  const found = findClip(text(c.id));
  if (found && target && target.kind !== found.track.kind) return refuse('a clip stays on a track of its kind');
  const edit = (clip) => ({ start: num(c.start, clip.start) });
  edit.track = target;
  return editClip(c, edit);
}

function projectDocument() {
  return { type: 'video_project', schema: 'sivo.video/v1', name: project.name, fps: project.fps, width: project.width,
    height: project.height, duration: duration(),
    tracks: project.tracks.map((t) => ({ id: t.id, name: t.name, kind: t.kind, clips: t.clips.map((c) => ({ ...c })) })),
    markers: [...project.markers] };
}

const rational = (seconds) => ({ OTIO_SCHEMA: 'RationalTime.1', rate: project.fps,
  value: Math.round(seconds * project.fps) });
const range = (start, dur) => ({ OTIO_SCHEMA: 'TimeRange.1', start_time: rational(start), duration: rational(dur) });

// Each track's clips in order, with a gap before any clip that does not start where the last ended.
function otio() {
  const children = project.tracks.map((t) => {
    const items = [];
    let at = 0;
    for (const c of t.clips) {
      if (c.start > at) items.push({ OTIO_SCHEMA: 'Gap.1', name: '', source_range: range(0, c.start - at) });
      items.push({ OTIO_SCHEMA: 'Clip.1', name: c.name, source_range: range(c.in, c.dur),
        media_reference: c.source ? { OTIO_SCHEMA: 'ExternalReference.1', target_url: c.source }
          : { OTIO_SCHEMA: 'MissingReference.1' } });
      at = c.start + c.dur;
    }
    return { OTIO_SCHEMA: 'Track.1', name: t.name, kind: t.kind === 'video' ? 'Video' : 'Audio', children: items };
  });
  return { OTIO_SCHEMA: 'Timeline.1', name: project.name, global_start_time: null,
    tracks: { OTIO_SCHEMA: 'Stack.1', name: 'tracks', children },
    markers: project.markers.map((m) => ({ OTIO_SCHEMA: 'Marker.1', name: m.label, marked_range: range(m.time, 0) })) };
}

function timecode(seconds) {
  const frames = Math.round(seconds * project.fps);
  const fps = Math.round(project.fps);
  const pad = (n) => String(n).padStart(2, '0');
  const s = Math.floor(frames / fps);
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}:${pad(frames % fps)}`;
}

// A CMX 3600 list: one event per clip in record order, the clip's name as a comment.
function edl() {
  const lines = ['TITLE: SIVO VIDEO PROJECT', `* PROJECT: ${project.name}`, 'FCM: NON-DROP FRAME', ''];
  const events = clips().sort((a, b) => a.start - b.start);
  events.forEach((c, i) => {
    const kind = findTrack(c.track).kind === 'video' ? 'V' : 'A';
    lines.push(`${String(i + 1).padStart(3, '0')}  AX       ${kind.padEnd(5)} C        ${timecode(c.in)} ${timecode(c.in + c.dur)} `
      + `${timecode(c.start)} ${timecode(c.start + c.dur)}`);
    lines.push(`* FROM CLIP NAME: ${c.name}`);
  });
  return lines.join('\n') + '\n';
}

function save(content, filename, mime, download) {
  if (download === false) return { ok: true, filename, text: content };
  const url = URL.createObjectURL(new Blob([content], { type: mime }));
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
  return { ok: true, filename, bytes: content.length };
}

async function run(c, action) {
  switch (action) {
    case 'getState': return snapshot();
    case 'configureProject': {
      const fps = num(c.fps, project.fps);
      const width = Math.round(num(c.width, project.width));
      const height = Math.round(num(c.height, project.height));
      if (fps < 1 || fps > 120) return refuse('fps must be 1 to 120');
      if (width < 16 || height < 16 || width > 7680 || height > 4320) return refuse('width and height are out of range');
      Object.assign(project, { name: text(c.name) || project.name, fps, width, height });
      return changed();
    }
    case 'addTrack': return addTrack(c);
    case 'addClip': return addClip(c);
    case 'trimClip': return editClip(c, (clip) => ({ in: num(c.in, clip.in), dur: num(c.dur, clip.dur) }));
    case 'moveClip': return moveClip(c);
    case 'removeClip': {
      const found = findClip(text(c.id));
      if (!found) return refuse(`no clip "${text(c.id)}"`);
      found.track.clips.splice(found.track.clips.indexOf(found.clip), 1);
      return changed();
    }
    case 'addMarker': {
      const time = num(c.time, -1);
      if (time < 0) return refuse('time must be 0 or more');
      project.markers.push({ time, label: text(c.label) || `Marker ${project.markers.length + 1}` });
      project.markers.sort((a, b) => a.time - b.time);
      return changed();
    }
    case 'export': return save(JSON.stringify(projectDocument(), null, 2), 'video-project.json', 'application/json', c.download);
    case 'exportOTIO': return save(JSON.stringify(otio(), null, 2), 'video-project.otio', 'application/json', c.download);
    case 'exportEDL': return save(edl(), 'video-project.edl', 'text/plain', c.download);
    default: return refuse(`unknown action "${action}"`);
  }
}

const say = (message, kind) => sayOn($('video-status'), message, kind);

function render() {
  const total = Math.max(duration(), 10);
  $('timeline').replaceChildren(...project.tracks.map((t) => {
    const row = document.createElement('div');
    row.className = 'track-row';
    row.dataset.testid = 'track-row';
    row.dataset.id = t.id;
    row.title = `${t.name} (${t.kind})`;
    for (const c of t.clips) {
      const item = document.createElement('div');
      item.className = 'clip-item';
      item.dataset.testid = 'clip-item';
      item.dataset.id = c.id;
      item.style.left = `${(c.start / total) * 100}%`;
      item.style.width = `${(c.dur / total) * 100}%`;
      item.textContent = c.name;
      row.append(item);
    }
    return row;
  }));
  const keep = $('clip-track').value;
  $('clip-track').replaceChildren(...project.tracks.map((t) => new Option(`${t.name} (${t.kind})`, t.id)));
  if (findTrack(keep)) $('clip-track').value = keep;
  const s = snapshot();
  $('inspector').textContent = `${s.name}: ${s.fps} fps, ${s.width}x${s.height}, ${s.tracks.length} track(s), `
    + `${s.clips.length} clip(s), ${s.duration.toFixed(2)} s`;
}

let command = null;
const act = (c) => actOn(command, $('video-status'), c);

function wire() {
  $('project-form').addEventListener('submit', (e) => {
    e.preventDefault();
    act({ action: 'configureProject', name: $('project-name').value, fps: Number($('project-fps').value) });
  });
  $('clip-form').addEventListener('submit', (e) => {
    e.preventDefault();
    act({ action: 'addClip', track: $('clip-track').value, name: $('clip-name').value, source: $('clip-source').value,
      start: Number($('clip-start').value), dur: Number($('clip-duration').value) });
  });
  $('export-json').addEventListener('click', () => act({ action: 'export' }));
  $('export-otio').addEventListener('click', () => act({ action: 'exportOTIO' }));
  $('export-edl').addEventListener('click', () => act({ action: 'exportEDL' }));
  addTrack({ kind: 'video' });
  addTrack({ kind: 'audio' });
  project.updated = 0;
  $('project-name').value = project.name;
  say('Ready.', 'info');
  command = installAgent('__sivoVideoStudioCommand', 'sivo-video-studio-ready', run);
}

wire();
