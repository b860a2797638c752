// The one module that knows how the page reaches Engram: the local token, the request shape, the
// error shape and the account routes (docs/api.md). Views import from here and never call fetch.

// The gate's answer to a token from an earlier start: a new token is made at every start.
const TOKEN_REFUSED = 'Missing or wrong local token.';
const TOKEN_HINT = 'This tab belongs to an earlier start of Engram. Open the address that Engram ' +
  'printed when it started (running engram again prints it).';
// The gate's answer when nobody is signed in; any view may meet it when a session ends elsewhere.
const NOT_SIGNED_IN = 'Not signed in.';
const AUTH_PREFIX = '/api/auth/';

// Raised on the document when a call outside the account routes finds nobody signed in, so the
// account view can take over without every view handling it.
export const SIGNED_OUT_EVENT = 'engram:not-signed-in';
// Raised on the document by the account view whenever it shows the signed-in views or the
// sign-in view: detail { signedIn: boolean, session: the session object or null }.
export const SESSION_EVENT = 'engram:session';
// Raised on the document by the settings view after a save: detail { settings: the settings object }.
export const SETTINGS_EVENT = 'engram:settings';
// Raised on the document by the records view whenever it has read the health reply:
// detail { health: { status, ai_enabled, ai_mode, ai_off_reason, speech_to_text, app } }.
export const HEALTH_EVENT = 'engram:health';
// Raised on the document by whatever changed records (a capture, an edit, a deletion, a link,
// a merge, a note that chat saved, a to-do marked done): detail { ids: records added or changed,
// removed: records gone, links: whether links (and their projects and events) changed }. The
// views that show records listen and read again what they show; no view calls another for it.
export const RECORDS_CHANGED_EVENT = 'engram:records-changed';
// Raised on the document to open a record in the records view: detail { id }.
export const OPEN_RECORD_EVENT = 'engram:open-record';
// Raised on the document by the open record (record_detail.js) when it shows a record or closes:
// detail { id: the record on show or '' once closed, closedId: the one that closed, restoreFocus:
// the user closed it and the keyboard goes back to its line }.
export const RECORD_SHOWN_EVENT = 'engram:record-shown';
// Raised on the document by the record list whenever it shows a page: detail { items } (the
// records on show), which the open record offers as link targets.
export const RECORDS_LISTED_EVENT = 'engram:records-listed';
// Raised on the document by the settings view whenever it has read the sync status:
// detail { status } (the status reply; held_back lists the entries too large to sync).
export const SYNC_STATUS_EVENT = 'engram:sync-status';

// Raised on the document by changes.js when Engram's count of record writes has moved: records
// may have changed anywhere (sync, the collector, a capture through the API, the AI's results,
// another tab, this page). detail {}. The views that show records read again what they show,
// quietly: what is typed (a draft, an open edit, a question to confirm) stays as it is.
export const CHANGES_EVENT = 'engram:changes';

export function recordsChanged({ ids = [], removed = [], links = false } = {}) {
  document.dispatchEvent(new CustomEvent(RECORDS_CHANGED_EVENT, { detail: { ids, removed, links } }));
}

export function openRecord(id) {
  document.dispatchEvent(new CustomEvent(OPEN_RECORD_EVENT, { detail: { id } }));
}

// The token arrives once in the page URL; keep it for this tab (a reload finds it there) and
// take it out of the address bar so it is not copied or shown along with the URL. It goes back
// only in the X-Engram-Token header: Engram sets no cookie, and takes none.
const token = (() => {
  const url = new URL(window.location.href);
  let value = url.searchParams.get('token') || '';
  try {
    if (value) sessionStorage.setItem('engram-token', value);
    else value = sessionStorage.getItem('engram-token') || '';
  } catch (_) { /* storage may be off: the token lasts until the tab is reloaded */ }
  if (url.searchParams.has('token')) {
    url.searchParams.delete('token');
    history.replaceState(null, '', url.pathname + url.search + url.hash);
  }
  return value;
})();

export class ApiError extends Error {
  // tokenRefused: the tab's token is not this start's; signedOut: the gate found nobody signed in.
  constructor(status, message, { tokenRefused = false, signedOut = false } = {}) {
    super(message);
    this.status = status;
    this.tokenRefused = tokenRefused;
    this.signedOut = signedOut;
  }
}

