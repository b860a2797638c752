// The chat view (section #view-chat): a conversation about the user's own notes, kept in the
// chat history that the app stores and syncs. The history loads when the view is first shown;
// shown again, the conversation stays as the user saw it and messages stored since (another
// device's) are added at its end. The history keeps a repeated message once, at its first place:
// the page knows each message's row by its id and never moves one the user saw.
// Asking "remember …" in a message makes the app save a note (see docs/api.md, POST /api/chat).
// Answers come from the AI and the user's records: they reach the DOM only as textContent.
import { SESSION_EVENT, clearChat, getChatHistory, recordsChanged, sendChat } from './api.js';
import { VIEW_EVENT } from './views.js';
import { $, formatTime, say } from './dom.js';

// How much of the conversation goes with a new message: enough for follow-up questions.
const CONTEXT_MESSAGES = 20;

const view = $('view-chat');
const log = $('chat-log');
const input = $('chat-input');
const sendButton = $('chat-send');
const clearButton = $('chat-clear');
const confirmBar = $('chat-clear-confirm');
const status = $('chat-status');

// The conversation on show, oldest first: { role, content }.
let messages = [];
let sending = false;
// The history was read since the session began; later showings only add what is new.
let loaded = false;
// Answers that arrive after the view was reloaded or the session changed are dropped.
let generation = 0;

function noteTitle(item) {
  const title = (item.title || '').trim();
  if (title) return title;
  const first = (item.content || '').trim().split('\n')[0];
  return first.length > 80 ? first.slice(0, 80) + '…' : first || 'Untitled';
}

// One message bubble; sources (public records) are listed under an answer, and what the message
// saved as a note (`saved`: a public record; `saving`: the AI decides in the background;
// `noteError`: why the note the message asked for was not saved).
function bubble(role, content, { id, time, sources, pending, saved, saving, noteError } = {}) {
  const li = document.createElement('li');
  li.className = `chat-msg ${role === 'user' ? 'from-user' : 'from-assistant'}`;
  li.dataset.role = role;
  if (id) li.dataset.id = id;
  const who = document.createElement('span');
  who.className = 'sr-only';
  who.textContent = role === 'user' ? 'You: ' : 'Engram: ';
  const text = document.createElement('p');
  text.className = 'chat-text';
  text.textContent = content;
  li.append(who, text);
  if (pending) li.dataset.state = 'pending';
  if (time) {
    const when = document.createElement('span');
    when.className = 'chat-time';
    when.textContent = formatTime(time);
    li.append(when);
  }
  if (saved || saving) {
    const note = document.createElement('p');
    note.className = 'chat-saved';
    // What was saved, in the user's words: its title is still being written.
    const text = (saved && saved.content ? saved.content : '').trim();
    const shown = text.length > 80 ? `${text.slice(0, 80)}…` : text;
    note.textContent = saved ? `Saved as a note: “${shown}”. Find it among your records.`
      : 'If this is something to remember, Engram saves it as a note among your records.';
    li.append(note);
  } else if (noteError) {
    const note = document.createElement('p');
    note.className = 'chat-saved';
    note.textContent = `Not saved as a note: ${noteError}`;
    li.append(note);
  }
  if (sources && sources.length) {
    const box = document.createElement('div');
    box.className = 'chat-sources';
    const head = document.createElement('span');
    head.className = 'muted';
    head.textContent = sources.length === 1 ? 'From 1 note:' : `From ${sources.length} notes:`;
    const list = document.createElement('ul');
    for (const item of sources) {
      const entry = document.createElement('li');
      entry.textContent = noteTitle(item);
      const when = formatTime(item.created_at);
      if (when) entry.title = when;
      list.append(entry);
    }
    box.append(head, list);
    li.append(box);
  }
  return li;
}

function renderEmpty() {
  $('chat-empty').hidden = log.children.length > 0;
  clearButton.disabled = sending || log.children.length === 0;
}

function scrollToEnd() {
  const last = log.lastElementChild;
  if (last) last.scrollIntoView({ block: 'end' });
}

function forget() {
  generation += 1;
  messages = [];
  sending = false;
  loaded = false;
  log.replaceChildren();
  confirmBar.hidden = true;
  sendButton.disabled = false;
  input.value = '';
  say(status, '');
  renderEmpty();
}

function shownIds() {
  return new Set([...log.children].map((li) => li.dataset.id).filter(Boolean));
}

