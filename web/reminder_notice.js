// Due reminders in the page (section #reminder-notice): when Engram cannot show a desktop
// notification (it runs headless, or the desktop refused one), the reminders that came due wait
// for the page, which asks for them every few seconds while someone is signed in. Each shows
// with Done and Snooze; the tab's title counts them; a browser notification shows a new one when
// the user allowed them (the notice offers to ask). Hiding the notice keeps the count in the
// title; a reminder that comes due later shows the notice again.
import { SESSION_EVENT, getDueReminders, reminderDone, snoozeReminders } from './api.js';
import { $, el } from './dom.js';

const POLL_MS = 10_000;
const SNOOZE_MINUTES = 10;
const baseTitle = document.title;

const box = $('reminder-notice');
const list = $('reminder-notice-list');
const message = $('reminder-notice-message');
const allow = $('reminder-notice-allow');

let timer = 0;
let session = 0;
// Reminders already announced in this tab (by id and firing time): a browser notification and a
// hidden notice coming back are for new ones only.
const announced = new Set();
let hiddenUntilNew = false;
const busy = new Set();

const label = (r) => (r.todo || '').trim() || (r.title || '').trim() || 'Untitled to-do';
const keyOf = (r) => `${r.id} ${r.fired_at}`;

function canNotify() {
  return typeof Notification !== 'undefined';
}

function setTitle(count) {
  document.title = count > 0 ? `(${count}) ${baseTitle}` : baseTitle;
}

function row(r) {
  const what = label(r);
  const done = el('button', { type: 'button', class: 'primary', dataset: { action: 'done' },
    'aria-label': `Done: ${what}`, text: 'Done' });
  const snooze = el('button', { type: 'button', dataset: { action: 'snooze' },
    'aria-label': `Snooze ${SNOOZE_MINUTES} minutes: ${what}`, text: `Snooze ${SNOOZE_MINUTES} min` });
  if (busy.has(r.id)) {
    done.disabled = true;
    snooze.disabled = true;
  }
  return el('li', { dataset: { id: r.id, label: what } },
    el('span', { class: 'what', text: what }), done, snooze);
}

function draw(reminders) {
  const fresh = reminders.filter((r) => !announced.has(keyOf(r)));
  for (const r of fresh) announced.add(keyOf(r));
  if (fresh.length) hiddenUntilNew = false;
  setTitle(reminders.length);
  list.replaceChildren(...reminders.map(row));
  $('reminder-notice-title').textContent = reminders.length === 1 ? 'Reminder' : `${reminders.length} reminders`;
  allow.hidden = !(canNotify() && Notification.permission === 'default');
  box.hidden = reminders.length === 0 || hiddenUntilNew;
  if (canNotify() && Notification.permission === 'granted') {
    for (const r of fresh) {
      try {
        new Notification('Engram reminder', { body: label(r), tag: `engram-reminder-${r.id}` });
      } catch (_) {
        // A browser that allows notifications only from a service worker shows the notice alone.
      }
    }
  }
}

async function poll(seq) {
  try {
    const reply = await getDueReminders();
    if (seq !== session) return;
    draw(Array.isArray(reply && reply.reminders) ? reply.reminders : []);
  } catch (_) {
    // The next poll tries again; the connection pill says when Engram cannot be reached.
  }
}

function say(text) {
  message.textContent = text;
  message.hidden = !text;
}

list.addEventListener('click', async (ev) => {
  const button = ev.target.closest('button[data-action]');
  const li = button && button.closest('li[data-id]');
  if (!li || button.disabled) return;
  const { id, label: what } = li.dataset;
  const seq = session;
  busy.add(id);
  for (const b of li.querySelectorAll('button')) b.disabled = true;
  const done = button.dataset.action === 'done';
  say(done ? `Marking “${what}” done…` : `Snoozing “${what}”…`);
  try {
    if (done) await reminderDone(id);
    else await snoozeReminders([id], SNOOZE_MINUTES);
    busy.delete(id);
    say(done ? `Done: “${what}”.` : `Snoozed “${what}” for ${SNOOZE_MINUTES} minutes.`);
  } catch (err) {
    busy.delete(id);
    for (const b of li.querySelectorAll('button')) b.disabled = false;
    say(`Could not change “${what}”: ${err.message}`);
  }
  if (seq === session) poll(seq);
});

allow.addEventListener('click', async () => {
  if (!canNotify()) return;
  try {
    await Notification.requestPermission();
  } catch (_) {
    // Refused or not offered: the notice still shows reminders.
  }
  allow.hidden = Notification.permission !== 'default';
});

$('reminder-notice-close').addEventListener('click', () => {
  hiddenUntilNew = true;
  box.hidden = true;
});

document.addEventListener(SESSION_EVENT, (ev) => {
  const seq = ++session;
  clearInterval(timer);
  timer = 0;
  announced.clear();
  busy.clear();
  hiddenUntilNew = false;
  list.replaceChildren();
  say('');
  box.hidden = true;
  setTitle(0);
  if (!(ev.detail && ev.detail.signedIn)) return;
  poll(seq);
  timer = setInterval(() => poll(seq), POLL_MS);
});
