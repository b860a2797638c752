// A record too large for the account server, in headless Chromium against the real application
// and a real account server whose per-entry limit is 200 KiB: the user captures a long note and
// a short one, syncs, and the sync settings and the open record both say that the long note is
// "Too large to sync", while the short one syncs.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' node --test held_back.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchPage, needsPageUrl, pageUrl, steps } from './harness.mjs';

const MESSAGE = 'Too large to sync (0.3 MiB; the account server takes up to 0.2 MiB)';

test('Engram names a record too large to sync', { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage({ viewport: { width: 1280, height: 1000 } });
  const step = steps(t, page, 'held-back-failure.png');
  try {
    await step('captures a long note and a short one', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.fill('#capture-text', `Long walnut diary ${'walnut '.repeat(300 * 1024 / 7)}`);
      await page.click('#capture-submit');
      await page.locator('#capture-status li:first-child[data-state="done"]').waitFor();
      await page.fill('#capture-text', 'A short note about the harbour concert');
      await page.click('#capture-submit');
      await page.locator('#capture-status li:first-child[data-state="done"]').waitFor();
    });

    await step('the sync settings name the long note and why', async () => {
      await page.click('#view-tabs [data-view="settings"]');
      await page.locator('#view-settings:not([hidden])[data-state="ready"]').waitFor();
      await page.click('#sync-now');
      // A run that the captures asked for may be running just then; the page says so.
      await page.locator('#sync-message[data-state="ok"], #sync-message[data-state="error"]:has-text("already running")')
        .waitFor();
      const line = page.locator('#sync-held-list li', { hasText: MESSAGE });
      await line.waitFor({ timeout: 40_000 });
      assert.match(await line.textContent(), /walnut/i);
      assert.equal(await page.locator('#sync-held-list li').count(), 1);
      assert.equal(await page.locator('#sync-error').isVisible(), false);
    });

    await step('the open record says it too, and the short one does not', async () => {
      await page.click('#view-tabs [data-view="records"]');
      await page.locator('#record-list li', { hasText: /walnut/i }).first().click();
      await page.locator('#detail-sync-note:not([hidden])', { hasText: MESSAGE }).waitFor();
      // The long note's view may name the short one too (as a related note): wait for the view
      // to change records, not for the word.
      const longId = await page.locator('#detail-body').getAttribute('data-id');
      await page.locator('#record-list li', { hasText: /harbour/i }).first().click();
      await page.locator(`#detail-body:not([data-id="${longId}"])`, { hasText: /harbour/i }).waitFor();
      assert.equal(await page.locator('#detail-sync-note').isVisible(), false);
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
