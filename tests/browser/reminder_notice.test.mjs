// Due reminders reach a user of the page in a browser: Engram runs headless, so no desktop
// notification can show them. The data folder holds two to-dos that are due; a capture of a new
// to-do makes the app run its reminders soon. The page then shows a notice with Done and Snooze
// for each, counts them in the tab's title and, the user having allowed it, shows a browser
// notification; answering a reminder takes it away.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test reminder_notice.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

const BANK = 'Call the bank about the card';
const BILL = 'Pay the electricity bill';

test('Engram due reminders in the open page', { skip: needsPageUrl }, async (t) => {
  const { context, page, problems, close } = await launchPage();
  const step = steps(t, page, 'reminder-notice-failure.png');
  const notice = page.locator('#reminder-notice');
  const item = (text) => notice.locator('li', { hasText: text });

  try {
    await step('shows each due reminder with Done and Snooze and counts them in the title', async () => {
      await context.grantPermissions(['notifications'], { origin: new URL(pageUrl).origin });
      // Records the browser notifications the page shows.
      await page.addInitScript(() => {
        const Base = window.Notification;
        window.shownNotifications = [];
        window.Notification = class extends Base {
          constructor(title, options) {
            super(title, options);
            window.shownNotifications.push(options && options.body);
          }
        };
      });
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.fill('#capture-text', 'remember to water the fern');
      await page.click('#capture-submit');
      await page.locator('#reminder-notice:not([hidden])').waitFor({ timeout: 60_000 });
      await item(BANK).waitFor({ timeout: 60_000 });
      await item(BILL).waitFor();
      for (const text of [BANK, BILL]) {
        assert.ok(await item(text).locator('button[data-action="done"]').isVisible());
        assert.ok(await item(text).locator('button[data-action="snooze"]').isVisible());
      }
      assert.equal(await page.title(), '(2) Engram');
      const shown = await page.evaluate(() => window.shownNotifications);
      assert.deepEqual([...shown].sort(), [BANK, BILL].sort());
      await page.screenshot({ path: path.join(shotDir, 'reminder-notice.png'), fullPage: true });
    });

    await step('snoozing one and marking the other done takes them away', async () => {
      await item(BILL).locator('button[data-action="snooze"]').click();
      await item(BILL).waitFor({ state: 'detached' });
      assert.equal(await page.title(), '(1) Engram');
      await item(BANK).locator('button[data-action="done"]').click();
      await page.locator('#reminder-notice[hidden]').waitFor({ state: 'attached' });
      assert.equal(await page.title(), 'Engram');
      // Done closed the to-do: the reminders view no longer lists it; the snoozed one waits.
      await page.click('#view-tabs [data-view="reminders"]');
      await page.locator('#view-reminders:not([hidden])[data-state="ready"]').waitFor();
      assert.equal(await page.locator('#reminders-groups li.reminder', { hasText: BANK }).count(), 0);
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
