// The settings view (section #view-settings) and the sync pill in the top bar. The view shows
// what GET /api/settings gives, saves only what the person changed, tests the AI connection and
// shows the sync status with "Sync now". Keys and tokens are write-only: the page learns only
// whether each is set, and a typed one leaves the field once saved.
import {
  getSettings, saveSettings, pingAi, getSyncStatus, syncNow, CHANGES_EVENT, HEALTH_EVENT, SESSION_EVENT,
  SETTINGS_EVENT, SYNC_STATUS_EVENT,
} from './api.js';
import { VIEW_EVENT, showView } from './views.js';
import { $, clear, el, formatTime, say } from './dom.js';

const view = $('view-settings');
const form = $('settings-form');
const loadMessage = $('settings-load-message');
const saveButton = $('settings-save');
const undoButton = $('settings-undo');
const saveMessage = $('settings-message');
const testButton = $('ai-test');
const testMessage = $('ai-test-message');
const syncButton = $('sync-now');
const syncMessage = $('sync-message');
const pill = $('sync-pill');

// Plain settings: request key = reply key. kind: bool (checkbox), int, text; nullWhenEmpty:
// an emptied field is sent as null (the server then uses its own default); shownOnly: the page
// shows it but never sends it (the program the sidecar runs is set in the settings file only).
const FIELDS = [
  { key: 'sync_enabled', id: 'set-sync-enabled', kind: 'bool' },
  { key: 'sync_interval_minutes', id: 'set-sync-interval', kind: 'int', label: 'Sync every … minutes' },
  { key: 'ai_proxy_base_url', id: 'set-ai-proxy-base', kind: 'text', nullWhenEmpty: true },
  { key: 'ai_base_url', id: 'set-ai-base-url', kind: 'text' },
  { key: 'ai_model', id: 'set-ai-model', kind: 'text' },
  { key: 'ai_embedding_model', id: 'set-ai-embedding-model', kind: 'text' },
  { key: 'ai_vision_model', id: 'set-ai-vision-model', kind: 'text' },
  { key: 'reminder_enabled', id: 'set-reminder-enabled', kind: 'bool' },
  { key: 'proactive_chat', id: 'set-proactive-chat', kind: 'bool' },
  { key: 'auto_tidy', id: 'set-auto-tidy', kind: 'bool' },
  { key: 'kadrix_enabled', id: 'set-kadrix-enabled', kind: 'bool' },
  { key: 'kadrix_auto_start', id: 'set-kadrix-auto-start', kind: 'bool' },
  { key: 'kadrix_endpoint', id: 'set-kadrix-endpoint', kind: 'text' },
  { key: 'kadrix_provider', id: 'set-kadrix-provider', kind: 'text' },
  { key: 'kadrix_model', id: 'set-kadrix-model', kind: 'text' },
  { key: 'kadrix_python', id: 'set-kadrix-python', kind: 'text', shownOnly: true },
  { key: 'kadrix_sidecar_path', id: 'set-kadrix-sidecar-path', kind: 'text', shownOnly: true },
];

// Write-only secrets: the reply's flag says whether one is set; the request key sets a new one,
// an empty text removes it.
const SECRETS = [
  { key: 'ai_api_key', flag: 'ai_has_key', id: 'set-ai-key', what: 'An API key' },
  { key: 'kadrix_token', flag: 'kadrix_has_token', id: 'set-kadrix-token', what: 'A token' },
  { key: 'kadrix_api_key', flag: 'kadrix_has_key', id: 'set-kadrix-key', what: 'A key', note: ' (kept until Engram quits)' },
];

let loaded = null;        // the settings as last read or saved
const removing = new Set(); // secrets the person asked to remove
let saving = false;
let syncing = false;
let status = null;          // the last status reply
let statusError = '';       // why the last status read failed
let regularSyncOff = false; // regular sync is off in the settings
let signedIn = false;
let pollTimer = 0;
let statusSeq = 0;
let focusSyncWhenReady = false; // the pill opened the view

// ---- the form ----------------------------------------------------------------------------

function secretState(secret) {
  const set = !!(loaded && loaded[secret.flag]);
  const state = $(`${secret.id}-state`);
  const clear = $(`${secret.id}-clear`);
  if (removing.has(secret.key)) {
    state.textContent = 'It will be removed when you save.';
    clear.hidden = true;
  } else {
    state.textContent = set ? `${secret.what} is set${secret.note || ''}. Type a new one to replace it.` : 'None is set.';
    clear.hidden = !set;
  }
  $(secret.id).placeholder = set && !removing.has(secret.key) ? '•••••••• (set)' : '';
}

