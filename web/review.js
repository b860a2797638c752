// The review view (section #view-review): what the last seven days held (records, text, to-dos
// open and done, the mood of the words), the to-do actions, and the written report with the
// saved ones. views.js shows it and raises VIEW_EVENT when it does; the digest is loaded every
// time the view is shown, and quietly again while it shows when records change anywhere. It
// also fills the greeting line and the proactive suggestion at the top of the records view once
// someone is signed in; the greeting follows every change of records (a to-do it names that is
// done no longer stands there).
import {
  CHANGES_EVENT, RECORDS_CHANGED_EVENT, SESSION_EVENT, getDigest, getGreeting, getProactive, recordsChanged,
  reviewTodo, writeReviewReport,
} from './api.js';
import { VIEW_EVENT } from './views.js';
import { $, el, formatTime, redrawKeepingFocus, say } from './dom.js';

const view = $('view-review');
const body = $('review-body');
const message = $('review-message');
const refreshButton = $('review-refresh');
const reportButton = $('review-report-button');
const reportMessage = $('review-report-message');
const reportText = $('review-report-text');

// Only the newest load may draw: a slow answer must not replace a newer digest.
let loadSeq = 0;
// The digest on show, as text: a reading for a change elsewhere that finds the same draws nothing.
let shownDigest = '';
// Ids whose action is in flight: their buttons stay disabled across a redraw.
const busy = new Set();
let writing = false;

function todoLabel(t) {
  return (t.todo || '').trim() || (t.title || '').trim() || 'Untitled to-do';
}

function openRow(t) {
  const what = todoLabel(t);
  const button = (action, text, aria, extra = {}) => {
    const b = el('button', { type: 'button', dataset: { action, ...extra }, 'aria-label': `${aria}: ${what}`, text });
    if (busy.has(t.id)) b.disabled = true;
    return b;
  };
  const meta = el('div', { class: 'meta' },
    el('span', { class: 'chip', text: t.category || 'Other' }),
    t.habit ? el('span', { class: 'chip state', text: 'habit' }) : null,
    t.paused ? el("span", { class: "paused", text: t.paused }) : null,
    t.snoozed ? el("span", { class: "chip", text: "snoozed" }) : null);
  const title = (t.title || '').trim();
  const row = el('li', { class: t.snoozed ? 'reminder snoozed' : 'reminder', dataset: { id: t.id } },
    el('div', { class: 'body' },
      el('div', { class: 'title', text: what }),
      title && title !== what ? el('div', { class: 'muted', text: title }) : null,
      meta),
    el('div', { class: 'reminder-actions' },
      button('done', 'Done', 'Done'),
      button('snooze', 'Snooze a day', 'Snooze a day'),
      button('rate', 'Less often', 'Remind less often', { rating: 'later' })));
  row.dataset.label = what;
  return row;
}

function doneRow(t) {
  return el('li', { dataset: { id: t.id } },
    el('span', { text: (t.text || '').trim() || 'Untitled to-do' }),
    el('span', { class: 'muted', text: ` · ${formatTime(t.done_at)}` }),
    t.how ? el('span', { class: 'chip', text: t.how }) : null);
}

function itemRow(item) {
  const title = (item.title || '').trim() || 'Untitled';
  return el('li', { dataset: { id: item.id } },
    el('span', { text: title }),
    el('span', { class: 'muted', text: ` · ${formatTime(item.created_at)}` }));
}

// open: the report was open on show before this drawing.
function reportRow(r, open) {
  return el('li', { class: 'review-saved', dataset: { id: r.id } },
    el('details', { open },
      el('summary', { text: (r.title || '').trim() || formatTime(r.created_at) }),
      el('p', { class: 'detail-text', text: r.content || '' })));
}