// Every failure reaches the caller as an ApiError whose message is the text the server gave:
// `error` (the shape of every error), else `message` (an account route's verdict with ok false).
export async function request(method, path, { json, form } = {}) {
  const headers = {};
  if (token) headers['X-Engram-Token'] = token;
  let body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (form !== undefined) {
    body = form;
  }
  let response;
  try {
    response = await fetch(path, { method, headers, body, credentials: 'same-origin', cache: 'no-store' });
  } catch (err) {
    throw new ApiError(0, 'Cannot reach Engram (' + (err && err.message ? err.message : 'network error') + ').');
  }
  if (!response.ok) {
    let message = '';
    try {
      const data = await response.json();
      if (data && typeof data.error === 'string' && data.error) message = data.error;
      else if (data && typeof data.message === 'string') message = data.message;
    } catch (_) { /* not JSON */ }
    if (response.status === 401 && message === TOKEN_REFUSED) {
      throw new ApiError(401, `${message} ${TOKEN_HINT}`, { tokenRefused: true });
    }
    if (response.status === 401 && message === NOT_SIGNED_IN && !path.startsWith(AUTH_PREFIX)) {
      document.dispatchEvent(new CustomEvent(SIGNED_OUT_EVENT));
      throw new ApiError(401, message, { signedOut: true });
    }
    throw new ApiError(response.status, message || `Request failed (${response.status} ${response.statusText}).`);
  }
  return response;
}

export async function api(method, path, options) {
  const response = await request(method, path, options);
  const text = await response.text();
  return text ? JSON.parse(text) : null;
}

// What processing uses now: { status, ai_enabled, ai_mode: 'direct' | 'proxy' | 'rules',
// ai_off_reason: null | 'no_key' | 'signed_out' | 'server_without_ai', speech_to_text, app }.
export const getHealth = () => api('GET', '/api/health');

// ---- records -------------------------------------------------------------------------------
// Replies as docs/api.md gives them for /api/capture, /api/records..., /api/relations...,
// /api/search, /api/merge and /api/export; a record is a PublicItem.

const RECORDS = '/api/records';
const FILE_SUFFIX = '/file';

// An id (of a record, a relation, a run) as exactly one path segment: every character that could
// end the segment or the path ('/', '?', '#', '%' and the rest) is escaped, and an id that would
// be a dot segment ("." or "..", which the URL parser resolves) is refused. Ids can come
// from sync, so the page never lets one steer where a request goes.
function enc(id) {
  const text = String(id ?? '');
  if (text === '' || text === '.' || text === '..') {
    throw new ApiError(400, 'This record cannot be opened: its id is not usable in an address.');
  }
  return encodeURIComponent(text);
}

