// The meeting view in headless Chromium against the real application (headless microphone:
// silence): an idle view, a recording started from the keyboard and followed while it runs,
// transcript text shown as text, the notice of a recovered meeting, a stop that reports why
// nothing was saved, and a failing start that says why.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test meeting.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

const TIMEOUT = 30_000;

test('Engram meeting view', { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage({ timeout: TIMEOUT });

  const step = steps(t, page, 'meeting-failure.png');
  const status = page.locator('#meeting-status');

  try {
    await step('shows an idle view with its empty states', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.click('#view-tabs [data-view="meeting"]');
      await page.locator('#view-meeting:not([hidden])').waitFor();
      await status.filter({ hasText: 'Ready to record.' }).waitFor();
      assert.ok(await page.locator('#meeting-start').isEnabled());
      assert.ok(await page.locator('#meeting-stop').isDisabled());
      assert.ok(await page.locator('#meeting-transcript-empty').isVisible());
      assert.ok(await page.locator('#meeting-summary-empty').isVisible());
      assert.equal(await page.textContent('#meeting-elapsed'), '00:00:00');
    });

    await step('a failing start says why', async () => {
      await page.route('**/api/meeting/start', (route) => route.fulfill({
        status: 503, contentType: 'application/json', body: JSON.stringify({ error: 'Meeting recording is not available.' }),
      }));
      await page.click('#meeting-start');
      await page.locator('#meeting-error:not([hidden])', { hasText: 'Meeting recording is not available.' }).waitFor();
      assert.ok(await page.locator('#meeting-start').isEnabled());
      await page.unroute('**/api/meeting/start');
    });

    await step('starts from the keyboard and follows the recording', async () => {
      await page.locator('#meeting-start').focus();
      await page.keyboard.press('Enter');
      await status.filter({ hasText: 'Recording' }).waitFor();
      await page.locator('#meeting-stop:not([disabled])').waitFor();
      assert.ok(await page.locator('#meeting-start').isDisabled());
      assert.ok(await page.locator('#meeting-error').isHidden());
      // The page keeps asking while the recording runs: the time moves on.
      await page.waitForFunction(() => document.getElementById('meeting-elapsed').textContent !== '00:00:00');
      await page.screenshot({ path: path.join(shotDir, 'meeting-recording.png'), fullPage: true });
    });

    await step('shows recognised text as text', async () => {
      const markup = '<img src=x onerror="window.hacked=1"> said hello';
      await page.route('**/api/meeting/state', async (route) => {
        const response = await route.fetch();
        const message = await response.json();
        message.state.transcript = markup;
        message.state.summary = '<b>bold</b>';
        await route.fulfill({ response, json: message });
      });
      await page.locator('#meeting-transcript', { hasText: 'said hello' }).waitFor();
      assert.equal(await page.textContent('#meeting-transcript'), markup);
      assert.equal(await page.textContent('#meeting-summary'), '<b>bold</b>');
      assert.equal(await page.locator('#view-meeting img, #view-meeting b').count(), 0);
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      // A state request still in its handler is answered by it, not also by the page's route.
      await page.unrouteAll({ behavior: 'wait' });
    });

    await step('says that a meeting cut short was recovered', async () => {
      await page.route('**/api/meeting/state', async (route) => {
        const response = await route.fetch();
        const message = await response.json();
        message.state.recovered = 'Launch <i>plan</i>';
        await route.fulfill({ response, json: message });
      });
      await page.locator('#meeting-recovered:not([hidden])', { hasText: 'saved as the note "Launch <i>plan</i>"' }).waitFor();
      assert.equal(await page.getAttribute('#view-tabs [data-view="meeting"]', 'data-notice'), 'recovered');
      // A state request still in its handler is answered by it, not also by the page's route.
      await page.unrouteAll({ behavior: 'wait' });
      await page.locator('#meeting-recovered[hidden]').waitFor({ state: 'attached' });
      assert.equal(await page.getAttribute('#view-tabs [data-view="meeting"]', 'data-notice'), null);
    });

    await step('stops and says why nothing was saved', async () => {
      await page.click('#meeting-stop');
      await status.filter({ hasText: 'no transcript to save' }).waitFor();
      await page.locator('#meeting-start:not([disabled])').waitFor();
      assert.ok(await page.locator('#meeting-stop').isDisabled());
      assert.ok(await page.locator('#meeting-saved').isHidden());
      await page.screenshot({ path: path.join(shotDir, 'meeting-stopped.png'), fullPage: true });
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
