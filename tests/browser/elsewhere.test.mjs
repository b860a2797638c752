// Changes made elsewhere reach an open page, in headless Chromium against the real executable,
// the real account server and a text-message drop folder (tests/shell/elsewhere_browser_test.cc;
// no AI: the rules fill the records). While a draft waits in the capture box, the page shows
// without a reload or a click: a note captured through the API, an edit and a to-do done in
// another tab (the greeting follows), a record that another device synced, and a message the
// collector took from the drop folder. The draft stays as typed. Each delay from the change to
// the page is printed.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_DROP_DIR=/path/to/sms \
//     ENGRAM_SERVER_URL=http://127.0.0.1:PORT ENGRAM_ACCOUNT=walt ENGRAM_PASSWORD='password 1' \
//     node --test elsewhere.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { writeFile, rename } from 'node:fs/promises';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

const dropDir = process.env.ENGRAM_DROP_DIR;
const serverUrl = process.env.ENGRAM_SERVER_URL;
const account = process.env.ENGRAM_ACCOUNT;
const password = process.env.ENGRAM_PASSWORD;
const skip = needsPageUrl || (!dropDir || !serverUrl || !account || !password) &&
  'set ENGRAM_DROP_DIR, ENGRAM_SERVER_URL, ENGRAM_ACCOUNT and ENGRAM_PASSWORD';

// A change shows within a few seconds (the page asks every 2 s); far less than the default wait.
const SHOWS_WITHIN = 10_000;

const token = pageUrl ? new URL(pageUrl).searchParams.get('token') : '';
const origin = pageUrl ? new URL(pageUrl).origin : '';