// form: FormData with content and, optionally, file. { id, status, message }, at once: the
// record is processed and indexed in the background.
export const captureRecord = (form) => api('POST', '/api/capture', { form });
// { changes }: how many writes to records and relations Engram has made since it started. It
// only grows; a page that sees it move reads again what it shows.
export const getChanges = () => api('GET', '/api/changes');
// query: URLSearchParams or its text (q, tag, project_id, event_id, limit, offset).
// { items: [PublicItem], total, has_more }
export const listRecords = (query) => api('GET', `${RECORDS}?${query}`);
export const getRecord = (id) => api('GET', `${RECORDS}/${enc(id)}`);
// { record, relations: [{ relation_id, relation_type, direction, project_id, event_id, record }],
// before: [PublicItem], after: [PublicItem] }
export const getRecordContext = (id) => api('GET', `${RECORDS}/${enc(id)}/context`);
// Only the fields to change; the edited PublicItem.
export const updateRecord = (id, changes) => api('PATCH', `${RECORDS}/${enc(id)}`, { json: changes });
// { deleted: true }
export const deleteRecord = (id) => api('DELETE', `${RECORDS}/${enc(id)}`);
// link: { to_record_id, relation_type, project_id?, event_id? }; { relation_id, relation_type,
// project_id, event_id, record }
export const linkRecord = (id, link) => api('POST', `${RECORDS}/${enc(id)}/relations`, { json: link });
// { deleted: true }
export const unlinkRecord = (relationId) => api('DELETE', `/api/relations/${enc(relationId)}`);
// { categories: [tag] }
export const getTags = () => api('GET', '/api/tags');
// { projects: [{ id, count }], events: [{ id, count }] }
export const getRelationMeta = () => api('GET', '/api/relations/meta');
// A record's stored file (its file_url, /api/records/<id>/file with the id as it stands) as a
// Blob. The address is built again from the id, one segment, rather than fetched as given.
export const getRecordFile = async (fileUrl) => {
  const text = String(fileUrl ?? '');
  if (!text.startsWith(RECORDS + '/') || !text.endsWith(FILE_SUFFIX)) {
    throw new ApiError(400, 'This record has no file address the page can use.');
  }
  const id = text.slice(RECORDS.length + 1, text.length - FILE_SUFFIX.length);
  return (await request('GET', `${RECORDS}/${enc(id)}${FILE_SUFFIX}`)).blob();
};
// question: { query, limit, filters }. { answer, confident, sources: [PublicItem], results:
// [{ record_id, title, created_at, content_type, source_type, score, matched_chunks: [{ text }] }] }
export const searchRecords = (question) => api('POST', '/api/search', { json: question });
// The new PublicItem; the merged records are gone.
export const mergeRecords = (ids) => api('POST', '/api/merge', { json: { ids } });
// The export's JSON text as it came ({ exported_at, count, items: [PublicItem] }), to be saved as is.
export const exportRecords = async () => (await request('GET', '/api/export')).text();

// ---- accounts ------------------------------------------------------------------------------
// Replies as docs/api.md section 5 gives them; a refusal arrives as an ApiError with the text.

const post = (sub, json) => api('POST', AUTH_PREFIX + sub, { json: json || {} });

// The session object: logged_in, id, username, email, is_local, expires_at, email_enabled,
// signed_out_reason (why the last session ended without the user signing out, or null).
export const getSession = () => api('GET', AUTH_PREFIX + 'me');
// { remember, account }; the stored password never leaves the app.
export const getSavedLogin = () => api('GET', AUTH_PREFIX + 'saved-login');
// The account server's own { registration_open, email_codes, ai, speech_to_text }.
export const getServerInfo = () => api('GET', AUTH_PREFIX + 'server-info');
// { ok, message }
export const sendCode = (email) => post('send-code', { email });
// { ok, valid, message }
export const verifyCode = (email, code) => post('verify-code', { email, code });
// { ok, message, me }
export const register = ({ email, username, password, code, keepSignedIn, remember }) =>
  post('register', { email, username, password, code, keep_logged_in: keepSignedIn, remember });
// { ok, message, me }
export const signIn = ({ account, password, keepSignedIn, remember }) =>
  post('login', { account, password, keep_logged_in: keepSignedIn, remember });
// The account server's session reply; on success the app has adopted the session.
export const resetPassword = ({ email, code, password }) => post('code-reset-password', { email, code, password });
export const signOut = () => post('logout');
export const deleteAccount = (password) => post('delete', { password });

// ---- reminders -----------------------------------------------------------------------------
// Replies as docs/api.md gives them for /api/reminders.

const REMINDERS = '/api/reminders';

// { enabled, mode, last_fired, total, groups: [{ category, items: [{ id, title, todo,
// event_date, next_at, plan, reminded, decision }] }] }
export const getReminders = () => api('GET', REMINDERS);
// { ok, reminders: the list above, after the change }
export const reminderDone = (id) => api('POST', REMINDERS + '/done', { json: { id } });
// { ok, snoozed, minutes }
export const snoozeReminders = (ids, minutes) => api('POST', REMINDERS + '/snooze', { json: { ids, minutes } });
// { count, reminders: [{ id, title, todo, event_date, reminded, fired_at }] }: the due reminders
// that no desktop notification showed, latest first.
export const getDueReminders = () => api('GET', REMINDERS + '/due');

// ---- chat and search feedback --------------------------------------------------------------
// Replies as docs/api.md gives them for /api/chat and /api/search/feedback.