// The last automatic tidy: when it ran and the records it deleted, with their times.
function drawTidy(tidy) {
  const rows = tidy && Array.isArray(tidy.records) ? tidy.records : [];
  let line = 'Automatic tidying has not deleted anything yet.';
  if (tidy && tidy.at) {
    const n = rows.length;
    line = `The last tidy (${formatTime(tidy.at)}) deleted ${n === 1 ? '1 record' : `${n} records`}` +
      (tidy.chat_removed ? ` and ${tidy.chat_removed} old chat messages.` : '.');
  }
  $('review-tidy-line').textContent = line;
  $('review-tidy').replaceChildren(...rows.map((r) => el('li', { dataset: { id: r.id } },
    el('span', { text: (r.title || '').trim() || 'Untitled' }),
    el('span', { class: 'muted', text: ` · deleted ${formatTime(r.removed_at)}` }))));
}

function fill(listId, emptyId, rows) {
  $(listId).replaceChildren(...rows);
  $(emptyId).hidden = rows.length > 0;
}

function draw(d) {
  const list = (v) => (Array.isArray(v) ? v : []);
  $('review-period').textContent = `The last ${d.period_days || 7} days`;
  $('review-summary').textContent = d.summary || '';
  $('review-mood-label').textContent = (d.mood && d.mood.label) || '';
  $('review-mood-note').textContent = (d.mood && d.mood.note) || '';
  fill('review-open', 'review-open-empty', list(d.todos_open).map(openRow));
  // Snoozed ones included: the count every view gives.
  const open = list(d.todos_open).length;
  $('review-open-count').textContent = open ? `(${open})` : '';
  fill('review-done', 'review-done-empty', list(d.todos_done).map(doneRow));
  fill('review-items', 'review-items-empty', list(d.items).slice().reverse().map(itemRow));
  const opened = new Set([...$('review-reports').querySelectorAll('details[open]')]
    .map((details) => details.closest('li').dataset.id));
  fill('review-reports', 'review-reports-empty', list(d.reports).map((r) => reportRow(r, opened.has(r.id))));
  drawTidy(d.tidy);
  body.hidden = false;
  view.dataset.state = 'ready';
}

// quiet: no progress shown. background: a reading for a change made elsewhere, which draws only
// what differs, keeps the keyboard where it is and, when it fails, leaves the review on show.
export async function loadReview({ quiet = false, background = false } = {}) {
  const seq = ++loadSeq;
  if (!background) {
    view.dataset.state = 'loading';
    refreshButton.disabled = true;
  }
  if (!quiet && !background) say(message, 'Loading the review…', 'working');
  try {
    const digest = await getDigest();
    if (seq !== loadSeq) return;
    const text = JSON.stringify(digest);
    if (!(background && text === shownDigest)) redrawKeepingFocus(view, () => draw(digest));
    shownDigest = text;
    if (!quiet && !background) say(message, '');
  } catch (err) {
    if (seq !== loadSeq || background) return;
    view.dataset.state = 'error';
    say(message, `The review could not be loaded: ${err.message}`, 'error');
  } finally {
    if (seq === loadSeq) refreshButton.disabled = false;
  }
}


async function act(row, button) {
  const id = row.dataset.id;
  const action = button.dataset.action;
  const what = row.dataset.label || 'the to-do';
  busy.add(id);
  for (const b of row.querySelectorAll('button')) b.disabled = true;
  const doing = { done: 'Marking done', snooze: 'Snoozing', rate: 'Saving' }[action] || 'Saving';
  say(message, `${doing}: ${what}…`, 'working');
  try {
    const reply = await reviewTodo(id, action, button.dataset.rating);
    busy.delete(id);
    ++loadSeq;  // this answer is newer than any load still in flight
    if (reply && reply.digest) {
      draw(reply.digest);
      shownDigest = JSON.stringify(reply.digest);
    }
    // Done clears the record's to-do.
    if (action === 'done') recordsChanged({ ids: [id] });
    const done = { done: 'Done', snooze: 'Snoozed for a day', rate: 'Will remind less often' }[action] || 'Saved';
    say(message, `${done}: ${what}`, 'ok');
  } catch (err) {
    busy.delete(id);
    for (const b of row.querySelectorAll('button')) b.disabled = false;
    say(message, `Could not change “${what}”: ${err.message}`, 'error');
  }
}

