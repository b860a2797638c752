// The record list (#record-list) with its filters, pages and empty state, and the merge bar over
// it (merge.js, whose check boxes are on the list's lines). Records still being processed or
// embedded are read again until they are done; records changed by this page
// (RECORDS_CHANGED_EVENT) are read again at once, and records changed anywhere (CHANGES_EVENT)
// quietly: the filters, the page, the selection and the keyboard stay where they are. The tag and link filters (and the search's tag filter) offer the tags
// and the projects and events the records hold. A line opens its record through
// OPEN_RECORD_EVENT; the open record's line is marked as RECORD_SHOWN_EVENT says.
import {
  CHANGES_EVENT, HEALTH_EVENT, RECORDS_CHANGED_EVENT, RECORDS_LISTED_EVENT, RECORD_SHOWN_EVENT, getRelationMeta,
  getTags, listRecords, openRecord,
} from './api.js';
import { $, actsAsButton, clear, el, formatTime, redrawKeepingFocus } from './dom.js';
import { aiMode } from './health.js';
import { showError } from './notice.js';
import { attachmentUrl, isImage, recordTitle, stateChip } from './record_parts.js';
import { isSelected, setSelected, updateMergeButton } from './merge.js';

const PAGE_SIZE = 20;
const TODO_TAG = 'todo';

const list = { offset: 0, total: 0, items: [], hasMore: false, failed: false, waiting: 0 };
let listSeq = 0;
// The record open beside the list, '' while none is.
let openId = '';

function listQuery() {
  const params = new URLSearchParams();
  const link = $('lf-link').value;
  if (link.startsWith('p:')) params.set('project_id', link.slice(2));
  else if (link.startsWith('e:')) params.set('event_id', link.slice(2));
  const text = $('lf-text').value.trim();
  if (text) params.set('q', text);
  const tag = $('lf-todo').checked ? TODO_TAG : $('lf-tag').value;
  if (tag) params.set('tag', tag);
  params.set('limit', String(PAGE_SIZE));
  params.set('offset', String(list.offset));
  return params.toString();
}

// The list reply on show, as text: a reading that finds the same draws nothing.
let shownReply = '';

// quiet: a reading for a change made elsewhere; when it fails, what is on show stays.
export async function loadRecords({ quiet = false } = {}) {
  const seq = ++listSeq;
  try {
    const reply = await listRecords(listQuery());
    if (seq !== listSeq) return;
    if (reply.items.length === 0 && list.offset > 0 && reply.total > 0) {
      list.offset = Math.max(0, Math.floor((reply.total - 1) / PAGE_SIZE) * PAGE_SIZE);
      loadRecords({ quiet });
      return;
    }
    const text = JSON.stringify(reply);
    if (quiet && !list.failed && text === shownReply) return;
    shownReply = text;
    list.items = reply.items || [];
    list.total = reply.total || 0;
    list.hasMore = !!reply.has_more;
    list.waiting = reply.index_waiting || 0;
    list.failed = false;
    redrawKeepingFocus($('record-list'), renderRecords);
  } catch (err) {
    if (seq !== listSeq || quiet) return;
    shownReply = '';
    list.failed = true;
    list.items = [];
    list.total = 0;
    list.hasMore = false;
    renderRecords();
    showError(err);
  }
}

// Records on show still being processed or embedded are read again until they are done (also
// behind another view, so that the list is right when it shows again).
const SETTLE_MS = 3000;
let settleTimer = 0;
function followUnsettled() {
  clearTimeout(settleTimer);
  const busy = (aiMode() !== 'rules' && list.waiting > 0) || list.items.some((item) => item.status !== 'ready' ||
    (aiMode() !== 'rules' && (item.index_status === 'pending' || item.index_status === 'indexing')));
  if (busy) settleTimer = setTimeout(loadRecords, SETTLE_MS);
}

function renderRecords() {
  const ul = clear($('record-list'));
  for (const item of list.items) {
    const check = el('input', {
      type: 'checkbox',
      'aria-label': 'Select for merging',
      checked: isSelected(item.id),
      on: {
        click: (ev) => ev.stopPropagation(),
        change: (ev) => setSelected(item, ev.target.checked),
      },
    });
    const thumb = isImage(item) ? el('img', { class: 'thumb', alt: '' }) : null;
    if (thumb) attachmentUrl(item).then((url) => { thumb.src = url; }).catch(() => thumb.remove());
    const snippet = (item.summary || item.content || '').trim();
    const li = el('li', {
      class: 'record' + (item.id === openId ? ' active' : ''),
      dataset: { id: item.id },
      ...actsAsButton(() => openRecord(item.id)),
    },
    check,
    el('div', { class: 'body' },
      el('div', { class: 'title', text: recordTitle(item) }),
      snippet ? el('div', { class: 'snippet', text: snippet }) : null,
      el('div', { class: 'meta' },
        el('span', { text: formatTime(item.created_at) }),
        item.content_type !== 'text' ? el('span', { class: 'chip', text: item.content_type }) : null,
        ...(item.tags || []).map((t) => el('span', { class: 'chip', text: t })),
        item.todo ? el('span', { class: 'chip todo', text: 'to-do' }) : null,
        stateChip(item))),
    thumb);
    ul.append(li);
  }
  const filtered = listFiltered();
  $('record-empty').hidden = list.items.length > 0;
  $('record-empty-text').textContent = list.failed ? 'The records could not be loaded.'
    : filtered ? 'No records match these filters.'
      : 'Nothing here yet. Write a note above to start.';
  $('record-empty-clear').hidden = !filtered || list.failed;
  const from = list.items.length ? list.offset + 1 : 0;
  const to = list.offset + list.items.length;
  const waiting = aiMode() !== 'rules' && list.waiting > 0 ? ` · ${list.waiting} waiting to be indexed` : '';
  $('records-count').textContent = list.total ? `${list.total} in all${waiting}` : '';
  $('page-info').textContent = list.total ? `${from}–${to} of ${list.total}` : '';
  $('page-prev').disabled = list.offset <= 0;
  $('page-next').disabled = !list.hasMore;
  updateMergeButton();
  followUnsettled();
  document.dispatchEvent(new CustomEvent(RECORDS_LISTED_EVENT, { detail: { items: list.items } }));
}