// Raised on the document by the records view when a search answer is on show:
// detail { query, reply } with the search reply as the API gave it.
export const SEARCH_RESULT_EVENT = 'engram:search-result';

// messages: [{ role: 'user' | 'assistant', content }], oldest first.
// { answer, sources: [PublicItem] (the records that matched), results, confident,
// saved: the PublicItem of a note the message saved or null, saving: the AI decides whether to
// save one, note_error: why a note the message asked for was not saved, or null }
export const sendChat = (messages) => api('POST', '/api/chat', { json: { messages } });
// { messages: [{ role, content, created_at }], count }
export const getChatHistory = () => api('GET', '/api/chat/history');
// { ok, deleted }
export const clearChat = () => api('POST', '/api/chat/clear', { json: {} });
// verdict 'good' or 'wrong'; results: the search reply's results. { ok }
export const sendSearchFeedback = ({ query, verdict, results, note }) =>
  api('POST', '/api/search/feedback', { json: { query, verdict, results, note } });

// ---- settings, AI connection test, sync ------------------------------------------------------
// Replies as docs/api.md gives them for /api/settings, /api/ai/ping and /api/sync/....

// The settings object; keys and tokens only as *_has_* flags.
export const getSettings = () => api('GET', '/api/settings');
// Only the keys to change; { ok, settings: the settings object after the change }.
export const saveSettings = (changes) => api('POST', '/api/settings', { json: changes });
// { ok, ms, message }: a failed test is ok false, not an error.
export const pingAi = () => api('GET', '/api/ai/ping');
// The sync status object, or { enabled: false, reason } without a sync service.
export const getSyncStatus = () => api('GET', '/api/sync/status');
// { ok, status }
export const syncNow = () => api('POST', '/api/sync/now', { json: {} });

// ---- review, greeting and proactive message --------------------------------------------------
// Replies as docs/api.md gives them for /api/review/..., /api/greeting and /api/proactive.

// { period_days, count, chars, items: [PublicItem], todos, todos_open: [{ id, title, todo,
// category, habit }], todos_done: [{ id, text, done_at, how }], mood: { label, note }, summary,
// reports: [{ id, title, created_at, content }] }
export const getDigest = () => api('GET', '/api/review/digest');
// action 'done', 'snooze' (one day) or 'rate' (rating 'soon' or 'later'); { ok, digest }
export const reviewTodo = (id, action, rating) =>
  api('POST', '/api/review/todo', { json: rating ? { id, action, rating } : { id, action } });
// { ok, report, id (null when not saved), stats: { Count, Chars, done, open, mood } }
export const writeReviewReport = () => api('POST', '/api/review/report', { json: {} });
// { text, ref_id }
export const getGreeting = () => api('GET', '/api/greeting');
// { messages: [] or [text] }
export const getProactive = () => api('GET', '/api/proactive');

// ---- meeting recording ---------------------------------------------------------------------
// The recording's state as docs/api.md gives it: { type: "recording-state", state: { recording,
// busy, status, elapsed, segments, transcript, summary, saved, error, startedAt } }.

const MEETING = '/api/meeting';

export const getMeetingState = () => api('GET', MEETING + '/state');
// Both answer 202 with the state as the command left it; the state route follows the rest.
export const startMeeting = () => api('POST', MEETING + '/start', { json: {} });
export const stopMeeting = () => api('POST', MEETING + '/stop', { json: {} });

// ---- computer-use sidecar ------------------------------------------------------------------
// Replies as docs/api.md gives them for /api/kadrix: the sidecar's own answers passed through.

const KADRIX = '/api/kadrix';

// The sidecar's health answer, or { ok: true, enabled: false, sidecar: false } while it is off.
export const getSidecarHealth = () => api('GET', KADRIX + '/health');
// task: a JSON object for the sidecar; provider and model default to the settings.
export const runSidecarTask = (task) => api('POST', KADRIX + '/run', { json: task });
export const stopSidecar = () => api('POST', KADRIX + '/stop', { json: {} });
export const getSidecarRun = (id) => api('GET', KADRIX + '/runs/' + enc(id));
