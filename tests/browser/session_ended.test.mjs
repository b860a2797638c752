// A session that the account server no longer accepts, in headless Chromium against the real
// executable and the real account server (tests/shell/elsewhere_browser_test.cc): Engram started
// with a token the server refuses at its check at start-up, and the sign-in view says why the
// session ended. Pictures at 1280, 420 and 360 px.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' node --test session_ended.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

test('The sign-in view says why the session ended', { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage();
  const step = steps(t, page, 'session-ended-failure.png');
  try {
    await step('shows the reason above the sign-in form', async () => {
      await page.goto(pageUrl);
      await page.locator('#account-view:not([hidden])').waitFor();
      const message = page.locator('#signin-message[data-state="error"]');
      await message.waitFor();
      assert.match(await message.textContent(), /^Your session has ended: the account server no longer accepts it/);
      assert.ok(await page.locator('#main-view').isHidden());
      for (const width of [1280, 420, 360]) {
        await page.setViewportSize({ width, height: 900 });
        await page.screenshot({ path: path.join(shotDir, `session-ended-${width}.png`), fullPage: true });
      }
    });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
