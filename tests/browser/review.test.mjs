// The review view in headless Chromium against the real application: the empty week with its
// empty states, then two notes captured through the page show up with the week's summary, mood
// and open to-do; the to-do is marked done with progress and outcome; the written report is
// generated and regenerated (one saved report for the day), a failing one says why; the greeting
// and the proactive suggestion show at the top of the records view; the keyboard reaches the
// controls.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test review.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

test('Engram review view', { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage();
  const stamp = Date.now().toString(36);
  const todo = `stretch the legs ${stamp}`;

  const step = steps(t, page, 'review-failure.png');

  const openView = async () => {
    await page.click('#view-tabs [data-view="review"]');
    await page.locator('#view-review:not([hidden])[data-state="ready"]').waitFor();
  };
  const capture = async (text) => {
    await page.click('#view-tabs [data-view="records"]');
    await page.fill('#capture-text', text);
    await page.click('#capture-submit');
    await page.locator('#capture-status li:first-child[data-state="done"], #capture-status li:first-child[data-state="warn"]')
      .waitFor({ timeout: 60_000 });
  };
  const openRow = page.locator('#review-open li.reminder', { hasText: todo });

  try {
    await step('greets with the fallback line and shows an empty week', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.locator('#greeting-line', { hasText: 'What would you like to remember' }).waitFor();
      await openView();
      assert.equal(await page.textContent('#review-summary'), 'No records in the last 7 days.');
      assert.equal(await page.textContent('#review-mood-label'), 'quiet week');
      for (const id of ['review-open-empty', 'review-done-empty', 'review-items-empty', 'review-reports-empty']) {
        assert.ok(await page.locator(`#${id}`).isVisible(), id);
      }
      assert.ok(await page.locator('#review-message').isHidden());
    });

    await step('lists the week: summary, mood, records and the open to-do', async () => {
      await capture(`Long run this morning, so tired\nTodo: ${todo}`);
      await capture('Quiet evening, tired but calm');
      await openView();
      await openRow.waitFor();
      assert.match(await page.textContent('#review-summary'), /^2 records, \d+ chars, 0 done, 1 open$/);
      assert.equal(await page.textContent('#review-mood-label'), 'tired');
      assert.equal(await page.locator('#review-items li').count(), 2);
      assert.ok(await page.locator('#review-open-empty').isHidden());
      await page.screenshot({ path: path.join(shotDir, 'review.png'), fullPage: true });
    });

    await step('marks the to-do done from the keyboard with progress and outcome', async () => {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/review/todo', async (route) => { await held; await route.continue(); });
      await openRow.locator('button[data-action="done"]').focus();
      await page.keyboard.press('Enter');
      await page.locator('#review-message[data-state="working"]').waitFor();
      assert.ok(await openRow.locator('button[data-action="done"]').isDisabled());
      release();
      await page.locator('#review-message[data-state="ok"]', { hasText: 'Done' }).waitFor();
      await page.unroute('**/api/review/todo');
      await openRow.waitFor({ state: 'detached' });
      await page.locator('#review-open-empty:not([hidden])').waitFor();
      await page.locator('#review-done li', { hasText: todo }).waitFor();
      assert.match(await page.textContent('#review-summary'), /1 done, 0 open$/);
    });

    await step('writes the report, then writes it again into the same saved report', async () => {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/review/report', async (route) => { await held; await route.continue(); });
      await page.click('#review-report-button');
      await page.locator('#review-report-message[data-state="working"]').waitFor();
      assert.ok(await page.locator('#review-report-button').isDisabled());
      release();
      await page.locator('#review-report-message[data-state="ok"]', { hasText: 'saved' }).waitFor();
      await page.unroute('**/api/review/report');
      assert.match(await page.textContent('#review-report-text'), /good week/);
      await page.locator('#review-reports li').first().waitFor();
      assert.equal(await page.textContent('#review-report-button'), 'Write again');
      await page.click('#review-report-button');
      await page.locator('#review-report-message[data-state="ok"]').waitFor();
      await page.locator('#view-review[data-state="ready"]').waitFor();
      assert.equal(await page.locator('#review-reports li').count(), 1);
      await page.screenshot({ path: path.join(shotDir, 'review-report.png'), fullPage: true });
    });

    await step('a failing report says why', async () => {
      await page.route('**/api/review/report', (route) => route.fulfill({
        status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'The disk is full.' }),
      }));
      await page.click('#review-report-button');
      await page.locator('#review-report-message[data-state="error"]', { hasText: 'The disk is full.' }).waitFor();
      assert.ok(await page.locator('#review-report-button').isEnabled());
      await page.unroute('**/api/review/report');
    });

    await step('the records view greets with a record and shows a suggestion', async () => {
      await page.reload();
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.locator('#greeting-line', { hasText: 'you noted' }).waitFor();
      assert.match(await page.textContent('#greeting-line'), /^today — you noted “/);
      await page.locator('#proactive-box:not([hidden])').waitFor();
      assert.equal(await page.textContent('#proactive-text'), 'Time for a stretch?');
      await page.screenshot({ path: path.join(shotDir, 'review-greeting.png') });
      await page.click('#proactive-dismiss');
      assert.ok(await page.locator('#proactive-box').isHidden());
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
