// The reminders view in headless Chromium against the real application: an empty list first,
// then two to-dos captured through the page show up with their plan; one is snoozed (and shown
// as snoozed) and one is done, each with its progress and outcome; every view counts the same
// open to-dos; a failing action says why and keeps the reminder; the keyboard reaches the
// actions.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test reminders.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

test('Engram reminders view', { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage();
  const stamp = Date.now().toString(36);
  const first = `water the fern ${stamp}`;
  const second = `call the plumber ${stamp}`;

  const step = steps(t, page, 'reminders-failure.png');

  const row = (text) => page.locator('#reminders-groups li.reminder', { hasText: text });
  const message = page.locator('#reminders-message');
  const openView = async () => {
    await page.click('#view-tabs [data-view="reminders"]');
    await page.locator('#view-reminders:not([hidden])[data-state="ready"]').waitFor();
  };
  const capture = async (text) => {
    await page.click('#view-tabs [data-view="records"]');
    await page.fill('#capture-text', text);
    await page.click('#capture-submit');
    await page.locator('#capture-status li:first-child[data-state="done"], #capture-status li:first-child[data-state="warn"]')
      .waitFor({ timeout: 60_000 });
  };

  try {
    await step('shows an empty list with its empty state', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await openView();
      await page.locator('#reminders-empty:not([hidden])').waitFor();
      assert.match(await page.textContent('#reminders-empty'), /No open to-dos/);
      assert.equal(await page.locator('#reminders-groups li').count(), 0);
      assert.ok(await page.locator('#reminders-off').isHidden());
    });

    await step('lists captured to-dos with their next time and reason once planned', async () => {
      await capture(`Fern on the balcony\nTodo: ${first}`);
      await capture(`Kitchen sink drips\nTodo: ${second}`);
      await openView();
      await row(first).waitFor();
      await row(second).waitFor();
      assert.ok(await page.locator('#reminders-empty').isHidden());
      assert.match(await page.textContent('#reminders-count'), /^2 open to-dos$/);
      // The reminder run plans new to-dos a moment after processing; refreshing shows the plan.
      const deadline = Date.now() + 60_000;
      while ((await page.locator('#reminders-groups li.reminder .reason').count()) < 2) {
        assert.ok(Date.now() < deadline, 'the to-dos were never planned');
        await page.click('#reminders-refresh');
        await page.locator('#view-reminders[data-state="ready"]').waitFor();
      }
      for (const text of [first, second]) {
        assert.match(await row(text).locator('.next').textContent(), /^Next: /);
        assert.notEqual((await row(text).locator('.reason').textContent()).trim(), '');
      }
      await page.screenshot({ path: path.join(shotDir, 'reminders.png'), fullPage: true });
    });

    await step('a failing action says why and keeps the reminder', async () => {
      await page.route('**/api/reminders/done', (route) => route.fulfill({
        status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'The disk is full.' }),
      }));
      await row(first).locator('button[data-action="done"]').click();
      await page.locator('#reminders-message[data-state="error"]', { hasText: 'The disk is full.' }).waitFor();
      assert.ok(await row(first).locator('button[data-action="done"]').isEnabled());
      await page.unroute('**/api/reminders/done');
    });

    await step('snoozes one reminder with progress and outcome', async () => {
      await page.selectOption('#reminders-snooze-minutes', '60');
      // The answer is held back so that the progress can be seen.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/reminders/snooze', async (route) => { await held; await route.continue(); });
      await row(first).locator('button[data-action="snooze"]').click();
      await page.locator('#reminders-message[data-state="working"]').waitFor();
      assert.ok(await row(first).locator('button[data-action="snooze"]').isDisabled());
      release();
      await page.locator('#reminders-message[data-state="ok"]', { hasText: 'for 1 hour' }).waitFor();
      await page.unroute('**/api/reminders/snooze');
      // Still an open to-do: shown under "Snoozed", without a reminder until the snooze ends.
      await page.locator('#reminders-snoozed li.reminder.snoozed', { hasText: first }).waitFor();
      await row(second).waitFor();
      assert.match(await page.textContent('#reminders-count'), /^2 open to-dos · 1 snoozed$/);
      await page.screenshot({ path: path.join(shotDir, 'reminders-snoozed.png'), fullPage: true });
    });

    await step('every view counts the same open to-dos, the snoozed one as snoozed', async () => {
      // A note without a to-do, which no count takes in.
      await capture(`The fern pot is terracotta ${stamp}`);
      await page.locator('#records-count', { hasText: /^3 in all$/ }).waitFor();
      await page.click('#view-tabs [data-view="review"]');
      await page.locator('#view-review:not([hidden])[data-state="ready"]').waitFor();
      assert.equal(await page.locator('#review-open li.reminder').count(), 2);
      await page.locator('#review-open li.reminder.snoozed', { hasText: first }).waitFor();
      assert.equal(await page.textContent('#review-open-count'), '(2)');
      await page.click('#view-tabs [data-view="settings"]');
      await page.locator('#view-settings:not([hidden])[data-state="ready"]').waitFor();
      assert.match(await page.textContent('#set-reminder-facts'), /^2 open to-dos · /);
      await page.click('#view-tabs [data-view="records"]');
      await page.check('#lf-todo');
      await page.locator('#records-count', { hasText: /^2 in all$/ }).waitFor();
      await page.uncheck('#lf-todo');
      await openView();
    });

    await step('marks both done from the keyboard, the snoozed one too, and shows the empty state', async () => {
      await row(second).locator('button[data-action="done"]').focus();
      await page.keyboard.press('Enter');
      await page.locator('#reminders-message[data-state="ok"]', { hasText: 'Done' }).waitFor();
      await row(second).waitFor({ state: 'detached' });
      assert.match(await page.textContent('#reminders-count'), /^1 open to-do · 1 snoozed$/);
      // The keyboard stays in the view.
      assert.ok(await page.evaluate(() => document.getElementById('view-reminders').contains(document.activeElement)));
      await row(first).locator('button[data-action="done"]').focus();
      await page.keyboard.press('Enter');
      await row(first).waitFor({ state: 'detached' });
      await page.locator('#reminders-empty:not([hidden])').waitFor();
      assert.match(await page.textContent('#reminders-count'), /^0 open to-dos$/);
      // Shown again later, the list is read anew: the done ones stay away.
      await page.click('#view-tabs [data-view="records"]');
      await openView();
      assert.equal(await page.locator('#reminders-groups li').count(), 0);
      assert.ok(await message.isHidden());
      await page.screenshot({ path: path.join(shotDir, 'reminders-empty.png'), fullPage: true });
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
