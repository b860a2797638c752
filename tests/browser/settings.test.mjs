// The settings view and the sync pill in headless Chromium against the real application, in two
// phases around a restart of the application on the same data folder:
//   ENGRAM_SETTINGS_PHASE=change  tests the AI connection, syncs now, refuses a bad interval,
//                                 changes settings (a new API key among them) and saves;
//   ENGRAM_SETTINGS_PHASE=check   finds the changes again after the restart, the key only as
//                                 "set", and syncs now from the pill's view.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SETTINGS_PHASE=change \
//     ENGRAM_SECRET_KEY=sk-... node --test settings.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

const phase = process.env.ENGRAM_SETTINGS_PHASE || 'change';
const secretKey = process.env.ENGRAM_SECRET_KEY || 'sk-browser-secret-key';

test(`Engram settings view (${phase})`, { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage({ viewport: { width: 1280, height: 1000 } });

  const step = steps(t, page, `settings-${phase}-failure.png`);

  const openView = async () => {
    await page.click('#view-tabs [data-view="settings"]');
    await page.locator('#view-settings:not([hidden])[data-state="ready"]').waitFor();
  };
  // Nothing the page holds may show a key once it is saved.
  const assertNoSecret = async () => {
    const html = await page.content();
    assert.ok(!html.includes(secretKey), 'the API key reached the page');
    const values = await page.$$eval('input', (inputs) => inputs.map((i) => i.value));
    assert.ok(!values.includes(secretKey), 'the API key stayed in a field');
  };
  // Holds the answers of a route back until released, so that the progress can be seen.
  const hold = async (pattern) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(pattern, async (route) => { await held; await route.continue(); });
    return release;
  };

  try {
    await step('opens the settings view with the stored settings', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.locator('#sync-pill:not([hidden])').waitFor();
      await openView();
      assert.ok(await page.locator('#settings-form').isVisible());
    });

    if (phase === 'change') {
      await step('tests the AI connection with progress and outcome', async () => {
        const release = await hold('**/api/ai/ping');
        await page.click('#ai-test');
        await page.locator('#ai-test-message[data-state="working"]').waitFor();
        assert.ok(await page.locator('#ai-test').isDisabled());
        release();
        await page.locator('#ai-test-message[data-state="ok"]', { hasText: 'Connected in' }).waitFor();
        await page.unroute('**/api/ai/ping');
      });

      await step('syncs now with progress and outcome, and the pill follows', async () => {
        assert.match(await page.textContent('#sync-state'), /Regular sync is off/);
        const release = await hold('**/api/sync/now');
        await page.click('#sync-now');
        await page.locator('#sync-message[data-state="working"]').waitFor();
        release();
        await page.locator('#sync-message[data-state="ok"]', { hasText: 'Synced:' }).waitFor();
        await page.unroute('**/api/sync/now');
        assert.notEqual((await page.textContent('#sync-last')).trim(), 'never');
        await page.locator('#sync-pill', { hasText: /^Synced / }).waitFor();
      });

      await step('refuses an interval that is no whole number, and the server refuses a bad value', async () => {
        await page.fill('#set-sync-interval', '2.5');
        await page.click('#settings-save');
        await page.locator('#settings-message[data-state="error"]', { hasText: 'whole number' }).waitFor();
        // Outside the range: refused with the range, never saved as its nearest end.
        for (const value of ['0', '1441']) {
          await page.fill('#set-sync-interval', value);
          await page.click('#settings-save');
          await page.locator('#settings-message[data-state="error"]', { hasText: 'from 1 to 1440' }).waitFor();
        }
        assert.notEqual(await page.evaluate(async () => {
          const reply = await fetch('/api/settings', { headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') } });
          return (await reply.json()).sync_interval_minutes;
        }), 1);
        // A value the page lets through but the server refuses: its message is shown.
        await page.route('**/api/settings', (route) => (route.request().method() === 'POST'
          ? route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: '"x" must be text or null.' }) })
          : route.continue()));
        await page.fill('#set-sync-interval', '10');
        await page.click('#settings-save');
        await page.locator('#settings-message[data-state="error"]', { hasText: 'must be text or null' }).waitFor();
        await page.unroute('**/api/settings');
      });

      await step('saves changed settings with progress and outcome; the key is only "set"', async () => {
        await page.uncheck('#set-reminder-enabled');
        await page.check('#set-proactive-chat');
        await page.check('#set-sync-enabled');
        await page.fill('#set-sync-interval', '17');
        await page.fill('#set-ai-model', 'model-b');
        await page.fill('#set-ai-key', secretKey);
        // The sidecar's program is shown, never offered for change (the settings file sets it).
        for (const id of ['#set-kadrix-python', '#set-kadrix-sidecar-path']) {
          assert.ok(await page.locator(id).evaluate((input) => input.readOnly), id);
        }
        // Unsaved edits outlast a visit to another view.
        await page.click('#view-tabs [data-view="records"]');
        await openView();
        assert.equal(await page.inputValue('#set-ai-model'), 'model-b');
        assert.equal(await page.inputValue('#set-ai-key'), secretKey);
        const release = await hold('**/api/settings');
        await page.click('#settings-save');
        await page.locator('#settings-message[data-state="working"]').waitFor();
        assert.ok(await page.locator('#settings-save').isDisabled());
        release();
        await page.locator('#settings-message[data-state="ok"]', { hasText: 'Settings saved.' }).waitFor();
        await page.unroute('**/api/settings');
        assert.equal(await page.inputValue('#set-ai-key'), '');
        assert.match(await page.textContent('#set-ai-key-state'), /is set/);
        await assertNoSecret();
        await page.screenshot({ path: path.join(shotDir, 'settings.png'), fullPage: true });
      });
    } else {
      await step('finds the saved settings after the restart', async () => {
        assert.equal(await page.isChecked('#set-reminder-enabled'), false);
        assert.equal(await page.isChecked('#set-proactive-chat'), true);
        assert.equal(await page.isChecked('#set-sync-enabled'), true);
        assert.equal(await page.inputValue('#set-sync-interval'), '17');
        assert.equal(await page.inputValue('#set-ai-model'), 'model-b');
        assert.equal(await page.inputValue('#set-ai-mode'), 'direct');
        assert.match(await page.textContent('#set-ai-key-state'), /is set/);
        assert.ok(await page.locator('#set-ai-key-clear').isVisible());
        await assertNoSecret();
        await page.click('#ai-test');
        await page.locator('#ai-test-message[data-state="ok"]', { hasText: 'Connected in' }).waitFor();
      });

      await step('a saved AI mode shows at once in the top bar', async () => {
        assert.equal(await page.getAttribute('#health', 'data-ai-mode'), 'direct');
        await page.selectOption('#set-ai-mode', 'proxy');
        assert.ok(await page.locator('#set-ai-key').isHidden());
        await page.click('#settings-save');
        await page.locator('#settings-message[data-state="ok"]', { hasText: 'Settings saved.' }).waitFor();
        await page.locator('#health[data-ai-mode="proxy"]').waitFor();
        await page.selectOption('#set-ai-mode', 'direct');
        await page.click('#settings-save');
        await page.locator('#settings-message[data-state="ok"]', { hasText: 'Settings saved.' }).waitFor();
        await page.locator('#health[data-ai-mode="direct"]').waitFor();
      });

      await step('the pill opens the sync settings from the keyboard; sync now updates it', async () => {
        await page.click('#view-tabs [data-view="records"]');
        await page.focus('#sync-pill');
        await page.keyboard.press('Enter');
        await page.locator('#view-settings:not([hidden])[data-state="ready"]').waitFor();
        assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'sync-now');
        await page.keyboard.press('Enter');
        // The first round after start-up may be running just then; the page says so.
        await page.locator('#sync-message[data-state="ok"], #sync-message[data-state="error"]:has-text("already running")')
          .waitFor();
        await page.locator('#sync-pill', { hasText: /^Synced / }).waitFor();
      });
    }

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
