// The reminders view (section #view-reminders): the signed-in user's open to-dos with when each
// is next due and why, "Done" and "Snooze" on each, and the snoozed ones under "Snoozed" (they
// are open to-dos too: the count is the one every view gives). views.js shows it and raises
// VIEW_EVENT when it does; the list is loaded every time the view is shown, and quietly again
// while it shows when records change anywhere (a to-do done in another tab goes).
import { CHANGES_EVENT, getReminders, recordsChanged, reminderDone, snoozeReminders, SESSION_EVENT } from './api.js';
import { VIEW_EVENT } from './views.js';
import { $, el, formatTime, redrawKeepingFocus, say } from './dom.js';

const view = $('view-reminders');
const groupsBox = $('reminders-groups');
const emptyBox = $('reminders-empty');
const countLine = $('reminders-count');
const offLine = $('reminders-off');
const message = $('reminders-message');
const refreshButton = $('reminders-refresh');
const snoozeChoice = $('reminders-snooze-minutes');

// Only the newest load may draw: a slow answer must not replace a newer list.
let loadSeq = 0;
// The list on show, as text: a reading for a change elsewhere that finds the same draws nothing.
let shownList = '';
// Ids whose action is in flight: their buttons stay disabled across a redraw.
const busy = new Set();

// The words a person reads for one reminder: the to-do itself, else the record's title.
function label(item) {
  const todo = (item.todo || '').trim();
  if (todo) return todo;
  const title = (item.title || '').trim();
  return title || 'Untitled to-do';
}

function describeMinutes(minutes) {
  if (minutes % 1440 === 0) return minutes === 1440 ? '1 day' : `${minutes / 1440} days`;
  if (minutes % 60 === 0) return minutes === 60 ? '1 hour' : `${minutes / 60} hours`;
  return minutes === 1 ? '1 minute' : `${minutes} minutes`;
}

function reminderRow(item) {
  const next = item.paused ? item.paused
    : item.next_at ? `Next: ${formatTime(item.next_at)}` : 'Not planned yet';
  const meta = el('div', { class: 'meta' },
    el('span', { class: 'next', text: next }),
    item.plan ? el('span', { class: 'chip state', text: item.plan }) : null,
    item.event_date ? el('span', { text: `Date: ${item.event_date}` }) : null,
    item.reminded > 0 ? el('span', { text: item.reminded === 1 ? 'Reminded once' : `Reminded ${item.reminded} times` }) : null);
  const title = (item.title || '').trim();
  const body = el('div', { class: 'body' },
    el('div', { class: 'title', text: label(item) }),
    title && title !== label(item) ? el('div', { class: 'muted', text: title }) : null,
    meta,
    item.decision ? el('div', { class: 'reason', text: `Reason: ${item.decision}` }) : null);
  const what = label(item);
  const done = el('button', { type: 'button', class: 'primary', dataset: { action: 'done' },
    'aria-label': `Done: ${what}`, text: 'Done' });
  const snooze = el('button', { type: 'button', dataset: { action: 'snooze' },
    'aria-label': `Snooze: ${what}`, text: 'Snooze' });
  const row = el('li', { class: 'reminder', dataset: { id: item.id } }, body, el('div', { class: 'reminder-actions' }, done, snooze));
  row.dataset.label = what;
  if (busy.has(item.id)) {
    done.disabled = true;
    snooze.disabled = true;
  }
  return row;
}

// A snoozed to-do: no reminder until its snooze ends; it can be marked done meanwhile.
function snoozedRow(item) {
  const what = label(item);
  const title = (item.title || '').trim();
  const done = el('button', { type: 'button', class: 'primary', dataset: { action: 'done' },
    'aria-label': `Done: ${what}`, text: 'Done', disabled: busy.has(item.id) });
  const row = el('li', { class: 'reminder snoozed', dataset: { id: item.id, label: what } },
    el('div', { class: 'body' },
      el('div', { class: 'title', text: what }),
      title && title !== what ? el('div', { class: 'muted', text: title }) : null,
      el('div', { class: 'meta' },
        el('span', { class: 'chip', text: 'snoozed' }),
        item.event_date ? el('span', { text: `Date: ${item.event_date}` }) : null)),
    el('div', { class: 'reminder-actions' }, done));
  return row;
}

