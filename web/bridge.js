// The bridge to Engram's own window. In the window the page can ask for what a browser tab
// cannot do: start and stop a meeting recording, hand an export over as a file, show the data
// folder, open a link in the user's browser, and write to Engram's log. In a browser the
// bridge is absent: hasBridge() is false, post() resolves to null and the page keeps working
// as before. Messages and answers are described in docs/api.md ("Window bridge"). The window
// also asks the page to show a record (a reminder notification's "Open").
import { SESSION_EVENT, openRecord } from './api.js';
import { notify } from './notice.js';

// Raised on the document with detail = the recording state object, each time the window
// pushes one (docs/api.md).
export const RECORDING_STATE_EVENT = 'engram:recording-state';
const HOST_EVENT = 'engram:host-message';
const STATE_TYPE = 'recording-state';
const OPEN_RECORD_TYPE = 'open-record';
// The window's relay takes requests posted to this window and answers the same way; only the
// page's main frame on its own origin is heard (docs/api.md, "Window bridge").
const REQUEST = 'request';
const REPLY = 'reply';

// The window puts window.engramHost into the page's main frame; a browser tab has none.
export function hasBridge() {
  return !!window.engramHost;
}

let nextId = 1;
const waiting = new Map();
window.addEventListener('message', (event) => {
  const data = event.data;
  if (event.source !== window || event.origin !== location.origin) return;
  if (!data || data.engramBridge !== REPLY || !waiting.has(data.id)) return;
  const resolve = waiting.get(data.id);
  waiting.delete(data.id);
  resolve(data.answer);
});

function send(text) {
  return new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    window.postMessage({ engramBridge: REQUEST, id, body: text }, location.origin);
  });
}

// Posts one message; resolves to the window's answer ({ ok: true, ... } or { ok: false, error }),
// or to null where there is no window.
export async function post(type, fields = {}) {
  if (!hasBridge()) return null;
  const answer = await send(JSON.stringify({ ...fields, type }));
  if (typeof answer !== 'string') return { ok: true };
  try {
    return JSON.parse(answer);
  } catch (_) {
    return { ok: false, error: 'Engram gave an answer the page could not read.' };
  }
}

export const startRecording = () => post('recording-start');
export const stopRecording = () => post('recording-stop');
export const shareExport = (name, content) => post('share-export', { name, content });
export const showDataFolder = () => post('show-data-folder');
export const hostLog = (message) => post('log', { message: String(message) });
export const hostLogError = (message) => post('log-error', { message: String(message) });

// Opens a web link in the user's browser: through the window when there is one.
export function openLink(url) {
  if (hasBridge()) return post('open-link', { url });
  window.open(url, '_blank', 'noopener');
  return Promise.resolve(null);
}

// Calls fn with each recording state the window pushes, and at once with the last one pushed
// before this call, if any.
export function onRecordingState(fn) {
  document.addEventListener(RECORDING_STATE_EVENT, (event) => fn(event.detail));
  const last = window.engramHost && window.engramHost.last();
  if (last && last.type === STATE_TYPE && last.state) fn(last.state);
}

document.addEventListener(HOST_EVENT, (event) => {
  const message = event.detail;
  if (message && message.type === STATE_TYPE && message.state && typeof message.state === 'object') {
    document.dispatchEvent(new CustomEvent(RECORDING_STATE_EVENT, { detail: message.state }));
  } else if (message && message.type === OPEN_RECORD_TYPE && typeof message.id === 'string' && message.id) {
    // Shown in the records view (views.js), while someone is signed in; an edit of another
    // record asks first.
    if (document.getElementById('view-tabs').hidden) return;
    openRecord(message.id);
  }
});

// The page is ready once it shows its first view (sign-in or records): marked on the document
// for any host, and told to the window.
document.addEventListener(SESSION_EVENT, () => {
  if (document.documentElement.dataset.ready === 'true') return;
  document.documentElement.dataset.ready = 'true';
  post('ready').catch(() => {});
});

if (hasBridge()) {
  window.addEventListener('error', (event) => {
    hostLogError(`${event.message} (${event.filename || 'page'}:${event.lineno || 0})`).catch(() => {});
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    hostLogError(`Unhandled: ${reason && reason.message ? reason.message : String(reason)}`).catch(() => {});
  });

  // The data folder is one click away in the window.
  const button = document.getElementById('datadir-btn');
  if (button) {
    button.hidden = false;
    button.addEventListener('click', async () => {
      button.disabled = true;
      button.setAttribute('aria-busy', 'true');
      try {
        const answer = await showDataFolder();
        if (!answer || !answer.ok) throw new Error((answer && answer.error) || 'The data folder could not be shown.');
        notify(answer.opened ? `Opened your data folder: ${answer.path}` : `Your data folder: ${answer.path}`, 'info',
          { stay: true });
      } catch (err) {
        notify(err && err.message ? err.message : String(err), 'error');
      } finally {
        button.disabled = false;
        button.removeAttribute('aria-busy');
      }
    });
  }
}