// The first showing reads the whole history; a later one adds the messages not on show yet.
async function loadHistory() {
  if (sending) return;
  const seq = ++generation;
  const first = !loaded;
  confirmBar.hidden = true;
  view.dataset.state = 'loading';
  if (first) say(status, 'Loading the conversation…', 'working');
  try {
    const reply = await getChatHistory();
    if (seq !== generation) return;
    if (first) {
      messages = [];
      log.replaceChildren();
    }
    const shown = shownIds();
    let added = 0;
    for (const m of reply.messages || []) {
      if (m.id && shown.has(m.id)) continue;
      messages.push({ role: m.role, content: m.content });
      log.append(bubble(m.role, m.content, { id: m.id, time: m.created_at }));
      added += 1;
    }
    loaded = true;
    say(status, '');
    renderEmpty();
    if (first || added) scrollToEnd();
    view.dataset.state = 'ready';
  } catch (err) {
    if (seq !== generation) return;
    say(status, `The conversation could not be loaded: ${err.message}`, 'error');
    renderEmpty();
    view.dataset.state = 'error';
  }
}

async function send() {
  const text = input.value;
  if (sending || !text.trim()) {
    input.focus();
    return;
  }
  const seq = generation;
  sending = true;
  sendButton.disabled = true;
  clearButton.disabled = true;
  confirmBar.hidden = true;
  const asked = bubble('user', text);
  const waiting = bubble('assistant', 'Thinking…', { pending: true });
  log.append(asked, waiting);
  $('chat-empty').hidden = true;
  input.value = '';
  say(status, 'Waiting for the answer…', 'working');
  scrollToEnd();
  const conversation = messages.slice(-CONTEXT_MESSAGES).concat([{ role: 'user', content: text }]);
  try {
    const reply = await sendChat(conversation);
    if (seq !== generation) return;
    messages.push({ role: 'user', content: text }, { role: 'assistant', content: reply.answer || '' });
    if (reply.question_id) asked.dataset.id = reply.question_id;
    waiting.replaceWith(bubble('assistant', reply.answer || 'No answer.', {
      id: reply.answer_id, sources: reply.sources || [], saved: reply.saved || null, saving: reply.saving === true,
      noteError: reply.note_error || null,
    }));
    say(status, '');
    if (reply.saved && reply.saved.id) recordsChanged({ ids: [reply.saved.id] });
  } catch (err) {
    if (seq !== generation) return;
    asked.remove();
    waiting.remove();
    // The message is not lost: it goes back into the box to be sent again.
    if (!input.value) input.value = text;
    say(status, `The message could not be answered: ${err.message}`, 'error');
  } finally {
    if (seq === generation) {
      sending = false;
      sendButton.disabled = false;
      renderEmpty();
      scrollToEnd();
    }
  }
}

async function clearHistory() {
  const seq = ++generation;
  confirmBar.hidden = true;
  clearButton.disabled = true;
  sendButton.disabled = true;
  say(status, 'Clearing the conversation…', 'working');
  try {
    const reply = await clearChat();
    if (seq !== generation) return;
    messages = [];
    log.replaceChildren();
    const n = reply.deleted || 0;
    say(status, n === 1 ? 'Deleted 1 message.' : `Deleted ${n} messages.`, 'done');
  } catch (err) {
    if (seq !== generation) return;
    say(status, `The conversation could not be cleared: ${err.message}`, 'error');
  } finally {
    if (seq === generation) {
      sending = false;
      sendButton.disabled = false;
      renderEmpty();
      input.focus();
    }
  }
}

$('chat-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  send();
});
// Enter sends; Shift+Enter keeps a new line.
input.addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
    ev.preventDefault();
    send();
  }
});
clearButton.addEventListener('click', () => {
  confirmBar.hidden = false;
  $('chat-clear-cancel').focus();
});
$('chat-clear-cancel').addEventListener('click', () => {
  confirmBar.hidden = true;
  clearButton.focus();
});
$('chat-clear-go').addEventListener('click', clearHistory);
confirmBar.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Escape') return;
  confirmBar.hidden = true;
  clearButton.focus();
});

document.addEventListener(VIEW_EVENT, (ev) => {
  if (!ev.detail || ev.detail.view !== 'chat') return;
  loadHistory();
  input.focus();
});
document.addEventListener(SESSION_EVENT, (ev) => {
  if (!(ev.detail && ev.detail.signedIn)) forget();
});

renderEmpty();