$('review-open').addEventListener('click', (ev) => {
  const button = ev.target.closest('button[data-action]');
  const row = button && button.closest('li[data-id]');
  if (row && !button.disabled) act(row, button);
});

refreshButton.addEventListener('click', () => loadReview());

reportButton.addEventListener('click', async () => {
  if (writing) return;
  writing = true;
  reportButton.disabled = true;
  say(reportMessage, 'Writing the report…', 'working');
  try {
    const reply = await writeReviewReport();
    reportText.textContent = (reply && reply.report) || '';
    reportText.hidden = !reportText.textContent;
    say(reportMessage, reply && reply.id ? 'Report written and saved.' : 'Report written, but it could not be saved.',
      reply && reply.id ? 'ok' : 'error');
    reportButton.textContent = 'Write again';
    loadReview({ quiet: true });
  } catch (err) {
    say(reportMessage, `The report could not be written: ${err.message}`, 'error');
  } finally {
    writing = false;
    reportButton.disabled = false;
  }
});

document.addEventListener(VIEW_EVENT, (ev) => {
  if (ev.detail && ev.detail.view === 'review') loadReview();
});
document.addEventListener(CHANGES_EVENT, () => {
  // An action on a to-do draws its own answer; a reading started before it must not win.
  if (!view.hidden && !busy.size) loadReview({ background: true });
});

// ---- the greeting line and the proactive suggestion (records view) ----------------------------

const greetingBox = $('greeting-box');
const greetingLine = $('greeting-line');
const proactiveBox = $('proactive-box');
const proactiveText = $('proactive-text');
// The app itself limits suggestions to one every three minutes; asking a little less often
// than that keeps requests few.
const PROACTIVE_EVERY_MS = 4 * 60 * 1000;
let proactiveTimer = 0;
let sessionSeq = 0;
let signedIn = false;

async function loadGreeting(seq) {
  try {
    const reply = await getGreeting();
    if (seq !== sessionSeq) return;
    const text = (reply && reply.text) || '';
    if (greetingLine.textContent !== text) greetingLine.textContent = text;
    greetingBox.hidden = !text && proactiveBox.hidden;
  } catch (_) {
    // A greeting is a nicety: the records view works without it.
  }
}

// The greeting may name a to-do or a record that changed: it is asked again.
for (const type of [RECORDS_CHANGED_EVENT, CHANGES_EVENT]) {
  document.addEventListener(type, () => {
    if (signedIn) loadGreeting(sessionSeq);
  });
}

async function askProactive(seq) {
  if (document.hidden) return;
  try {
    const reply = await getProactive();
    if (seq !== sessionSeq) return;
    const text = reply && Array.isArray(reply.messages) && typeof reply.messages[0] === 'string' ? reply.messages[0] : '';
    if (!text) return;
    proactiveText.textContent = text;
    proactiveBox.hidden = false;
    greetingBox.hidden = false;
  } catch (_) {
    // Nothing to suggest this time.
  }
}

$('proactive-dismiss').addEventListener('click', () => {
  proactiveBox.hidden = true;
  proactiveText.textContent = '';
  greetingBox.hidden = !greetingLine.textContent;
});

document.addEventListener(SESSION_EVENT, (ev) => {
  const seq = ++sessionSeq;
  signedIn = !!(ev.detail && ev.detail.signedIn);
  shownDigest = '';
  clearInterval(proactiveTimer);
  proactiveTimer = 0;
  proactiveBox.hidden = true;
  proactiveText.textContent = '';
  greetingLine.textContent = '';
  greetingBox.hidden = true;
  body.hidden = true;
  reportText.hidden = true;
  reportText.textContent = '';
  say(reportMessage, '');
  reportButton.textContent = 'Write report';
  if (!(ev.detail && ev.detail.signedIn)) return;
  loadGreeting(seq);
  askProactive(seq);
  proactiveTimer = setInterval(() => askProactive(seq), PROACTIVE_EVERY_MS);
});
