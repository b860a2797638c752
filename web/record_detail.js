// The open record (#detail): its text, facts and picture, editing, deleting, its links to other
// records and the records captured around the same time. Below 900 px it covers the window.
// Any view opens a record through OPEN_RECORD_EVENT; what is on show is told as
// RECORD_SHOWN_EVENT, and every change made here as RECORDS_CHANGED_EVENT. A change made
// elsewhere (CHANGES_EVENT) shows the record anew when it touched it, but never while the user
// is in the middle of something in it (an edit, a question to confirm, a link being written).
// An edit with changes is never dropped unasked: leaving it (Cancel, Escape, Close, opening
// another record) first asks whether to save the changes, discard them or keep editing.
import {
  CHANGES_EVENT, OPEN_RECORD_EVENT, RECORDS_CHANGED_EVENT, RECORDS_LISTED_EVENT, RECORD_SHOWN_EVENT, SYNC_STATUS_EVENT,
  deleteRecord, getRecordContext, linkRecord, recordsChanged, unlinkRecord, updateRecord,
} from './api.js';
import { $, actsAsButton, clear, el, formatTime, redrawKeepingFocus } from './dom.js';
import { notify, showError } from './notice.js';
import { attachmentUrl, indexState, isImage, recordTitle, stateChip } from './record_parts.js';

const RELATION_TYPES = [
  ['related', 'Related to'],
  ['follows', 'Follows'],
  ['part_of', 'Part of'],
  ['mentions', 'Mentions'],
  ['duplicates', 'Duplicates'],
];