function showAiMode() {
  const direct = $('set-ai-mode').value === 'direct';
  $('set-ai-direct-fields').hidden = !direct;
  $('set-ai-proxy-fields').hidden = direct;
}

// Who plans the reminders, by the settings' reminder_mode.
const REMINDER_PLANNERS = {
  ai: 'planned by the AI (by the rules when it cannot be reached)',
  rules: 'planned by the rules: no AI service is set up',
};

function fill(settings) {
  loaded = settings;
  removing.clear();
  for (const f of FIELDS) {
    const input = $(f.id);
    const value = settings[f.key];
    if (f.kind === 'bool') input.checked = !!value;
    else input.value = value === null || value === undefined ? '' : String(value);
  }
  $('set-ai-mode').value = settings.ai_use_proxy ? 'proxy' : 'direct';
  for (const s of SECRETS) {
    $(s.id).value = '';
    secretState(s);
  }
  showAiMode();
  const facts = [];
  facts.push(settings.pending_todos === 1 ? '1 open to-do' : `${settings.pending_todos || 0} open to-dos`);
  facts.push(settings.last_fired ? `last reminder ${formatTime(settings.last_fired)}` : 'no reminder yet');
  if (Object.hasOwn(REMINDER_PLANNERS, settings.reminder_mode)) facts.push(REMINDER_PLANNERS[settings.reminder_mode]);
  $('set-reminder-facts').textContent = facts.join(' · ');
  form.hidden = false;
  regularSyncOff = !settings.sync_enabled;
  drawStatus();
}

// What the person changed, as the request body; throws an Error with a message for a value the
// page can tell is wrong.
function changes() {
  const body = {};
  for (const f of FIELDS) {
    if (f.shownOnly) continue;
    const input = $(f.id);
    const before = loaded[f.key];
    if (f.kind === 'bool') {
      if (input.checked !== !!before) body[f.key] = input.checked;
    } else if (f.kind === 'int') {
      const text = input.value.trim();
      const n = Number(text);
      // Refused here as Engram refuses it: a value outside the range is never saved as its end.
      if (!text || !Number.isInteger(n) || n < Number(input.min) || n > Number(input.max)) {
        throw new Error(`Sync interval: give a whole number of minutes from ${input.min} to ${input.max}.`);
      }
      if (n !== before) body[f.key] = n;
    } else {
      const text = input.value.trim();
      if (text !== (before === null || before === undefined ? '' : String(before))) {
        body[f.key] = text === '' && f.nullWhenEmpty ? null : text;
      }
    }
  }
  const proxy = $('set-ai-mode').value === 'proxy';
  if (proxy !== !!loaded.ai_use_proxy) body.ai_use_proxy = proxy;
  for (const s of SECRETS) {
    const typed = $(s.id).value.trim();
    if (typed) body[s.key] = typed;
    else if (removing.has(s.key)) body[s.key] = '';
  }
  return body;
}

function aiChanged() {
  try {
    const body = changes();
    return ['ai_use_proxy', 'ai_proxy_base_url', 'ai_base_url', 'ai_model', 'ai_api_key']
      .some((key) => key in body);
  } catch (_) {
    return false;
  }
}

// Unsaved edits, which showing the view again keeps.
function hasChanges() {
  if (!loaded) return false;
  try {
    return Object.keys(changes()).length > 0;
  } catch (_) {
    return true;
  }
}

function focusSyncIfAsked() {
  if (!focusSyncWhenReady) return;
  focusSyncWhenReady = false;
  syncButton.focus();
}

// Only the newest read may fill the form, and never one that a save overtook.
let loadSeq = 0;

async function load({ keepEdits = false } = {}) {
  if (keepEdits && hasChanges()) {
    focusSyncIfAsked();
    refreshSync();
    return;
  }
  const seq = ++loadSeq;
  say(loadMessage, 'Loading the settings…', 'working');
  view.dataset.state = 'loading';
  try {
    const settings = await getSettings();
    if (seq !== loadSeq) return;
    fill(settings);
    say(loadMessage, '');
    view.dataset.state = 'ready';
    focusSyncIfAsked();
  } catch (err) {
    if (seq !== loadSeq) return;
    say(loadMessage, `The settings could not be loaded: ${err.message}`, 'error');
    view.dataset.state = 'error';
  }
  refreshSync();
}

