// A stand-in for Engram's local API (docs/api.md) over in-memory lists, so the page can be
// developed and tested without the application. It serves the page from web/ like the real
// server (security header, no cookie) and checks the token header, Host, Origin (exactly its
// own) and content type.
// Accounts live in memory too, each with its own records; it starts signed in as `tester`
// (password `correct horse`), or signed out with MOCK_SIGNED_OUT=1. Like an account server
// without an e-mail key, it writes each code it sends as "code for EMAIL: NNNNNN".
//
//   node mock_api.mjs [--port N] [--token HEX]
// Prints one line "listening <port> <token>" once it accepts connections.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, '../../web');

const args = process.argv.slice(2);
const argValue = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const port = Number(argValue('--port', process.env.MOCK_PORT || '0'));
const token = argValue('--token', process.env.MOCK_TOKEN || randomBytes(32).toString('hex'));
// Processing delays, so that the page's progress display can be seen working.
const processMs = Number(process.env.MOCK_PROCESS_MS || '700');
const indexMs = Number(process.env.MOCK_INDEX_MS || '700');
// The health reply's ai_mode: direct, proxy or rules.
const aiMode = process.env.MOCK_AI_MODE || 'direct';

const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; " +
  "connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const VOCABULARY = ['work', 'personal', 'ideas', 'meeting', 'health'];
const RELATION_TYPES = ['related', 'follows', 'part_of', 'mentions', 'duplicates'];
const MIME = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp',
  '.ico': 'image/x-icon', '.txt': 'text/plain; charset=utf-8',
};

const MSG = {
  notFound: 'Not found.',
  method: 'Method not allowed.',
  invalidBody: 'Invalid JSON body.',
  recordNotFound: 'Record not found.',
};

// The signed-in account's data; every account has its own (see signInAs).
/** @type {Map<string, object>} records by id, insertion order = creation order */
let records = new Map();
/** @type {Map<string, object>} relations by id */
let relations = new Map();
let files = new Map(); // stored name -> Buffer
let clock = Date.now() - 3600_000;

function now() {
  clock = Math.max(clock + 1, Date.now());
  return new Date(clock).toISOString();
}

// ---- helpers ------------------------------------------------------------------------------

function send(res, status, body, type = 'application/json; charset=utf-8', headers = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': buf.length, Connection: 'close', ...headers });
  res.end(res.req.method === 'HEAD' ? undefined : buf);
}
const json = (res, status, value) => send(res, status, JSON.stringify(value));
const error = (res, status, message) => json(res, status, { error: message });

function publicItem(r) {
  const safe = (t) => !t || !(t.length > 80 || /[\u0000-\u001f\u007f-\u009f"&'<>]/.test(t));
  return {
    id: r.id, record_id: r.id, title: r.title, content: r.content, summary: r.summary,
    tags: r.tags, people: r.people, event_date: r.event_date && safe(r.event_date) ? r.event_date : null,
    todo: r.todo ?? null, file_name: r.file_name ?? null, stored_name: r.stored_name ?? null,
    mime_type: r.mime_type ?? null, status: r.status,
    content_type: r.content_type || (r.mime_type?.toLowerCase().startsWith('image/') ? 'image' : r.stored_name ? 'file' : 'text'),
    source_type: r.source_type || (r.origin ? 'import' : 'manual'),
    index_status: r.index_status?.trim() ? r.index_status : 'pending',
    indexed_at: r.indexed_at ?? null, index_error: r.index_error ?? null,
    created_at: r.created_at, updated_at: r.updated_at, origin: r.origin ?? null,
    source_id: r.source_id ?? null, file_url: r.stored_name ? `/api/records/${r.id}/file` : null,
    edited_fields: EDITABLE.filter((f) => (r.edited_fields || []).includes(f)),
  };
}

function newRecord(fields) {
  const t = now();
  const r = {
    id: randomUUID().replaceAll('-', ''), title: '', content: '', summary: '', tags: [], people: [],
    event_date: null, todo: null, status: 'ready', index_status: 'pending', indexed_at: null,
    index_error: null, created_at: t, updated_at: t, ...fields,
  };
  records.set(r.id, r);
  return r;
}

// What the AI would fill in, done by simple rules.
function simulateProcessing(r) {
  setTimeout(() => {
    if (!records.has(r.id)) return;
    const text = r.content.trim();
    const first = text.split('\n')[0] || (r.file_name ? `Image ${r.file_name}` : 'Untitled');
    r.title = first.length > 60 ? first.slice(0, 60) : first;
    r.summary = text.length > 120 ? text.slice(0, 117) + '…' : text;
    const lower = text.toLowerCase();
    r.tags = VOCABULARY.filter((w) => lower.includes(w));
    const todo = /\b(?:todo|to-do|remember to|need to)\b[:\s]*(.+)/i.exec(text);
    if (todo) r.todo = todo[1].trim();
    r.status = 'ready';
    r.updated_at = now();
    setTimeout(() => {
      if (!records.has(r.id)) return;
      r.index_status = 'indexed';
      r.indexed_at = now();
    }, indexMs);
  }, processMs);
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks);
}

function parseJson(buf) {
  if (!buf.length) return null;
  try { return JSON.parse(buf.toString('utf8')); } catch { return null; }
}

// Reads a multipart/form-data body: text fields and the first file part.
function parseMultipart(contentType, body) {
  if (!/multipart\/form-data/i.test(contentType || '')) return null;
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType);
  if (!m) return null;
  const delimiter = Buffer.from('--' + (m[1] || m[2]).trim());
  let p = body.indexOf(delimiter);
  if (p < 0) return null;
  const fields = {};
  let file = null;
  for (;;) {
    p += delimiter.length;
    if (body[p] === 0x2d && body[p + 1] === 0x2d) break;
    if (body[p] === 0x0d) p += 1;
    if (body[p] === 0x0a) p += 1;
    const next = body.indexOf(delimiter, p);
    if (next < 0) break;
    let end = next;
    if (end - 2 >= p && body[end - 2] === 0x0d && body[end - 1] === 0x0a) end -= 2;
    const part = body.subarray(p, end);
    const sep = part.indexOf('\r\n\r\n');
    if (sep >= 0) {
      const head = part.subarray(0, sep).toString('utf8');
      const data = part.subarray(sep + 4);
      const name = /name="([^"]*)"/i.exec(head.replace(/filename="[^"]*"/i, ''));
      const filename = /filename="([^"]*)"/i.exec(head);
      const type = /content-type:\s*([^\r\n]+)/i.exec(head);
      if (name) {
        if (!filename) fields[name[1].toLowerCase()] = data.toString('utf8');
        else if (!file) file = { name: filename[1], data, type: type ? type[1].trim() : '' };
      }
    }
    p = next;
  }
  return { fields, file };
}