$('page-prev').addEventListener('click', () => {
  list.offset = Math.max(0, list.offset - PAGE_SIZE);
  loadRecords();
});
$('page-next').addEventListener('click', () => {
  list.offset += PAGE_SIZE;
  loadRecords();
});

function listFiltered() {
  return !!($('lf-text').value.trim() || $('lf-tag').value || $('lf-todo').checked || $('lf-link').value);
}

$('record-empty-clear').addEventListener('click', () => {
  $('lf-text').value = '';
  $('lf-tag').value = '';
  $('lf-todo').checked = false;
  $('lf-link').value = '';
  list.offset = 0;
  clearTimeout(filterTimer);
  loadRecords();
  $('lf-text').focus();
});

let filterTimer = 0;
function filtersChanged() {
  list.offset = 0;
  clearTimeout(filterTimer);
  filterTimer = setTimeout(loadRecords, 250);
}
$('lf-text').addEventListener('input', filtersChanged);
for (const id of ['lf-tag', 'lf-todo', 'lf-link']) $(id).addEventListener('change', filtersChanged);

// ---- the tag and link filters ------------------------------------------------------------

// Refills a filter's options; the same options leave it alone (an open list stays open).
function fillSelect(select, firstLabel, options) {
  const wanted = [['', firstLabel], ...options];
  if (select.options.length === wanted.length &&
      wanted.every(([value, label], i) => select.options[i].value === value && select.options[i].text === label)) return;
  const keep = select.value;
  clear(select).append(el('option', { value: '', text: firstLabel }));
  for (const [value, label] of options) select.append(el('option', { value, text: label }));
  if ([...select.options].some((o) => o.value === keep)) select.value = keep;
}

export async function loadTags({ quiet = false } = {}) {
  try {
    const reply = await getTags();
    const tags = (reply.categories || []).map((t) => [t, t]);
    fillSelect($('lf-tag'), 'All tags', tags);
    fillSelect($('sf-tag'), 'Any', tags);
  } catch (err) {
    if (err.status !== 401 && !quiet) showError(err);
  }
}

export async function loadRelationMeta({ quiet = false } = {}) {
  try {
    const reply = await getRelationMeta();
    const options = [];
    for (const p of reply.projects || []) options.push(['p:' + p.id, `Project: ${p.id} (${p.count})`]);
    for (const e of reply.events || []) options.push(['e:' + e.id, `Event: ${e.id} (${e.count})`]);
    fillSelect($('lf-link'), 'Any project or event', options);
  } catch (err) {
    if (err.status !== 401 && !quiet) showError(err);
  }
}

// The open record's line is marked; the keyboard goes back to it when the user closed it.
document.addEventListener(RECORD_SHOWN_EVENT, (ev) => {
  const { id = '', closedId = '', restoreFocus = false } = ev.detail || {};
  openId = id;
  for (const li of $('record-list').children) li.classList.toggle('active', li.dataset.id === id);
  if (restoreFocus && closedId) {
    const line = [...$('record-list').children].find((li) => li.dataset.id === closedId);
    if (line) line.focus();
  }
});

// Records changed: the page is read again, with the tags; links gone or added (also with a
// deleted or merged record) may change the projects and events to filter by.
document.addEventListener(RECORDS_CHANGED_EVENT, (ev) => {
  const { removed = [], links = false } = ev.detail || {};
  loadRecords();
  loadTags();
  if (links || removed.length) loadRelationMeta();
});

// Records changed anywhere: the page on show is read again, and what the filters offer.
document.addEventListener(CHANGES_EVENT, () => {
  loadRecords({ quiet: true });
  loadTags({ quiet: true });
  loadRelationMeta({ quiet: true });
});

// The AI came: what showed as found by its words only is being embedded now.
let listedMode = '';
document.addEventListener(HEALTH_EVENT, () => {
  const before = listedMode;
  listedMode = aiMode();
  if (before && before !== listedMode && list.items.length) loadRecords();
});

// Signing out leaves no record of the account in the list.
export function forgetList() {
  listSeq += 1;
  shownReply = '';
  clearTimeout(settleTimer);
  list.offset = 0;
  list.items = [];
  list.total = 0;
  list.hasMore = false;
  list.failed = false;
  renderRecords();
}
