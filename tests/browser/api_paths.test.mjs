// The page's one route module (web/api.js) with record ids that came through sync: whatever an id
// holds, each request goes to the path it names, the id being one segment of it. Node's URL
// parser resolves a request path as Chromium's does (dot segments included), so the paths
// checked here are the ones a browser would request.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

const ORIGIN = 'http://127.0.0.1:5174';
const requested = [];
globalThis.window = { location: { href: `${ORIGIN}/?token=t` } };
globalThis.sessionStorage = { getItem: () => null, setItem: () => {} };
globalThis.history = { replaceState: () => {} };
globalThis.document = { dispatchEvent: () => {} };
globalThis.fetch = async (target) => {
  const url = new URL(target, ORIGIN);
  requested.push(url.pathname + url.search);
  return new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } });
};
const source = await readFile(path.join(here, '../../web/api.js'), 'utf8');
const api = await import('data:text/javascript,' + encodeURIComponent(source));

const PLANTED = 'zz/../../../../api/ai/ping?';
const ONE_SEGMENT = 'zz%2F..%2F..%2F..%2F..%2Fapi%2Fai%2Fping%3F';

test('a synced id is one path segment in every request the page makes with it', async () => {
  const calls = [
    [() => api.getRecord(PLANTED), `/api/records/${ONE_SEGMENT}`],
    [() => api.getRecordContext(PLANTED), `/api/records/${ONE_SEGMENT}/context`],
    [() => api.updateRecord(PLANTED, { title: 't' }), `/api/records/${ONE_SEGMENT}`],
    [() => api.deleteRecord(PLANTED), `/api/records/${ONE_SEGMENT}`],
    [() => api.linkRecord(PLANTED, {}), `/api/records/${ONE_SEGMENT}/relations`],
    [() => api.unlinkRecord('../../ai/ping#'), '/api/relations/..%2F..%2Fai%2Fping%23'],
    // The file address as the app gives it, with the id as it stands.
    [() => api.getRecordFile(`/api/records/${PLANTED}/file`), `/api/records/${ONE_SEGMENT}/file`],
  ];
  for (const [call, expected] of calls) {
    requested.length = 0;
    await call();
    assert.deepEqual(requested, [expected]);
  }
});

test('an id that would be a dot segment, or a file address of another shape, is refused', async () => {
  requested.length = 0;
  for (const call of [
    () => api.getRecord('..'),
    () => api.deleteRecord('.'),
    () => api.getRecordContext(''),
    () => api.getRecordFile('/api/ai/ping?/file'),
    () => api.getRecordFile('/api/records/x/file/../../../ai/ping'),
  ]) {
    await assert.rejects(async () => call(), (err) => err instanceof api.ApiError && err.status === 400);
  }
  assert.deepEqual(requested, [], 'nothing was requested');
});