// The entries of a comma-separated field: trimmed, without blanks and repeats (in any case).
function splitList(text) {
  const seen = new Set();
  return text.split(',').map((s) => s.trim()).filter((s) => {
    const key = s.toLowerCase();
    if (!s || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

const detail = $('detail');
let currentId = '';
let detailSeq = 0;
// The records on show in the list, offered as link targets.
let listed = [];
// The edit form on show, while there is one: { id, form, changed(), ask(next) }. It outlives a
// new rendering of its record (a link added, the record processed), which shows it again.
let editing = null;

// Why a record (or its file) does not sync, by record id, from the last sync status read.
let heldBack = new Map();
// The record on show as last drawn (its context reply as text), and the timer of a quiet
// reading that waits until the user is done with what they do in it.
let shownContext = '';
let quietTimer = 0;
const QUIET_RETRY_MS = 2000;

// Below this width the open record covers the whole window (app.css).
const narrow = window.matchMedia('(max-width: 900px)');

// The open record's id, or '' while none is open.
export function openRecordId() { return currentId; }

// Whether an open record covers the whole window.
export function coversWindow() { return narrow.matches; }

function announce(closedId = '', restoreFocus = false) {
  document.dispatchEvent(new CustomEvent(RECORD_SHOWN_EVENT, { detail: { id: currentId, closedId, restoreFocus } }));
}

// Runs next once the open record may be left: at once without an edit that holds changes, else
// once the user saved them (and the save went through) or discarded them; never when the user
// keeps editing.
function leave(next) {
  if (editing && editing.changed()) {
    editing.ask(next);
    return;
  }
  editing = null;
  next();
}

function closeNow({ restoreFocus = false } = {}) {
  const closedId = currentId;
  currentId = '';
  editing = null;
  detailSeq += 1;
  shownContext = '';
  clearTimeout(quietTimer);
  $('detail-body').hidden = true;
  clear($('detail-body'));
  $('detail-placeholder').hidden = false;
  detail.classList.add('closed');
  announce(closedId, restoreFocus);
}

// restoreFocus: the user closed it; the keyboard goes back to the record's line in the list.
export function closeDetail({ restoreFocus = false } = {}) {
  leave(() => closeNow({ restoreFocus }));
}

// Signing out: the record and any edit of it go without a question.
export function forgetDetail() { closeNow(); }

// Reads the record and shows it; an edit of the same record stays as it is.
async function load(id) {
  const seq = ++detailSeq;
  currentId = id;
  detail.classList.remove('closed');
  announce();
  try {
    const context = await getRecordContext(id);
    if (seq !== detailSeq) return;
    renderDetail(context);
  } catch (err) {
    if (seq !== detailSeq) return;
    showError(err);
    if (err.status === 404) {
      closeNow();
      recordsChanged({ removed: [id] });
    }
  }
}

export function openDetail(id) {
  if (id === currentId) load(id);
  else leave(() => load(id));
}

document.addEventListener(OPEN_RECORD_EVENT, (ev) => {
  if (ev.detail && ev.detail.id) openDetail(ev.detail.id);
});

document.addEventListener(RECORDS_LISTED_EVENT, (ev) => {
  listed = (ev.detail && ev.detail.items) || [];
});

// The open record changed elsewhere (processed, edited, linked): shown again, an edit kept; gone
// (deleted, merged away): closed.
document.addEventListener(RECORDS_CHANGED_EVENT, (ev) => {
  const { ids = [], removed = [] } = ev.detail || {};
  if (!currentId) return;
  if (removed.includes(currentId)) closeNow();
  else if (ids.includes(currentId)) load(currentId);
});

// Whether the user is in the middle of something in the open record that drawing it anew would
// lose: an edit (changed or not), a question to confirm, a link being written, a field typed in.
function busyInRecord() {
  if (editing) return true;
  const body = $('detail-body');
  if (body.querySelector('.confirm-bar')) return true;
  const active = document.activeElement;
  if (active && body.contains(active) && active.matches('input, textarea, select')) return true;
  const form = document.getElementById('relation-form');
  return !!form && [...form.elements].some((field) => (field.tagName === 'SELECT' ? field.selectedIndex > 0
    : field.tagName !== 'BUTTON' && field.value !== ''));
}

// A change made elsewhere: the open record is read again and drawn anew only when it changed;
// one deleted elsewhere closes with a word. While the user is busy in it, the reading waits.
async function refreshQuietly() {
  clearTimeout(quietTimer);
  const id = currentId;
  if (!id) return;
  if (busyInRecord()) {
    quietTimer = setTimeout(refreshQuietly, QUIET_RETRY_MS);
    return;
  }
  const seq = ++detailSeq;
  try {
    const context = await getRecordContext(id);
    if (seq !== detailSeq || id !== currentId) return;
    if (busyInRecord()) {
      quietTimer = setTimeout(refreshQuietly, QUIET_RETRY_MS);
      return;
    }
    if (JSON.stringify(context) === shownContext) return;
    redrawKeepingFocus(detail, () => renderDetail(context, { quiet: true }));
  } catch (err) {
    if (seq !== detailSeq || id !== currentId) return;
    if (err.status === 404) {
      closeNow();
      notify('The record on show was deleted elsewhere.');
      recordsChanged({ removed: [id] });
    }
    // Any other failure leaves the record as it is on show; the next change reads it again.
  }
}

document.addEventListener(CHANGES_EVENT, () => { refreshQuietly(); });

// Closing or reloading the tab would lose an edit with changes: the browser asks first.
window.addEventListener('beforeunload', (ev) => {
  if (!editing || !editing.changed()) return;
  ev.preventDefault();
  ev.returnValue = '';
});

document.addEventListener(SYNC_STATUS_EVENT, (ev) => {
  const held = (ev.detail && ev.detail.status && ev.detail.status.held_back) || [];
  heldBack = new Map();
  for (const entry of held) {
    if (entry.kind !== 'record' && entry.kind !== 'file') continue;
    const text = entry.kind === 'file' ? `Its file: ${entry.message}` : entry.message;
    heldBack.set(entry.id, heldBack.has(entry.id) ? `${heldBack.get(entry.id)} ${text}` : text);
  }
  drawSyncNote();
});

// The open record's note that it does not sync, shown while the status says so.
function drawSyncNote() {
  const note = document.getElementById('detail-sync-note');
  if (!note) return;
  const text = heldBack.get($('detail-body').dataset.id) || '';
  note.textContent = text;
  note.hidden = !text;
}

function section(title, ...children) {
  return el('section', {}, el('h3', { text: title }), ...children);
}

function fact(dl, label, value, title) {
  if (value === null || value === undefined || value === '') return;
  dl.append(el('dt', { text: label }), el('dd', { text: value, title: title || null }));
}

// quiet: drawn anew for a change made elsewhere; the keyboard stays where it is.
function renderDetail(context, { quiet = false } = {}) {
  const item = context.record;
  shownContext = JSON.stringify(context);
  // The field of the edit form being typed into keeps the keyboard through the new rendering.
  const typing = editing && editing.id === item.id && editing.form.contains(document.activeElement)
    ? document.activeElement.name : '';
  const body = clear($('detail-body'));
  $('detail-placeholder').hidden = true;
  body.hidden = false;
  body.dataset.id = item.id;

  const close = el('button', {
    type: 'button', class: 'icon-btn', 'aria-label': 'Close', title: 'Close (Esc)', text: '×',
    on: { click: () => closeDetail({ restoreFocus: true }) },
  });
  body.append(el('div', { class: 'detail-head' }, el('h2', { id: 'detail-title', text: recordTitle(item) }), close));
  // When the record covers the window, the keyboard must not stay on the list behind it.
  if (!quiet && narrow.matches && !detail.contains(document.activeElement)) close.focus();

  const meta = el('div', { class: 'meta' },
    el('span', { text: formatTime(item.created_at) }),
    el('span', { class: 'chip', text: item.content_type }),
    el('span', { class: 'chip', text: item.source_type }),
    ...(item.tags || []).map((t) => el('span', { class: 'chip', text: t })),
    stateChip(item));
  body.append(meta);
  body.append(el('p', { id: 'detail-sync-note', class: 'settings-msg', dataset: { state: 'error' }, role: 'status' }));
  drawSyncNote();

  if (isImage(item)) {
    const img = el('img', { class: 'detail-image', alt: item.file_name || 'Attached image' });
    attachmentUrl(item).then((url) => { img.src = url; }).catch((err) => {
      img.replaceWith(el('p', { class: 'form-error', text: err.message }));
    });
    body.append(img);
  } else if (item.file_url) {
    body.append(el('p', { class: 'muted', text: `Attached file: ${item.file_name || item.stored_name || ''}` }));
  }

  if (item.summary && item.summary.trim() !== (item.content || '').trim()) {
    body.append(el('p', { class: 'detail-summary', text: item.summary }));
  }
  if (item.content) body.append(el('p', { class: 'detail-text', id: 'detail-content', text: item.content }));

  // The index state in the words of the list's chip.
  const state = indexState(item);
  const facts = el('dl', { class: 'facts' });
  fact(facts, 'To-do', item.todo);
  fact(facts, 'When', item.event_date);
  fact(facts, 'People', (item.people || []).join(', '));
  fact(facts, 'File', item.file_name);
  fact(facts, 'Updated', formatTime(item.updated_at));
  fact(facts, 'Search', state.text + (item.indexed_at && state.text === 'indexed' ? ` · ${formatTime(item.indexed_at)}` : ''),
    state.title);
  fact(facts, 'Index error', item.index_error);
  fact(facts, 'Origin', item.origin);
  body.append(facts);

  const editArea = el('div', {});
  const actions = el('div', { class: 'actions' });
  const editButton = el('button', { type: 'button', id: 'edit-btn', text: 'Edit' });
  const deleteButton = el('button', { type: 'button', id: 'delete-btn', class: 'danger', text: 'Delete' });
  actions.append(editButton, deleteButton);
  body.append(actions, editArea);

  const stopEditing = () => {
    editing = null;
    actions.hidden = false;
    editArea.replaceChildren();
  };
  if (editing && editing.id === item.id) {
    actions.hidden = true;
    // Nothing typed yet: the form shows the record as it is now.
    if (editing.changed()) editing.done = stopEditing;
    else editing = editForm(item, stopEditing);
    editArea.replaceChildren(editing.form);
    if (typing && editing.form.elements[typing]) editing.form.elements[typing].focus();
  }
  editButton.addEventListener('click', () => {
    actions.hidden = true;
    editing = editForm(item, stopEditing);
    editArea.replaceChildren(editing.form);
    editing.form.querySelector('input, textarea').focus();
  });
  deleteButton.addEventListener('click', () => {
    actions.hidden = true;
    const error = el('p', { class: 'form-error', hidden: true });
    const yes = el('button', { type: 'button', id: 'delete-confirm', class: 'danger primary', text: 'Delete for good' });
    const no = el('button', { type: 'button', class: 'ghost', text: 'Cancel' });
    const bar = el('div', { class: 'confirm-bar' }, el('span', { text: 'Delete this record, its file and its links?' }), yes, no);
    no.addEventListener('click', () => { actions.hidden = false; editArea.replaceChildren(); });
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      try {
        await deleteRecord(item.id);
        closeNow();
        notify('Record deleted.');
        // Its links ended with it: a project or event may have nothing left to show.
        recordsChanged({ removed: [item.id], links: true });
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
        yes.disabled = false;
      }
    });
    editArea.replaceChildren(bar, error);
  });

  body.append(relationsSection(item, context));

  const around = [...(context.before || []), ...(context.after || [])];
  if (around.length) {
    body.append(section('Around the same time', el('ul', { class: 'rel-list' },
      around.map((other) => el('li', {},
        el('span', { class: 'link', text: recordTitle(other), ...actsAsButton(() => openDetail(other.id)) }),
        el('span', { class: 'muted', text: formatTime(other.created_at) }))))));
  }
}

// The edit form of a record: { id, form, changed(), ask(next), done }. done (set by the
// rendering that shows the form) puts the record's buttons back in its place.
function editForm(item, done) {
  const title = el('input', { type: 'text', name: 'title', value: item.title || '', maxlength: '120' });
  const summary = el('textarea', { name: 'summary', rows: '2' });
  summary.value = item.summary || '';
  const content = el('textarea', { name: 'content', rows: '6' });
  content.value = item.content || '';
  const tags = el('input', { type: 'text', name: 'tags', value: (item.tags || []).join(', ') });
  const people = el('input', { type: 'text', name: 'people', value: (item.people || []).join(', ') });
  const eventDate = el('input', { type: 'text', name: 'event_date', value: item.event_date || '', maxlength: '80' });
  const todo = el('input', { type: 'text', name: 'todo', value: item.todo || '' });
  const error = el('p', { class: 'form-error', hidden: true });
  const save = el('button', { type: 'submit', class: 'primary', text: 'Save changes', title: 'Save changes (Ctrl+Enter)' });
  const cancel = el('button', { type: 'button', class: 'ghost', text: 'Cancel' });

  // Asked when the record is left with changes.
  const askText = el('span', { id: 'edit-leave-text', text: 'This record has changes that are not saved.' });
  const askSave = el('button', { type: 'button', id: 'edit-leave-save', class: 'primary', text: 'Save changes' });
  const askDiscard = el('button', { type: 'button', id: 'edit-leave-discard', class: 'danger', text: 'Discard changes' });
  const askKeep = el('button', { type: 'button', id: 'edit-leave-keep', class: 'ghost', text: 'Keep editing' });
  const askBar = el('div', {
    id: 'edit-leave', class: 'confirm-bar', role: 'alertdialog', 'aria-labelledby': 'edit-leave-text', hidden: true,
  }, askText, askSave, askDiscard, askKeep);

  const form = el('form', { class: 'edit-form', id: 'edit-form' },
    el('label', {}, 'Title', title),
    el('label', {}, 'Summary', summary),
    el('label', {}, 'Content', content),
    el('label', {}, 'Tags (comma separated)', tags),
    el('label', {}, 'People (comma separated)', people),
    el('label', {}, 'Event date', eventDate),
    el('label', {}, 'To-do', todo),
    error,
    askBar,
    el('div', { class: 'actions' }, save, cancel));

  // Only the fields that changed are sent; the server keeps the others as they are.
  const patch = () => {
    const changes = {};
    if (title.value !== (item.title || '')) changes.title = title.value;
    if (summary.value !== (item.summary || '')) changes.summary = summary.value;
    if (content.value !== (item.content || '')) changes.content = content.value;
    const tagList = splitList(tags.value);
    if (tagList.join('\n') !== (item.tags || []).join('\n')) changes.tags = tagList;
    const peopleList = splitList(people.value);
    if (peopleList.join('\n') !== (item.people || []).join('\n')) changes.people = peopleList;
    if (eventDate.value !== (item.event_date || '')) changes.event_date = eventDate.value;
    if (todo.value !== (item.todo || '')) changes.todo = todo.value;
    return changes;
  };

  const state = {
    id: item.id,
    form,
    done,
    changed: () => Object.keys(patch()).length > 0,
    // What runs once the changes are saved or discarded: the latest way out the user took.
    next: null,
    ask(next) {
      state.next = next;
      askBar.hidden = false;
      askSave.focus();
    },
  };

  const keepEditing = () => {
    state.next = null;
    askBar.hidden = true;
    const first = [title, summary, content, tags, people, eventDate, todo]
      .find((field) => field.value !== field.defaultValue) || title;
    first.focus();
  };

  // Saves the changes; true when they were saved (or there were none).
  const submit = async () => {
    const changes = patch();
    if (!Object.keys(changes).length) return true;
    save.disabled = true;
    askSave.disabled = true;
    error.hidden = true;
    try {
      await updateRecord(item.id, changes);
      notify('Changes saved.');
      if (editing === state) editing = null;
      return true;
    } catch (err) {
      error.textContent = err.message;
      error.hidden = false;
      return false;
    } finally {
      save.disabled = false;
      askSave.disabled = false;
    }
  };

  // After a save: the way out the user asked for, else the saved record in place of the form.
  const afterSave = () => {
    const next = state.next;
    state.next = null;
    askBar.hidden = true;
    if (next) next();
    else state.done();
    recordsChanged({ ids: [item.id] });
  };

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (await submit()) afterSave();
  });
  // As in the capture box, Ctrl+Enter saves.
  form.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      form.requestSubmit();
    }
  });
  // Cancel leaves the edit as Escape and Close do: changes are not dropped unasked.
  cancel.addEventListener('click', () => {
    if (!state.changed()) {
      if (editing === state) editing = null;
      state.done();
      return;
    }
    state.ask(() => {
      if (editing === state) editing = null;
      state.done();
    });
  });
  askSave.addEventListener('click', async () => {
    if (await submit()) afterSave();
  });
  askDiscard.addEventListener('click', () => {
    const next = state.next;
    if (editing === state) editing = null;
    if (next) next();
    else state.done();
  });
  askKeep.addEventListener('click', keepEditing);
  askBar.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    keepEditing();
  });
  return state;
}