form.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  if (saving || !loaded) return;
  let body;
  try {
    body = changes();
  } catch (err) {
    say(saveMessage, err.message, 'error');
    return;
  }
  saving = true;
  saveButton.disabled = true;
  undoButton.disabled = true;
  say(saveMessage, 'Saving…', 'working');
  try {
    const reply = await saveSettings(body);
    loadSeq++;
    fill(reply.settings);
    view.dataset.state = 'ready';
    say(loadMessage, '');
    say(saveMessage, 'Settings saved.', 'ok');
    document.dispatchEvent(new CustomEvent(SETTINGS_EVENT, { detail: { settings: reply.settings } }));
    refreshSync();
  } catch (err) {
    say(saveMessage, `Not saved: ${err.message}`, 'error');
  } finally {
    saving = false;
    saveButton.disabled = false;
    undoButton.disabled = false;
  }
});

undoButton.addEventListener('click', () => {
  if (!loaded) return;
  fill(loaded);
  say(saveMessage, 'Changes undone.', 'info');
});

$('set-ai-mode').addEventListener('change', showAiMode);
for (const s of SECRETS) {
  $(`${s.id}-clear`).addEventListener('click', () => {
    removing.add(s.key);
    $(s.id).value = '';
    secretState(s);
    $(s.id).focus();
  });
  $(s.id).addEventListener('input', () => {
    if ($(s.id).value && removing.delete(s.key)) secretState(s);
  });
}

$('settings-reload').addEventListener('click', () => {
  say(saveMessage, '');
  load();
});

// ---- AI connection test ------------------------------------------------------------------

testButton.addEventListener('click', async () => {
  testButton.disabled = true;
  say(testMessage, 'Testing the connection…', 'working');
  const unsaved = aiChanged() ? ' (with the saved settings: save to test your changes)' : '';
  try {
    const result = await pingAi();
    const detail = result.message ? `: ${result.message}` : '';
    if (result.ok) say(testMessage, `Connected in ${result.ms} ms${unsaved}${detail}`, 'ok');
    else say(testMessage, `No connection${unsaved}${detail}`, 'error');
  } catch (err) {
    say(testMessage, `The test could not run: ${err.message}`, 'error');
  } finally {
    testButton.disabled = false;
  }
});

// Why there is no AI now, and how to turn it on (the health reply's ai_off_reason).
const AI_OFF_NOTES = {
  server_without_ai: 'The account server offers no AI, so Engram uses simple rules. To turn AI on, choose ' +
    '"Directly, with my own API key" and save a key here, or have the server started with ' +
    'ENGRAM_SERVER_AI_BASE_URL (and ENGRAM_SERVER_AI_KEY).',
  no_key: 'No API key is set, so Engram uses simple rules. Save a key here to turn AI on.',
  signed_out: 'AI through your account needs you signed in; until then Engram uses simple rules.',
};

document.addEventListener(HEALTH_EVENT, (ev) => {
  const health = (ev.detail && ev.detail.health) || {};
  const note = health.ai_mode === 'rules' ? AI_OFF_NOTES[health.ai_off_reason] || '' : '';
  say($('ai-off-note'), note, 'warn');
});

// ---- sync status and the pill ------------------------------------------------------------

function drawStatus() {
  const state = $('sync-state');
  if (!status) {
    state.textContent = statusError ? `The sync status could not be read: ${statusError}` : 'Reading the sync status…';
    return;
  }
  if (status.reason !== undefined || !status.enabled) {
    state.textContent = status.reason || 'Sync needs an account on an account server: sign in to sync.';
  } else if (status.syncing) {
    state.textContent = 'Syncing now…';
  } else if (regularSyncOff) {
    state.textContent = 'Regular sync is off: your changes still sync as you make them, and "Sync now" syncs at once.';
  } else {
    state.textContent = status.last_sync ? 'Sync is on.' : 'Sync is on; nothing has been synced yet.';
  }
  $('sync-last').textContent = status.last_sync ? formatTime(status.last_sync) : 'never';
  $('sync-pushed').textContent = status.pushed !== undefined ? String(status.pushed) : '–';
  $('sync-pulled').textContent = status.pulled !== undefined ? String(status.pulled) : '–';
  $('sync-server').textContent = status.server || '–';
  const error = $('sync-error');
  error.textContent = status.last_error ? `Last error: ${status.last_error}` : '';
  error.hidden = !status.last_error;
  drawHeldBack(status.held_back || []);
  syncButton.disabled = syncing || status.enabled === false;
  document.dispatchEvent(new CustomEvent(SYNC_STATUS_EVENT, { detail: { status } }));
}