// Engram's API as another program on this computer would call it: the token in its header.
async function engram(method, route, { json, form } = {}) {
  const headers = { 'X-Engram-Token': token, Origin: origin };
  let body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (form) {
    body = form;
  }
  const reply = await fetch(origin + route, { method, headers, body });
  const text = await reply.text();
  assert.ok(reply.ok, `${method} ${route}: ${reply.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Waits until Engram lists a record holding text; gives it.
async function stored(text, timeout) {
  const end = Date.now() + timeout;
  for (;;) {
    const list = await engram('GET', `/api/records?q=${encodeURIComponent(text)}&limit=5`);
    const item = list.items.find((i) => (i.content || '').includes(text) || (i.title || '').includes(text));
    if (item) return item;
    if (Date.now() > end) throw new Error(`Engram never stored "${text}"`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

test('Changes made elsewhere reach an open page', { skip }, async (t) => {
  const { context, page, problems, close } = await launchPage({ viewport: { width: 1280, height: 900 } });
  const step = steps(t, page, 'elsewhere-failure.png');
  const draft = 'A draft that stays as typed: pick up the bread';
  const line = (text) => page.locator('#record-list li', { hasText: text });
  // Waits until the page shows what `shown` waits for, and prints how long that took.
  const within = async (what, shown) => {
    const start = Date.now();
    await shown();
    console.log(`${what}: on the page ${Date.now() - start} ms after the change was stored`);
  };
  let other = null;
  let noteId = '';

  try {
    await step('opens the records view, empty, with a draft in the capture box', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.locator('#record-empty:not([hidden])', { hasText: 'Nothing here yet' }).waitFor();
      await page.fill('#capture-text', draft);
      // A text message arrives in the drop folder; the collector takes it on its next pass.
      const file = path.join(dropDir, 'msg-1.json');
      await writeFile(`${file}.part`, JSON.stringify({
        From: '+4917055501', Body: 'The piano tuner comes on Thursday at ten. Mia', TimestampUtc: 1767000000,
      }));
      await rename(`${file}.part`, file);
    });

    await step('a note captured through the API shows', async () => {
      const form = new FormData();
      form.append('content', 'Harbour walk notes\nTodo: buy basil for the harbour picnic');
      const reply = await engram('POST', '/api/capture', { form });
      noteId = reply.id;
      await within('capture through the API', () => line('Harbour walk').first().waitFor({ timeout: SHOWS_WITHIN }));
      await page.locator(`#record-list li[data-id="${noteId}"] .chip.todo`).waitFor({ timeout: SHOWS_WITHIN });
      // The greeting names the open to-do.
      await page.locator('#greeting-line', { hasText: /Still on your list: “buy basil/ }).waitFor({ timeout: SHOWS_WITHIN });
      assert.equal(await page.inputValue('#capture-text'), draft);
    });

    await step('an edit in another tab shows in the list and in the open record', async () => {
      await line('Harbour walk').first().click();
      await page.locator(`#detail-body[data-id="${noteId}"]`).waitFor();
      other = await context.newPage();
      await other.goto(pageUrl);
      await other.locator('#health[data-state="ok"]').waitFor();
      await other.locator(`#record-list li[data-id="${noteId}"]`).click();
      await other.locator(`#detail-body[data-id="${noteId}"]`).waitFor();
      await other.click('#edit-btn');
      await other.fill('#edit-form input[name="title"]', 'Harbour walk, edited in the other tab');
      await other.click('#edit-form button[type="submit"]');
      await other.locator('#notice-text', { hasText: 'Changes saved.' }).waitFor();
      await within('edit in another tab', async () => {
        await line('edited in the other tab').waitFor({ timeout: SHOWS_WITHIN });
        await page.locator('#detail-title', { hasText: 'edited in the other tab' }).waitFor({ timeout: SHOWS_WITHIN });
      });
      assert.equal(await page.inputValue('#capture-text'), draft);
    });

    await step('a to-do done in another tab loses its chip, and the greeting follows', async () => {
      await other.click('#view-tabs [data-view="reminders"]');
      const row = other.locator(`#reminders-groups li.reminder[data-id="${noteId}"]`);
      await row.locator('button[data-action="done"]').click();
      await other.locator('#reminders-message[data-state="ok"]').waitFor();
      await within('to-do done in another tab', async () => {
        await page.locator(`#record-list li[data-id="${noteId}"] .chip.todo`).waitFor({ state: 'detached', timeout: SHOWS_WITHIN });
        await page.locator('#greeting-line', { hasText: /Still on your list: “buy basil/ }).waitFor({ state: 'detached', timeout: SHOWS_WITHIN });
      });
      await other.close();
      other = null;
    });

    await step('a record another device synced shows', async () => {
      // The other device: the same account, its own session, one new record pushed.
      const login = await fetch(`${serverUrl}/api/auth/login`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ account, password }),
      });
      assert.equal(login.status, 200, await login.clone().text());
      const { token: deviceToken } = await login.json();
      const now = new Date().toISOString();
      const push = await fetch(`${serverUrl}/api/sync`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${deviceToken}` },
        body: JSON.stringify({ Items: [{
          Id: randomUUID(), Title: 'Boiler service on the laptop', Content: 'The boiler service is booked for 12 March.',
          Status: 'ready', CreatedAt: now, UpdatedAt: now,
        }] }),
      });
      assert.equal(push.status, 200, await push.clone().text());
      // This device syncs, as its timer would: the page is not involved.
      await engram('POST', '/api/sync/now', { json: {} });
      await within('record synced from another device', () => line('Boiler service on the laptop').waitFor({ timeout: SHOWS_WITHIN }));
      assert.equal(await page.inputValue('#capture-text'), draft);
    });

    await step('a message the collector took from the drop folder shows', async () => {
      // The collector passes 5 s after start, then every minute.
      await stored('piano tuner', 120_000);
      await within('message from the drop folder', () => line('piano tuner').first().waitFor({ timeout: SHOWS_WITHIN }));
    });

    await step('the draft is still as typed; pictures at three widths', async () => {
      assert.equal(await page.inputValue('#capture-text'), draft);
      await page.click('#detail-body .detail-head button');
      await page.locator('#detail-body').waitFor({ state: 'hidden' });
      for (const width of [1280, 420, 360]) {
        await page.setViewportSize({ width, height: 900 });
        await page.screenshot({ path: path.join(shotDir, `elsewhere-${width}.png`), fullPage: true });
      }
    });

    assert.deepEqual(problems, []);
  } finally {
    if (other) await other.close().catch(() => {});
    await close();
  }
});