function draw(list) {
  const groups = Array.isArray(list && list.groups) ? list.groups : [];
  const snoozed = Array.isArray(list && list.snoozed) ? list.snoozed : [];
  const total = (typeof list?.total === 'number' ? list.total : 0) + snoozed.length;
  offLine.hidden = !list || list.enabled !== false;
  countLine.textContent = (total === 1 ? '1 open to-do' : `${total} open to-dos`) +
    (snoozed.length ? ` · ${snoozed.length} snoozed` : '');
  const sections = [];
  for (const group of groups) {
    const items = Array.isArray(group.items) ? group.items : [];
    if (!items.length) continue;
    sections.push(el('section', { class: 'reminder-group' },
      el('h3', { text: group.category || 'Other' }),
      el('ul', { class: 'reminder-list' }, ...items.map(reminderRow))));
  }
  if (snoozed.length) {
    sections.push(el('section', { class: 'reminder-group', id: 'reminders-snoozed' },
      el('h3', { text: 'Snoozed' }),
      el('ul', { class: 'reminder-list' }, ...snoozed.map(snoozedRow))));
  }
  groupsBox.replaceChildren(...sections);
  emptyBox.hidden = sections.length > 0;
  view.dataset.state = 'ready';
}

// quiet: no progress shown. background: a reading for a change made elsewhere, which draws only
// what differs, keeps the keyboard where it is and, when it fails, leaves the list on show.
export async function loadReminders({ quiet = false, background = false } = {}) {
  const seq = ++loadSeq;
  if (!background) {
    view.dataset.state = 'loading';
    refreshButton.disabled = true;
  }
  if (!quiet && !background) say(message, 'Loading reminders…', 'working');
  try {
    const list = await getReminders();
    if (seq !== loadSeq) return;
    const text = JSON.stringify(list);
    if (!(background && text === shownList)) redrawKeepingFocus(groupsBox, () => draw(list));
    shownList = text;
    if (!quiet && !background) say(message, '');
  } catch (err) {
    if (seq !== loadSeq || background) return;
    view.dataset.state = 'error';
    say(message, `Could not load the reminders: ${err.message}`, 'error');
  } finally {
    if (seq === loadSeq) refreshButton.disabled = false;
  }
}

function setRowBusy(id, on) {
  if (on) busy.add(id);
  else busy.delete(id);
  const row = groupsBox.querySelector(`li.reminder[data-id="${CSS.escape(id)}"]`);
  if (row) for (const button of row.querySelectorAll('button')) button.disabled = on;
}

async function markDone(id, what) {
  setRowBusy(id, true);
  say(message, `Marking “${what}” done…`, 'working');
  try {
    const reply = await reminderDone(id);
    busy.delete(id);
    ++loadSeq;  // this list is newer than any load still in flight
    draw(reply && reply.reminders);
    shownList = JSON.stringify(reply && reply.reminders);
    say(message, `Done: “${what}”. It gets no more reminders.`, 'ok');
    // The record's to-do is gone.
    recordsChanged({ ids: [id] });
  } catch (err) {
    setRowBusy(id, false);
    say(message, `Could not mark “${what}” done: ${err.message}`, 'error');
  }
}

async function snooze(id, what) {
  const minutes = Number.parseInt(snoozeChoice.value, 10) || 30;
  setRowBusy(id, true);
  say(message, `Snoozing “${what}”…`, 'working');
  try {
    const reply = await snoozeReminders([id], minutes);
    busy.delete(id);
    const used = reply && typeof reply.minutes === 'number' ? reply.minutes : minutes;
    await loadReminders({ quiet: true });
    say(message, `Snoozed “${what}” for ${describeMinutes(used)}.`, 'ok');
  } catch (err) {
    setRowBusy(id, false);
    say(message, `Could not snooze “${what}”: ${err.message}`, 'error');
  }
}

groupsBox.addEventListener('click', (ev) => {
  const button = ev.target.closest('button[data-action]');
  if (!button || button.disabled) return;
  const row = button.closest('li.reminder');
  if (!row) return;
  const focusTarget = row.nextElementSibling || row.previousElementSibling;
  // Keep the keyboard near the list when the row goes away.
  const after = () => {
    if (!document.activeElement || document.activeElement === document.body || !view.contains(document.activeElement)) {
      const next = focusTarget && groupsBox.querySelector(`li.reminder[data-id="${CSS.escape(focusTarget.dataset.id)}"] button`);
      (next || refreshButton).focus();
    }
  };
  const action = button.dataset.action === 'done' ? markDone : snooze;
  action(row.dataset.id, row.dataset.label).then(after);
});

refreshButton.addEventListener('click', () => { loadReminders(); });

document.addEventListener(VIEW_EVENT, (ev) => {
  if (ev.detail && ev.detail.view === 'reminders') loadReminders();
});
document.addEventListener(CHANGES_EVENT, () => {
  // An action on a to-do draws its own answer; a reading started before it must not win.
  if (!view.hidden && !busy.size) loadReminders({ background: true });
});

// Another user's reminders must never stay on screen after a change of session.
document.addEventListener(SESSION_EVENT, () => {
  ++loadSeq;
  shownList = '';
  busy.clear();
  groupsBox.replaceChildren();
  emptyBox.hidden = true;
  countLine.textContent = '';
  offLine.hidden = true;
  say(message, '');
  delete view.dataset.state;
});
