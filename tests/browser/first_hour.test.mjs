// The first hour with Engram, as a new user meets it: an account server without AI or
// speech-to-text, the page in headless Chromium. Registers with the code the server printed,
// captures three notes (rules, found by their words, no failure shown), meets the meeting view's
// notice, checks that no view scrolls sideways at 360, 420 and 1280 px (screenshots of every
// view at each width) and that the open record names its state in the list's words, then saves
// the API key of an AI service and sees the three notes embedded within a minute, without a
// restart.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_CODE_LOG=codes.log \
//     ENGRAM_AI_URL=http://127.0.0.1:PORT/v1 node --test first_hour.test.mjs
// ENGRAM_CODE_LOG receives the codes as lines "code for EMAIL: NNNNNN"; ENGRAM_TEST_EMAIL picks
// the e-mail; ENGRAM_AI_URL is the AI service whose key the user saves.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  codeLog, launchPage, needsPageUrl, nextCode, pageUrl, shotDir, steps, TIMEOUT,
} from './harness.mjs';

const aiUrl = process.env.ENGRAM_AI_URL;
const suffix = Date.now().toString(36);
const email = (process.env.ENGRAM_TEST_EMAIL || `sam.${suffix}@example.org`).toLowerCase();
const username = `sam_${suffix}`;
const password = 'walnut tree 7';
const notes = [
  'Call the plumber about the dripping kitchen tap on Monday morning before work',
  'Book two tickets for the harbour concert',
  'Remember to buy compost for the tomato beds and basil seeds',
];

// The views behind the tabs, and what each shows once it has loaded.
const VIEWS = [
  ['records', '#record-list li'],
  ['chat', '#chat-empty:not([hidden]), #chat-log li'],
  ['reminders', '#view-reminders[data-state="ready"]'],
  ['review', '#view-review[data-state="ready"]'],
  ['meeting', '#meeting-status:not([hidden])'],
  ['settings', '#view-settings[data-state="ready"]'],
];
const WIDTHS = [1280, 420, 360];
const SHOT_WIDTHS = new Set([1280, 420, 360]);