const HELD_NAMES = { chat: 'A chat message', relation: 'A link between records' };

// The entries the account server cannot take, each named with why.
function drawHeldBack(held) {
  const list = clear($('sync-held-list'));
  for (const entry of held) {
    let name = entry.title || HELD_NAMES[entry.kind] || 'A record';
    if (entry.kind === 'file') name = `The file of ${entry.title ? `"${entry.title}"` : 'a record'}`;
    else if (entry.kind === 'chat' && entry.title) name = `A chat message ("${entry.title}")`;
    list.append(el('li', { dataset: { id: entry.id, kind: entry.kind } },
      el('strong', { text: name }), `: ${entry.message}`));
  }
  $('sync-held').hidden = held.length === 0;
}

function drawPill() {
  if (!signedIn) {
    pill.hidden = true;
    return;
  }
  pill.hidden = false;
  let text;
  let kind = '';
  let title;
  if (!status) {
    text = statusError ? 'Sync unknown' : 'Sync…';
    kind = statusError ? ' bad' : '';
    title = statusError || 'Reading the sync status';
  } else if (status.reason !== undefined || !status.enabled) {
    text = 'Not syncing';
    kind = ' off';
    title = status.reason || 'Sync needs an account on an account server.';
  } else if (status.syncing) {
    text = 'Syncing…';
    title = 'A sync is running.';
  } else if (status.last_error) {
    text = 'Sync failed';
    kind = ' bad';
    title = status.last_error;
  } else if (status.last_sync) {
    text = `Synced ${new Date(status.last_sync).toLocaleTimeString(undefined, { timeStyle: 'short' })}`;
    title = `Last synced ${formatTime(status.last_sync)}`;
  } else {
    text = 'Not synced yet';
    title = 'Nothing has been synced yet.';
  }
  pill.textContent = text;
  pill.title = `${title} (open the sync settings)`;
  pill.className = `pill sync-pill${kind}`;
  pill.dataset.state = status ? (status.syncing ? 'syncing' : status.last_error ? 'error' : 'ready') : 'unknown';
}

function schedulePoll() {
  clearTimeout(pollTimer);
  if (!signedIn) return;
  // A run in progress is watched closely; otherwise the status changes slowly.
  pollTimer = setTimeout(refreshSync, status && status.syncing ? 2000 : 30000);
}

async function refreshSync() {
  if (!signedIn) return;
  const seq = ++statusSeq;
  try {
    const next = await getSyncStatus();
    if (seq !== statusSeq) return;
    status = next;
    statusError = '';
  } catch (err) {
    if (seq !== statusSeq) return;
    statusError = err.message;
  }
  drawStatus();
  drawPill();
  schedulePoll();
}

syncButton.addEventListener('click', async () => {
  if (syncing) return;
  syncing = true;
  syncButton.disabled = true;
  say(syncMessage, 'Syncing…', 'working');
  try {
    const reply = await syncNow();
    statusSeq++;
    status = reply.status;
    statusError = '';
    // The outcome and the figures it speaks of show together.
    drawStatus();
    drawPill();
    say(syncMessage, `Synced: ${reply.status.pushed} sent, ${reply.status.pulled} received.`, 'ok');
  } catch (err) {
    say(syncMessage, `Sync failed: ${err.message}`, 'error');
  } finally {
    syncing = false;
    syncButton.disabled = false;
    refreshSync();
  }
});

// Records changed, perhaps by a sync round: the pill and the status follow.
document.addEventListener(CHANGES_EVENT, () => refreshSync());

pill.addEventListener('click', () => {
  focusSyncWhenReady = true;
  showView('settings');
});

document.addEventListener(SESSION_EVENT, (ev) => {
  signedIn = !!(ev.detail && ev.detail.signedIn);
  status = null;
  statusError = '';
  loaded = null;
  form.hidden = true;
  clearTimeout(pollTimer);
  drawPill();
  if (!signedIn) return;
  refreshSync();
});

document.addEventListener(VIEW_EVENT, (ev) => {
  if (ev.detail && ev.detail.view === 'settings') {
    say(testMessage, '');
    say(syncMessage, '');
    load({ keepEdits: true });
  }
});