function relationsSection(item, context) {
  const relations = context.relations || [];
  const listNode = el('ul', { class: 'rel-list', id: 'relation-list' });
  for (const rel of relations) {
    const label = RELATION_TYPES.find(([v]) => v === rel.relation_type);
    const extra = [rel.project_id ? `project ${rel.project_id}` : '', rel.event_id ? `event ${rel.event_id}` : '']
      .filter(Boolean).join(' · ');
    const remove = el('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Remove link', title: 'Remove link', text: '×' });
    remove.addEventListener('click', async () => {
      remove.disabled = true;
      try {
        await unlinkRecord(rel.relation_id);
        recordsChanged({ ids: [item.id, rel.record.id], links: true });
      } catch (err) {
        remove.disabled = false;
        showError(err);
      }
    });
    listNode.append(el('li', { dataset: { relationId: rel.relation_id } },
      el('span', { class: 'chip', text: (rel.direction === 'incoming' ? '← ' : '→ ') + (label ? label[1] : rel.relation_type) }),
      el('span', { class: 'link', text: recordTitle(rel.record), ...actsAsButton(() => openDetail(rel.record.id)) }),
      extra ? el('span', { class: 'muted', text: extra }) : null,
      remove));
  }

  // Records the user can link to without typing an id: this page of the list and the neighbours.
  const candidates = new Map();
  for (const other of [...listed, ...(context.before || []), ...(context.after || [])]) {
    if (other.id !== item.id && !candidates.has(other.id)) candidates.set(other.id, recordTitle(other));
  }
  const target = el('select', { name: 'to_record_id', class: 'wide', 'aria-label': 'Record to link' },
    el('option', { value: '', text: 'Choose a record…' }),
    [...candidates].map(([id, title]) => el('option', { value: id, text: title })));
  const targetId = el('input', { type: 'text', name: 'target_id', class: 'wide', placeholder: '…or paste a record id' });
  const type = el('select', { name: 'relation_type', 'aria-label': 'Kind of link' },
    RELATION_TYPES.map(([value, label]) => el('option', { value, text: label })));
  const project = el('input', { type: 'text', name: 'project_id', placeholder: 'Project (optional)', maxlength: '80' });
  const eventId = el('input', { type: 'text', name: 'event_id', placeholder: 'Event (optional)', maxlength: '80' });
  const add = el('button', { type: 'submit', text: 'Add link' });
  const error = el('p', { class: 'form-error wide', hidden: true });
  const form = el('form', { class: 'rel-form', id: 'relation-form' }, target, targetId, type, add, project, eventId, error);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = { to_record_id: targetId.value.trim() || target.value, relation_type: type.value };
    if (project.value.trim()) body.project_id = project.value.trim();
    if (eventId.value.trim()) body.event_id = eventId.value.trim();
    add.disabled = true;
    error.hidden = true;
    try {
      await linkRecord(item.id, body);
      recordsChanged({ ids: [item.id, body.to_record_id], links: true });
    } catch (err) {
      error.textContent = err.message;
      error.hidden = false;
      add.disabled = false;
    }
  });

  return section('Links',
    relations.length ? listNode : el('p', { class: 'muted', text: 'No links yet.' }),
    form);
}