test('The first hour with Engram', {
  skip: needsPageUrl || (!codeLog && 'set ENGRAM_CODE_LOG') || (!aiUrl && 'set ENGRAM_AI_URL'),
}, async (t) => {
  const { page, problems, close } = await launchPage();
  const step = steps(t, page, 'first-hour-failure.png');

  // How wide the page is at this window width: wider means it scrolls sideways.
  const pageWidth = () => page.evaluate(() => Math.max(document.documentElement.scrollWidth, document.body.scrollWidth));
  const fits = async (name, width) => {
    const wide = await pageWidth();
    assert.ok(wide <= width, `${name} is ${wide}px wide in a ${width}px window`);
    if (SHOT_WIDTHS.has(width)) {
      await page.screenshot({ path: path.join(shotDir, `first-hour-${name}-${width}.png`), fullPage: true });
    }
  };
  // The records as the API has them, with the page's own token.
  const records = () => page.evaluate(async () => {
    const response = await fetch('/api/records?limit=50', {
      headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') || '' }, cache: 'no-store',
    });
    return (await response.json()).items;
  });
  const chips = () => page.$$eval('#record-list .chip', (list) => list.map((c) => c.textContent));

  try {
    await step('opens on the sign-in view, which fits every width', async () => {
      await page.goto(pageUrl);
      await page.locator('#account-view:not([hidden])').waitFor();
      await page.locator('#health[data-state="ok"]').waitFor();
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        await fits('signin', width);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
    });

    await step('registers with the code the server printed, and is told so', async () => {
      await page.click('#tab-register');
      await page.fill('#reg-email', email);
      await page.click('#reg-send-code');
      const sent = page.locator('#register-message[data-state="ok"]');
      await sent.waitFor();
      // The server has no e-mail key: it says where the code is instead of "sent".
      assert.match(await sent.textContent(), /in its output/);
      await page.fill('#reg-code', await nextCode(email));
      await page.fill('#reg-username', username);
      await page.fill('#reg-password', password);
      await page.fill('#reg-password2', password);
      await page.click('#reg-submit');
      await page.locator('#main-view:not([hidden])').waitFor();
    });

    await step('says that the rules work, since the account server offers no AI', async () => {
      // Asked of the server at start-up; the page reads it again every 30 s should it be late.
      const pill = page.locator('#health[data-ai-mode="rules"][data-ai-off-reason="server_without_ai"]');
      await pill.waitFor({ timeout: 60_000 });
      assert.equal((await pill.textContent()).trim(), 'Rules only: the account server offers no AI');
    });

    await step('captures three notes: found by their words, no failure shown', async () => {
      for (const note of notes) {
        await page.fill('#capture-text', note);
        await page.click('#capture-submit');
        const line = page.locator('#capture-status li:first-child[data-state="done"]', { hasText: 'found by its words' });
        await line.waitFor({ timeout: 60_000 });
      }
      // One message per action: the finished captures' lines gave way to the newest.
      assert.ok(await page.locator('#capture-status li').count() <= 1);
      await page.locator('#record-list li').nth(2).waitFor();
      assert.equal(await page.locator('#record-list .chip.failed').count(), 0);
      assert.equal((await chips()).filter((c) => c === 'full-text only').length, 3);
      for (const item of await records()) {
        assert.equal(item.index_status, 'pending', item.title);
        assert.equal(item.index_error, null, item.title);
      }
      // A title made by the rules ends at a word and says it was cut.
      assert.ok((await records()).some((item) => item.title === 'Remember to buy compost for the tomato…'));
    });

    await step('asks nothing when the question is empty, and says so in place', async () => {
      await page.fill('#search-input', '   ');
      await page.click('#search-submit');
      await page.locator('#search-answer', { hasText: 'Please enter a question.' }).waitFor();
      assert.ok(await page.locator('#notice').isHidden());
    });

    await step('says before and at a start that nothing could be transcribed', async () => {
      await page.click('#view-tabs [data-view="meeting"]');
      await page.locator('#meeting-no-speech:not([hidden])').waitFor();
      await page.click('#meeting-start');
      await page.locator('#meeting-error:not([hidden])', { hasText: 'offers no speech-to-text' }).waitFor();
      assert.ok(await page.locator('#meeting-start').isEnabled());
    });

    await step('fits every view at 1280, 420 and 360 px', async () => {
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        for (const [view, loaded] of VIEWS) {
          await page.click(`#view-tabs [data-view="${view}"]`);
          await page.locator(loaded).first().waitFor();
          await fits(view, width);
        }
        // The open record covers the window when it is narrow.
        await page.click('#view-tabs [data-view="records"]');
        await page.locator('#record-list li').first().click();
        await page.locator('#detail-body:not([hidden])').waitFor();
        // One state in the same words: the list's chip and the open record's facts.
        const facts = await page.$$eval('#detail-body .facts dt', (dts) =>
          Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
        assert.equal(facts.Search, 'full-text only');
        assert.equal(await page.locator('#detail-body .meta .chip', { hasText: 'full-text only' }).count(), 1);
        await fits('record', width);
        await page.click('#detail-body .detail-head button');
      }
      await page.setViewportSize({ width: 1280, height: 900 });
    });

    await step('saves the API key of an AI service: the notes are embedded within a minute', async () => {
      await page.click('#view-tabs [data-view="settings"]');
      await page.locator('#view-settings[data-state="ready"]').waitFor();
      await page.locator('#ai-off-note:not([hidden])', { hasText: 'ENGRAM_SERVER_AI_BASE_URL' }).waitFor();
      await page.selectOption('#set-ai-mode', 'direct');
      await page.fill('#set-ai-base-url', aiUrl);
      await page.fill('#set-ai-key', 'sk-first-hour-key');
      await page.click('#settings-save');
      await page.locator('#settings-message[data-state="ok"]').waitFor();
      await page.locator('#health[data-ai-mode="direct"]').waitFor();
      assert.ok(await page.locator('#ai-off-note').isHidden());

      await page.click('#view-tabs [data-view="records"]');
      await page.waitForFunction(async () => {
        const response = await fetch('/api/records?limit=50', {
          headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') || '' }, cache: 'no-store',
        });
        const { items } = await response.json();
        return items.length === 3 && items.every((item) => item.index_status === 'indexed');
      }, null, { timeout: 60_000, polling: 1000 });
      // The list follows without a reload: no record shows as found by its words only.
      await page.waitForFunction(() => [...document.querySelectorAll('#record-list .chip')]
        .every((c) => !/full-text only|indexing/.test(c.textContent)), null, { timeout: TIMEOUT });
      await page.screenshot({ path: path.join(shotDir, 'first-hour-records-indexed-1280.png'), fullPage: true });
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