function sniffImage(buf) {
  if (buf.length >= 3 && buf[0] === 0xff && buf[1] === 0xd8 && buf[2] === 0xff) return ['image/jpeg', '.jpg'];
  if (buf.length >= 8 && buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return ['image/png', '.png'];
  if (buf.length >= 6 && buf.subarray(0, 4).toString('latin1') === 'GIF8') return ['image/gif', '.gif'];
  if (buf.length >= 12 && buf.subarray(0, 4).toString('latin1') === 'RIFF' && buf.subarray(8, 12).toString('latin1') === 'WEBP') return ['image/webp', '.webp'];
  if (buf.length >= 2 && buf[0] === 0x42 && buf[1] === 0x4d) return ['image/bmp', '.bmp'];
  return null;
}

// Only the header carries the token, as in Engram: never a cookie, never the query.
function hasToken(req) {
  return req.headers['x-engram-token'] === token;
}

// A loopback name followed by exactly the port this server bound.
const LOOPBACK_NAME = /^(127\.0\.0\.1|localhost|\[::1\]):(\d{1,5})$/i;
function loopbackHost(host) {
  const m = LOOPBACK_NAME.exec(host);
  return m !== null && Number(m[2]) === server.address().port;
}
function ownOrigin(origin) {
  return origin === `http://127.0.0.1:${server.address().port}`;
}

// ---- routes -------------------------------------------------------------------------------

function listItems(url) {
  const q = url.searchParams.get('q') || '';
  const tag = url.searchParams.get('tag') || '';
  const project = url.searchParams.get('project_id') || '';
  const event = url.searchParams.get('event_id') || '';
  const int = (k, d) => { const v = Number.parseInt(url.searchParams.get(k) ?? '', 10); return Number.isNaN(v) ? d : v; };
  const limit = Math.min(200, Math.max(1, int('limit', 100)));
  const offset = Math.max(0, int('offset', 0));
  let all = [...records.values()].reverse();
  if (project.trim() || event.trim()) {
    const linked = new Set();
    for (const rel of relations.values()) {
      if (rel.deleted) continue;
      if ((project && rel.project_id === project) || (event && rel.event_id === event)) {
        linked.add(rel.from_record_id);
        linked.add(rel.to_record_id);
      }
    }
    all = all.filter((r) => linked.has(r.id));
  } else {
    if (q) all = all.filter((r) => (r.title + '\n' + r.content + '\n' + r.summary).toLowerCase().includes(q.toLowerCase()));
    if (tag === 'todo') all = all.filter((r) => r.todo && r.todo.trim());
    else if (tag && tag !== 'all') all = all.filter((r) => JSON.stringify(r.tags).includes(tag));
  }
  const items = all.slice(offset, offset + limit).map(publicItem);
  return { items, total: all.length, has_more: offset + items.length < all.length };
}

function tagsReply() {
  const out = [];
  const add = (t) => { if (t && t.trim() && !out.includes(t.trim())) out.push(t.trim()); };
  VOCABULARY.forEach(add);
  const counts = new Map();
  for (const r of records.values()) for (const t of r.tags) if (t.trim()) counts.set(t.trim(), (counts.get(t.trim()) || 0) + 1);
  [...counts.entries()].sort((a, b) => b[1] - a[1]).forEach(([t]) => add(t));
  return { categories: out };
}

function relationsMeta() {
  const projects = new Map();
  const events = new Map();
  for (const rel of relations.values()) {
    if (rel.deleted || !records.has(rel.from_record_id) || !records.has(rel.to_record_id)) continue;
    if (rel.project_id) projects.set(rel.project_id, (projects.get(rel.project_id) || 0) + 1);
    if (rel.event_id) events.set(rel.event_id, (events.get(rel.event_id) || 0) + 1);
  }
  const list = (m) => [...m].map(([id, count]) => ({ id, count }));
  return { projects: list(projects), events: list(events) };
}

function context(r) {
  const ordered = [...records.values()];
  const i = ordered.indexOf(r);
  const before = ordered.slice(Math.max(0, i - 3), i).reverse().map(publicItem);
  const after = ordered.slice(i + 1, i + 4).map(publicItem);
  const rels = [];
  for (const rel of relations.values()) {
    if (rel.deleted || (rel.from_record_id !== r.id && rel.to_record_id !== r.id)) continue;
    const outgoing = rel.from_record_id === r.id;
    const other = records.get(outgoing ? rel.to_record_id : rel.from_record_id);
    if (!other) continue;
    rels.push({
      relation_id: rel.relation_id, relation_type: rel.relation_type, project_id: rel.project_id,
      event_id: rel.event_id, direction: outgoing ? 'outgoing' : 'incoming', record: publicItem(other),
    });
  }
  return { record: publicItem(r), relations: rels, before, after };
}

const EDITABLE = ['title', 'summary', 'content', 'tags', 'people', 'event_date', 'todo'];

function patch(r, body) {
  if (body === null) return [400, { error: MSG.invalidBody }];
  const str = (v) => (v === null || v === undefined ? '' : String(v)).trim();
  const next = {};
  if ('title' in body) {
    const t = str(body.title);
    if (!t) return [400, { error: 'Title must not be empty.' }];
    next.title = t.slice(0, 120);
  }
  if ('summary' in body) next.summary = str(body.summary).slice(0, 1000);
  if ('content' in body) next.content = str(body.content);
  if (Array.isArray(body.tags)) next.tags = body.tags.map(str).filter(Boolean).slice(0, 8);
  if (Array.isArray(body.people)) next.people = body.people.map(str).filter(Boolean).slice(0, 20);
  if ('event_date' in body) {
    const d = body.event_date === null ? '' : String(body.event_date);
    if (d.trim() && (d.length > 80 || /[\u0000-\u001f\u007f-\u009f"&'<>]/.test(d))) {
      return [400, { error: 'Event date contains characters that cannot be shown.' }];
    }
    next.event_date = d.trim() ? d.trim() : null;
  }
  if ('todo' in body) next.todo = str(body.todo) || null;
  if (!Object.keys(next).length) return [400, { error: 'Nothing to change.' }];
  const edited = [...new Set([...(r.edited_fields || []), ...Object.keys(next)])];
  Object.assign(r, next, { updated_at: now(), edited_fields: edited });
  return [200, publicItem(r)];
}

function addRelation(r, body) {
  if (body === null) return [400, { error: MSG.invalidBody }];
  const bad = (t) => t && (t.length > 80 || /[\u0000-\u001f\u007f-\u009f"&'<>]/.test(t));
  if (bad(body.project_id) || bad(body.event_id)) {
    return [400, { error: 'Project or event id contains characters that cannot be shown.' }];
  }
  const target = body.to_record_id;
  if (!target || !String(target).trim() || !RELATION_TYPES.includes(body.relation_type)) {
    return [400, { error: 'A target record and a valid relation type are required.' }];
  }
  if (target === r.id || !records.has(target)) return [400, { error: 'The relation could not be added.' }];
  const key = [r.id, target, body.relation_type].join('|');
  let rel = [...relations.values()].find((x) => x.key === key);
  if (rel) {
    // Added again: live, with the ids of this call.
    Object.assign(rel, { deleted: false, project_id: body.project_id || null, event_id: body.event_id || null });
  } else {
    rel = {
      key, relation_id: randomUUID().replaceAll('-', ''), from_record_id: r.id, to_record_id: target,
      relation_type: body.relation_type, project_id: body.project_id || null, event_id: body.event_id || null,
    };
    relations.set(rel.relation_id, rel);
  }
  const other = records.get(rel.to_record_id);
  return [200, {
    relation_id: rel.relation_id, relation_type: rel.relation_type, project_id: rel.project_id,
    event_id: rel.event_id, record: other ? publicItem(other) : null,
  }];
}

function search(body) {
  const query = body && typeof body.query === 'string' ? body.query : '';
  if (!query.trim()) return [400, { error: 'Please enter a question.' }];
  const limit = Math.min(10, Math.max(1, Number.isInteger(body.limit) ? body.limit : 5));
  const f = body.filters && typeof body.filters === 'object' ? body.filters : {};
  const words = query.toLowerCase().split(/\W+/).filter((w) => w.length > 2);
  const scored = [];
  for (const r of records.values()) {
    const item = publicItem(r);
    if (f.content_type && item.content_type !== f.content_type) continue;
    if (f.source_type && item.source_type !== f.source_type) continue;
    if (f.tag && !r.tags.includes(f.tag)) continue;
    if ((f.todo_only === true || String(f.todo_only).toLowerCase() === 'true') && !r.todo) continue;
    if (f.from && new Date(r.created_at) < new Date(f.from)) continue;
    if (f.to && new Date(r.created_at) > new Date(f.to)) continue;
    const text = (r.title + '\n' + r.content + '\n' + r.summary).toLowerCase();
    const hits = words.filter((w) => text.includes(w)).length;
    if (hits) scored.push([hits / words.length, r]);
  }
  scored.sort((a, b) => b[0] - a[0]);
  const top = scored.slice(0, limit);
  const sources = top.map(([, r]) => publicItem(r));
  const answer = top.length
    ? `You wrote about this in ${top.length} record${top.length === 1 ? '' : 's'}. The closest: “${top[0][1].title || top[0][1].content.slice(0, 60)}”.`
    : 'I found nothing about that in your records.';
  const results = top.map(([score, r], i) => ({
    record_id: r.id, title: r.title, created_at: r.created_at, content_type: publicItem(r).content_type,
    source_type: publicItem(r).source_type, score: Math.round(score * 10000) / 10000,
    matched_chunks: [{ chunk_id: `${r.id}:0`, chunk_index: i === 0 ? 0 : 0, text: r.content.slice(0, 200) }],
  }));
  return [200, { answer, sources, results, confident: top.length > 0, query_type: 'general' }];
}

function merge(body) {
  if (body === null) return [400, { error: MSG.invalidBody }];
  if (!Array.isArray(body.ids)) return [400, { error: 'Give the ids of the records to merge.' }];
  const ids = body.ids.filter((x) => typeof x === 'string' && x.trim());
  if (ids.length < 2 || ids.length > 5) return [400, { error: 'Select 2 to 5 records to merge.' }];
  const found = [...new Set(ids)].map((id) => records.get(id)).filter(Boolean);
  if (found.length < 2) return [400, { error: 'The records could not be merged.' }];
  if (found.some((r) => r.stored_name)) {
    const error = 'Records with an image or file cannot be merged: their files would be lost. Nothing was changed.';
    return [400, { error }];
  }
  const merged = newRecord({
    title: 'Merged: ' + found.map((r) => r.title || 'untitled').join(' + ').slice(0, 100),
    content: found.map((r) => r.content).join('\n\n'),
    summary: found.map((r) => r.summary).filter(Boolean).join(' '),
    tags: [...new Set(found.flatMap((r) => r.tags))].slice(0, 8),
    people: [...new Set(found.flatMap((r) => r.people))],
    todo: found.map((r) => r.todo).find(Boolean) || null,
    origin: 'merge', index_status: 'indexed', indexed_at: now(),
  });
  for (const r of found) records.delete(r.id);
  return [200, publicItem(merged)];
}

async function capture(req, res, body) {
  const form = parseMultipart(req.headers['content-type'], body);
  if (!form) return error(res, 400, 'Capture must be sent as multipart/form-data.');
  const content = (form.fields.content || '').trim();
  if (!content && !form.file) return error(res, 400, 'Nothing to save: enter some text or attach an image.');
  const fields = { content, status: 'pending', index_status: 'pending' };
  if (form.file) {
    if (form.file.data.length > 12 * 1024 * 1024) return error(res, 413, 'The image is larger than 12 MiB.');
    const kind = sniffImage(form.file.data);
    if (!kind) return error(res, 415, 'Unsupported image format (JPEG, PNG, GIF, WebP or BMP expected).');
    fields.mime_type = kind[0];
    // Last path component; blank, ".", ".." or a control character give the default.
    const sent = form.file.name.split(/[\\/]/).pop();
    fields.file_name = sent.trim() && sent !== '.' && sent !== '..' && !/[\u0000-\u001f\u007f]/.test(sent) ? sent : 'image';
  }
  const r = newRecord(fields);
  if (form.file) {
    r.stored_name = r.id + sniffImage(form.file.data)[1];
    files.set(r.stored_name, form.file.data);
  }
  simulateProcessing(r);
  return json(res, 202, { id: r.id, status: r.status, message: 'Saved. Processing in the background.' });
}

// ---- accounts (docs/api.md section 5) -------------------------------------------------------

const users = new Map(); // id -> { id, username, email, password, data: { records, relations, files } }
const codes = new Map(); // e-mail -> { code, wrong }
let session = null; // the signed-in user, or null
let remembered = null; // { account } of the remembered login
const USER_NAME = /^[A-Za-z0-9._-]{2,32}$/;
const EMAIL = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

function addUser(username, email, password) {
  const user = {
    id: randomUUID().replaceAll('-', ''), username, email, password,
    data: { records: new Map(), relations: new Map(), files: new Map() },
  };
  users.set(user.id, user);
  return user;
}

function signInAs(user) {
  session = user ? { user, expiresAt: new Date(Date.now() + 30 * 86400_000).toISOString() } : null;
  const data = user ? user.data : { records: new Map(), relations: new Map(), files: new Map() };
  ({ records, relations, files } = data);
}

function me() {
  const u = session && session.user;
  return {
    logged_in: !!u, id: u ? u.id : null, username: u ? u.username : null, email: u ? u.email : null,
    is_local: false, expires_at: session ? session.expiresAt : null, email_enabled: true,
  };
}

// A flag as the app reads it: JSON true/false, "true"/"false" in any case, or a number.
function flag(body, key, fallback) {
  const v = body ? body[key] : undefined;
  if (typeof v === 'boolean') return v;
  if (typeof v === 'number') return v !== 0;
  if (typeof v === 'string' && /^(true|false)$/i.test(v)) return v.toLowerCase() === 'true';
  return fallback;
}

function checkCode(email, code) {
  const entry = codes.get(email);
  if (!entry) return 'There is no valid code for this e-mail: send a new one.';
  if (entry.wrong >= 5) return 'Too many wrong codes: send a new one.';
  if (!/^\d{6}$/.test(code)) return 'The code is six digits.';
  if (entry.code !== code) { entry.wrong += 1; return 'The code is wrong.'; }
  return '';
}

function authRoute(route, method, body) {
  const sub = route.slice('/api/auth/'.length);
  const text = (key) => (body && typeof body[key] === 'string' ? body[key] : '');
  const verdict = (message, extra = {}) => [400, { ok: false, ...extra, message }];
  const signedIn = (message) => [200, { ok: true, message, me: me() }];
  const keep = (account, rememberIt) => { remembered = rememberIt ? { account } : null; };
  const routes = {
    'GET me': () => [200, me()],
    'GET saved-login': () => [200, { remember: !!remembered, account: remembered ? remembered.account : '' }],
    'GET server-info': () => [200, { success: true, registration_open: true, email_codes: false, ai: true, speech_to_text: true }],
    'GET profile': () => [401, { success: false, error: 'Sign in first: the session token is missing, unknown or expired.' }],
    'POST send-code': () => {
      const email = text('email').trim().toLowerCase();
      if (!email) return [400, { error: 'Enter your e-mail address.' }];
      if (!EMAIL.test(email)) return verdict('Enter a valid e-mail address.');
      const code = String(Math.floor(Math.random() * 1_000_000)).padStart(6, '0');
      codes.set(email, { code, wrong: 0 });
      console.log(`code for ${email}: ${code}`);
      return [200, { ok: true, message: `This server sends no e-mail: the code for ${email} is in its output.` }];
    },
    'POST verify-code': () => {
      const email = text('email').trim().toLowerCase();
      const code = text('code').trim();
      if (!email || !code) return [400, { error: 'Enter your e-mail address and the code.' }];
      const refusal = checkCode(email, code);
      return refusal ? verdict(refusal, { valid: false }) : [200, { ok: true, valid: true, message: 'The code is right.' }];
    },
    'POST register': () => {
      const email = text('email').trim().toLowerCase();
      const username = text('username').trim();
      const password = text('password');
      const code = text('code').trim();
      if (!email || !username || !password || !code) {
        return [400, { error: 'Fill in e-mail, user name, password and code.' }];
      }
      if (!EMAIL.test(email)) return verdict('Enter a valid e-mail address.', { me: null });
      if (!USER_NAME.test(username)) {
        return verdict("A user name has 2 to 32 letters, digits, '-', '.' or '_'.", { me: null });
      }
      if (!password.trim() || password.length < 8) return verdict('The password needs at least 8 characters.', { me: null });
      if (password.length > 128) return verdict('The password may have at most 128 characters.', { me: null });
      const all = [...users.values()];
      if (all.some((u) => u.email === email)) return verdict('An account with this e-mail exists already.', { me: null });
      if (all.some((u) => u.username.toLowerCase() === username.toLowerCase())) {
        return verdict('This user name is taken.', { me: null });
      }
      const refusal = checkCode(email, code);
      if (refusal) return verdict(refusal, { me: null });
      codes.delete(email);
      signInAs(addUser(username, email, password));
      keep(email, flag(body, 'remember', false));
      return signedIn('Registered.');
    },
    'POST login': () => {
      const account = text('account');
      const password = text('password');
      if (!account.trim() || !password) return [400, { error: 'Enter your account and password.' }];
      const wanted = account.trim();
      const user = [...users.values()].find((u) => u.username === wanted || u.email === wanted.toLowerCase());
      if (!user || user.password !== password) {
        return verdict('The user name, e-mail or password is wrong.', { me: null });
      }
      signInAs(user);
      keep(account, flag(body, 'remember', false));
      return signedIn('Signed in.');
    },
    // A pass-through: the account server's session reply, which the app adopts when it says ok.
    'POST code-reset-password': () => {
      const failed = (status, message) => [status, { status: 'error', error: message }];
      const mail = text('email').trim().toLowerCase();
      const code = text('code').trim();
      const password = text('password');
      if (!EMAIL.test(mail)) return failed(400, 'Enter a valid e-mail address.');
      if (!/^\d{6}$/.test(code)) return failed(400, 'The code is six digits.');
      if (!password.trim() || password.length < 8) return failed(400, 'The password needs at least 8 characters.');
      const refusal = checkCode(mail, code);
      if (refusal) return failed(400, refusal);
      const user = [...users.values()].find((u) => u.email === mail);
      if (!user) return failed(401, 'No account uses this e-mail.');
      codes.delete(mail);
      user.password = password;
      signInAs(user);
      return [200, {
        status: 'ok', token: randomBytes(32).toString('base64url'), id: user.id, username: user.username,
        email: user.email, expires_at: session.expiresAt,
      }];
    },
    'POST login-local': () => [403, { error: 'Local password sign-in is not available. Sign in with your account.' }],
    'POST reset-password': () => [400, { error: 'Password reset is done with an e-mailed code: use code-reset-password.' }],
    'POST delete': () => {
      if (!session) return [400, { error: 'Not signed in to an account.' }];
      if (text('password') !== session.user.password) {
        return [400, { error: 'The password is wrong; the account was not deleted.' }];
      }
      users.delete(session.user.id);
      remembered = null;
      signInAs(null);
      return [200, { ok: true }];
    },
    'POST logout': () => {
      remembered = null;
      signInAs(null);
      return [200, { ok: true }];
    },
  };
  const handler = routes[`${method} ${sub}`];
  return handler ? handler() : [404, { error: MSG.notFound }];
}

signInAs(process.env.MOCK_SIGNED_OUT === '1' ? null : addUser('tester', 'tester@example.org', 'correct horse'));

// ---- settings, AI ping, sync --------------------------------------------------------------

const settings = {
  reminder_enabled: true, reminder_mode: 'ai', pending_todos: 0, last_fired: null, sync_enabled: true,
  sync_interval_minutes: 5, proactive_chat: false, auto_tidy: true, ai_use_proxy: false,
  ai_proxy_base_url: 'http://127.0.0.1:5180/api/ai/v1', kadrix_enabled: false,
  kadrix_endpoint: 'http://127.0.0.1:8765', kadrix_provider: 'openai', kadrix_model: 'gpt-4o-mini',
  kadrix_has_token: false, kadrix_has_key: false, kadrix_auto_start: false, kadrix_python: 'python3',
  kadrix_sidecar_path: '', ai_base_url: 'https://api.openai.com/v1', ai_model: 'gpt-4o-mini',
  ai_embedding_model: 'text-embedding-3-small', ai_vision_model: '', ai_has_key: true,
};
const SETTING_BOOLS = ['reminder_enabled', 'sync_enabled', 'proactive_chat', 'auto_tidy', 'ai_use_proxy',
  'kadrix_enabled', 'kadrix_auto_start'];
const SETTING_TEXTS = ['ai_proxy_base_url', 'ai_base_url', 'ai_model', 'ai_embedding_model', 'ai_vision_model',
  'kadrix_endpoint', 'kadrix_provider', 'kadrix_model'];
// What the sidecar runs: set in the settings file only.
const SETTING_REFUSED = { kadrix_python: 'KadrixPython', kadrix_sidecar_path: 'KadrixSidecarPath' };
const SETTING_SECRETS = { ai_api_key: 'ai_has_key', kadrix_token: 'kadrix_has_token', kadrix_api_key: 'kadrix_has_key' };
let lastSync = null;

// The same checks as the app, all before any change.
function saveSettings(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return [400, { error: MSG.invalidBody }];
  for (const [key, name] of Object.entries(SETTING_REFUSED)) {
    if (key in body) {
      return [400, { error: `"${key}" cannot be changed from the page: it names the program Engram runs. ` +
        `Set ${name} in settings.json while Engram is not running.` }];
    }
  }
  const next = { ...settings };
  for (const key of SETTING_BOOLS) {
    if (!(key in body) || body[key] === null) continue;
    if (typeof body[key] !== 'boolean') return [400, { error: `"${key}" must be true or false.` }];
    next[key] = body[key];
  }
  if ('sync_interval_minutes' in body) {
    const n = body.sync_interval_minutes;
    if (typeof n !== 'number' || !Number.isInteger(n) || n < 1 || n > 1440) {
      return [400, { error: '"sync_interval_minutes" must be a whole number of minutes from 1 to 1440.' }];
    }
    next.sync_interval_minutes = n;
  }
  for (const key of [...SETTING_TEXTS, ...Object.keys(SETTING_SECRETS)]) {
    if (!(key in body)) continue;
    if (body[key] !== null && typeof body[key] !== 'string') return [400, { error: `"${key}" must be text or null.` }];
    if (key in SETTING_SECRETS) {
      if (body[key] !== null) next[SETTING_SECRETS[key]] = body[key].trim() !== '';
    } else if (body[key] !== null || key === 'ai_proxy_base_url') {
      next[key] = (body[key] || '').trim();
    }
  }
  Object.assign(settings, next);
  return [200, { ok: true, settings: settingsReply() }];
}

function settingsReply() {
  return { ...settings, pending_todos: [...records.values()].filter((r) => r.todo).length };
}

function syncStatus() {
  return {
    enabled: true, syncing: false, last_sync: lastSync, last_error: null, pushed: 0, pulled: 0,
    server: 'http://127.0.0.1:5180', seq_items: 0, seq_chat: 0, seq_files: 0, seq_profile: 0,
    push_items_at: '0001-01-01T00:00:00.000Z', push_chat_at: '0001-01-01T00:00:00.000Z',
    pending_tombstones: 0, interval_minutes: settings.sync_interval_minutes, held_back: [],
  };
}

function settingsRoute(route, method, body) {
  if (route === '/api/settings' && method === 'GET') return [200, settingsReply()];
  if (route === '/api/settings' && method === 'POST') return saveSettings(body);
  if (route === '/api/ai/ping' && method === 'GET') {
    return settings.ai_use_proxy || settings.ai_has_key ? [200, { ok: true, ms: 42, message: 'pong' }]
      : [200, { ok: false, ms: 0, message: 'AI is not configured' }];
  }
  if (route === '/api/sync/status' && method === 'GET') return [200, syncStatus()];
  if (route === '/api/sync/now' && method === 'POST') {
    lastSync = now();
    return [200, { ok: true, status: syncStatus() }];
  }
  return null;
}

// ---- chat and search feedback ---------------------------------------------------------------
// Per account, like the records. Chat answers from the search above; a message starting with
// "remember" is saved as a note, as the app's AI does with its marker.

const CHAT_ROLES = ['user', 'assistant'];
const userChat = () => (session.user.chat ??= []);
const userFeedback = () => (session.user.feedback ??= []);

function chat(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return [400, { error: MSG.invalidBody }];
  if (!Array.isArray(body.messages)) return [400, { error: 'Give the conversation as a "messages" array.' }];
  const messages = body.messages.filter((m) => m && typeof m === 'object' && CHAT_ROLES.includes(m.role) &&
    typeof m.content === 'string' && m.content !== '');
  if (!messages.length) {
    return [400, { error: 'Nothing to answer: send at least one user or assistant message with content.' }];
  }
  const question = [...messages].reverse().find((m) => m.role === 'user')?.content ?? '';
  let answer = 'Ask me anything about your notes.';
  let sources = [];
  let saved = null;
  const remember = /^\s*remember\s+(?:that\s+)?(.+)$/is.exec(question);
  if (remember) {
    const record = newRecord({ content: remember[1].trim(), status: 'pending' });
    simulateProcessing(record);
    saved = publicItem(record);
    answer = 'I saved that as a note.';
  } else if (question.trim()) {
    const [, found] = search({ query: question });
    sources = found.sources || [];
    answer = sources.length ? `From your notes: ${sources[0].title || sources[0].content.slice(0, 60)}`
      : 'None of your notes look related to that.';
  }
  // A row's id comes from its text (an answer's also from its question): stored once, as the app does.
  const history = userChat();
  const add = (role, content, asked = '') => {
    if (!content.trim()) return null;
    const id = createHash('sha256').update(`${role}:${asked}\n--\n${content.trim()}`).digest('hex').slice(0, 32);
    if (!history.some((m) => m.id === id)) history.push({ role, content, created_at: now(), id });
    return id;
  };
  const questionId = add('user', question);
  const answerId = add('assistant', answer, question.trim());
  const results = sources.map((s) => ({ record_id: s.id, title: s.title, created_at: s.created_at,
    content_type: s.content_type, source_type: s.source_type, score: 0, matched_chunks: [] }));
  return [200, { answer, sources, results, confident: sources.length > 0, saved, saving: false,
    question_id: questionId, answer_id: answerId }];
}

function feedback(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return [400, { error: MSG.invalidBody }];
  for (const key of ['query', 'verdict', 'note']) {
    if (key in body && body[key] !== null && typeof body[key] !== 'string') return [400, { error: `"${key}" must be a string.` }];
  }
  const query = (body.query || '').trim();
  const verdict = (body.verdict || '').trim();
  if (!query || !['good', 'wrong'].includes(verdict)) {
    return [400, { error: 'Give the query and a verdict of "good" or "wrong".' }];
  }
  userFeedback().push({ query, verdict, created_at: now() });
  return [200, { ok: true }];
}

function feedbackSummary() {
  const rows = userFeedback();
  const good = rows.filter((r) => r.verdict === 'good').length;
  const wrongCounts = new Map();
  for (const r of rows) if (r.verdict === 'wrong') wrongCounts.set(r.query, (wrongCounts.get(r.query) || 0) + 1);
  const wrong_queries = [...wrongCounts].sort((a, b) => b[1] - a[1]).slice(0, 20).map(([query, count]) => ({ query, count }));
  const recent = rows.slice(-20).reverse();
  return { good, wrong: rows.length - good, total: rows.length, wrong_queries, recent };
}

function chatRoute(route, method, body) {
  if (route === '/api/chat' && method === 'POST') return chat(body);
  if (route === '/api/chat/history' && method === 'GET') return [200, { messages: userChat(), count: userChat().length }];
  if (route === '/api/chat/clear' && method === 'POST') {
    const deleted = userChat().length;
    session.user.chat = [];
    return [200, { ok: true, deleted }];
  }
  if (route === '/api/search/feedback' && method === 'POST') return feedback(body);
  if (route === '/api/search/feedback/summary' && method === 'GET') return [200, feedbackSummary()];
  return null;
}

// ---- review, greeting and proactive message ------------------------------------------------
// The week's figures from the records above; done to-dos and snoozes per account; the report
// is the template the app writes without AI, saved as one record per day.

const REPORT_ORIGIN = 'weekly_review';
const userDone = () => (session.user.reviewDone ??= []);
const userSnoozed = () => (session.user.reviewSnoozed ??= new Map());

function digest() {
  const since = Date.now() - 7 * 86_400_000;
  const week = [...records.values()].filter((r) => Date.parse(r.created_at) >= since)
    .sort((a, b) => a.created_at.localeCompare(b.created_at));
  const snoozed = userSnoozed();
  const open = [...records.values()].filter((r) => r.todo && r.todo.trim() && !(snoozed.get(r.id) > Date.now()))
    .map((r) => ({ id: r.id, title: r.title, todo: r.todo, category: (r.tags || []).find((t) => t.trim())?.trim() || 'Other', habit: false }));
  const done = userDone().filter((d) => Date.parse(d.done_at) >= since).slice().reverse();
  const chars = week.reduce((n, r) => n + (r.content || '').length, 0);
  const text = week.map((r) => `${r.title}\n${r.summary}\n${r.content}`).join('\n');
  const mood = !text.trim() ? { label: 'quiet week', note: 'Nothing written down yet this week.' }
    : /tired|exhausted|sleepy/.test(text) ? { label: 'tired', note: 'Your notes sound a little tired.' }
      : { label: 'neutral', note: 'Your notes show no clear mood.' };
  const reports = [...records.values()].filter((r) => r.origin === REPORT_ORIGIN)
    .sort((a, b) => b.created_at.localeCompare(a.created_at)).slice(0, 12)
    .map((r) => ({ id: r.id, title: r.title, created_at: r.created_at, content: r.content }));
  return {
    period_days: 7, count: week.length, chars, items: week.map(publicItem),
    todos: open.map(({ id, title, todo }) => ({ id, title, todo })), todos_open: open, todos_done: done, mood,
    summary: week.length ? `${week.length} records, ${chars} chars, ${done.length} done, ${open.length} open`
      : 'No records in the last 7 days.',
    reports,
  };
}

function reviewTodo(body) {
  if (body !== null && (typeof body !== 'object' || Array.isArray(body))) return [400, { error: MSG.invalidBody }];
  for (const key of ['id', 'action', 'rating']) {
    if (body && key in body && body[key] !== null && typeof body[key] !== 'string') return [400, { error: `"${key}" must be a string.` }];
  }
  const id = (body && body.id) || '';
  if (!id.trim()) return [400, { error: 'Missing id.' }];
  const action = (body && body.action) || '';
  const r = records.get(id);
  if (action === 'done') {
    if (r && r.todo) {
      userDone().push({ id, text: r.todo, done_at: now(), how: null });
      r.todo = null;
    }
  } else if (action === 'snooze') {
    userSnoozed().set(id, Date.now() + 86_400_000);
  } else if (action !== 'rate') {
    return [400, { error: `Unknown action: ${action}` }];
  }
  return [200, { ok: true, digest: digest() }];
}

function reviewReport() {
  const d = digest();
  const list = (lines) => (lines.length ? lines.join('; ') : 'none');
  const report = `In the last 7 days you captured ${d.count} records (${d.chars} characters).\n` +
    `Done: ${list(d.todos_done.map((t) => t.text))}\nStill open: ${list(d.todos_open.map((t) => t.todo || t.title))}\n` +
    `Mood: ${d.mood.label}. ${d.mood.note}`;
  const day = new Date().toISOString().slice(0, 10);
  const sourceId = `weekly-review:${day.replaceAll('-', '')}`;
  let saved = [...records.values()].find((r) => r.source_id === sourceId);
  if (saved) Object.assign(saved, { content: report, summary: report.slice(0, 60) + '...', updated_at: now() });
  else saved = newRecord({ title: `${day} review`, content: report, summary: report.slice(0, 60) + '...', tags: ['review'], origin: REPORT_ORIGIN, source_id: sourceId });
  return [200, { ok: true, report, id: saved.id, stats: { Count: d.count, Chars: d.chars, done: d.todos_done.length, open: d.todos_open.length, mood: d.mood.label } }];
}

function greeting() {
  const ready = [...records.values()].filter((r) => r.status === 'ready').sort((a, b) => b.created_at.localeCompare(a.created_at));
  const withTodo = ready.find((r) => r.todo && r.todo.trim());
  if (withTodo) return { text: `Still on your list: “${withTodo.todo.trim().slice(0, 24)}”`, ref_id: withTodo.id };
  const titled = ready.find((r) => r.title && r.title.trim());
  if (titled) return { text: `today — you noted “${titled.title.trim().slice(0, 24)}”`, ref_id: titled.id };
  return { text: 'Hello! What would you like to remember today?', ref_id: null };
}

function reviewRoute(route, method, body) {
  if (route === '/api/review/digest' && method === 'GET') return [200, digest()];
  if (route === '/api/review/todo' && method === 'POST') return reviewTodo(body);
  if (route === '/api/review/report' && method === 'POST') return reviewReport();
  if (route === '/api/greeting' && method === 'GET') return [200, greeting()];
  if (route === '/api/proactive' && method === 'GET') return [200, { messages: [] }];
  return null;
}

// The count of record writes, as the app keeps it: here it moves whenever the records read
// differently from the last time it was asked.
let changes = 0;
let changesSeen = '';
function changeCount() {
  const state = JSON.stringify([...records.values()].map(publicItem)) + JSON.stringify([...relations.values()]);
  if (state !== changesSeen) {
    changesSeen = state;
    changes += 1;
  }
  return changes;
}

async function routeApi(req, res, url) {
  const method = req.method;
  const route = url.pathname.replace(/\/+$/, '');
  if (!hasToken(req)) return error(res, 401, 'Missing or wrong local token.');
  if (!loopbackHost((req.headers.host || '').trim())) return error(res, 403, 'Requests must be sent to a loopback host.');
  if (req.headers.origin && !ownOrigin(req.headers.origin)) return error(res, 403, 'Requests from other origins are not allowed.');
  if ((method === 'POST' || method === 'PATCH') && route !== '/api/capture' &&
      !(req.headers['content-type'] || '').toLowerCase().startsWith('application/json')) {
    return error(res, 415, 'Content-Type must be application/json.');
  }
  const raw = method === 'POST' || method === 'PATCH' ? await readBody(req) : Buffer.alloc(0);
  const body = route === '/api/capture' ? null : parseJson(raw);
  const reply = ([status, value]) => json(res, status, value);
  if (route.startsWith('/api/auth/') || route === '/api/auth') return reply(authRoute(route, method, body));
  if (!session && route !== '/api/health') return error(res, 401, 'Not signed in.');

  const settingsReplyOf = settingsRoute(route, method, body);
  if (settingsReplyOf) return reply(settingsReplyOf);
  const chatReplyOf = chatRoute(route, method, body);
  if (chatReplyOf) return reply(chatReplyOf);
  const reviewReplyOf = reviewRoute(route, method, body);
  if (reviewReplyOf) return reply(reviewReplyOf);
  if (route === '/api/capture' && method === 'POST') return capture(req, res, raw);

  if (route === '/api/health' && method === 'GET') {
    return json(res, 200, { status: 'ok', ai_enabled: aiMode !== 'rules', ai_mode: aiMode,
      ai_off_reason: aiMode === 'rules' ? 'no_key' : null, speech_to_text: true, app: 'engram' });
  }
  if (route === '/api/records' && method === 'GET') return json(res, 200, listItems(url));
  if (route === '/api/changes' && method === 'GET') return json(res, 200, { changes: changeCount() });
  if (route === '/api/search' && method === 'POST') return reply(search(body));
  if (route === '/api/tags' && method === 'GET') return json(res, 200, tagsReply());
  if (route === '/api/export' && method === 'GET') {
    const items = [...records.values()].map(publicItem);
    return json(res, 200, { exported_at: new Date().toISOString(), count: items.length, items });
  }
  if (route === '/api/merge' && method === 'POST') return reply(merge(body));
  if (route === '/api/relations/meta' && method === 'GET') return json(res, 200, relationsMeta());
  if (route.startsWith('/api/relations/')) {
    if (method !== 'DELETE') return error(res, 405, MSG.method);
    const rel = relations.get(route.slice('/api/relations/'.length));
    if (!rel || rel.deleted) return error(res, 404, 'Relation not found.');
    rel.deleted = true;
    return json(res, 200, { deleted: true });
  }
  const prefix = route.startsWith('/api/records/') ? '/api/records/' : route.startsWith('/api/items/') ? '/api/items/' : null;
  if (prefix) {
    const rest = route.slice(prefix.length);
    if (rest.endsWith('/context')) {
      const r = records.get(rest.slice(0, -'/context'.length));
      return r ? json(res, 200, context(r)) : error(res, 404, MSG.recordNotFound);
    }
    if (rest.endsWith('/relations')) {
      if (method !== 'POST') return error(res, 405, MSG.method);
      const r = records.get(rest.slice(0, -'/relations'.length));
      return r ? reply(addRelation(r, body)) : error(res, 404, MSG.recordNotFound);
    }
    if (rest.endsWith('/file')) {
      const r = records.get(rest.slice(0, -'/file'.length));
      if (!r || !r.stored_name) return error(res, 404, 'This record has no stored file.');
      const data = files.get(r.stored_name);
      if (!data) return error(res, 404, 'Stored file not found.');
      const type = r.mime_type ?? 'application/octet-stream';
      const inline = /^image\/(jpeg|png|gif|webp|bmp)$/i.test(type.split(';')[0].trim());
      return send(res, 200, data, type, inline ? {} : { 'Content-Disposition': 'attachment' });
    }
    const r = records.get(rest);
    if (!r) return error(res, 404, MSG.recordNotFound);
    if (method === 'GET') return json(res, 200, publicItem(r));
    if (method === 'PATCH') return reply(patch(r, body));
    if (method === 'DELETE') {
      records.delete(r.id);
      if (r.stored_name) files.delete(r.stored_name);
      return json(res, 200, { deleted: true });
    }
    return error(res, 405, MSG.method);
  }
  return error(res, 404, MSG.notFound);
}

async function serveStatic(req, res, url) {
  if (req.method !== 'GET' && req.method !== 'HEAD') return error(res, 405, MSG.method);
  if (url.pathname === '/favicon.ico') return send(res, 204, '');
  let rel = url.pathname === '/' || url.pathname === '' ? '/index.html' : url.pathname;
  let data;
  try {
    const full = path.resolve(webRoot, '.' + decodeURIComponent(rel));
    if (!full.startsWith(webRoot + path.sep)) throw new Error('outside');
    data = await readFile(full);
  } catch {
    if (rel.includes('.')) return error(res, 404, 'File not found.');
    rel = '/index.html';
    data = await readFile(path.join(webRoot, 'index.html'));
  }
  const headers = { 'Content-Security-Policy': CSP };
  return send(res, 200, data, MIME[path.extname(rel).toLowerCase()] || 'application/octet-stream', headers);
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  try {
    if (url.pathname.startsWith('/api/')) await routeApi(req, res, url);
    else await serveStatic(req, res, url);
  } catch (err) {
    console.error(`mock: ${req.method} ${url.pathname}: ${err.stack || err}`);
    if (!res.headersSent) error(res, 500, 'Internal server error.');
  }
});

server.listen(port, '127.0.0.1', () => {
  console.log(`listening ${server.address().port} ${token}`);
});

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => server.close(() => process.exit(0)));
