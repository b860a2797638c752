// The page does what it says, in headless Chromium against the real executable without AI
// (tests/shell/elsewhere_browser_test.cc): every message the chat view suggests does what it
// suggests, and a plain question claims nothing; Cancel on a changed edit asks, with a question
// that keeps its width at 1280 px; the greeting drops a to-do once it is done; a search answer
// lists its sources in the order the matches rank them; a notice shows where the user is, also
// after an export from the foot of Settings; a sync interval outside its range is refused with
// the range. Pictures of each at 1280, 420 and 360 px.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' node --test keeps_its_word.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

const WIDTHS = [1280, 420, 360];

test('The page keeps its word', { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage({ acceptDownloads: true });
  const step = steps(t, page, 'keeps-its-word-failure.png');
  const line = (text) => page.locator('#record-list li', { hasText: text });
  const showView = async (name) => {
    await page.click(`#view-tabs [data-view="${name}"]`);
    await page.locator(`#view-tabs [data-view="${name}"][aria-selected="true"]`).waitFor();
  };
  // Pictures of what is on show at every width (the viewport's height stays), with `shown`
  // scrolled into sight first.
  const pictures = async (name, { fullPage = false, shown = null } = {}) => {
    const { height } = page.viewportSize();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height });
      if (shown) await page.locator(shown).scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(shotDir, `${name}-${width}.png`), fullPage });
    }
    await page.setViewportSize({ width: 1280, height });
  };
  // Saves a note through the capture box and waits until the rules have read it.
  const capture = async (text) => {
    await page.fill('#capture-text', text);
    await page.click('#capture-submit');
    await page.locator('#capture-status li:first-child[data-state="done"]').waitFor({ timeout: 60_000 });
    await line(text.split('\n')[0].slice(0, 24)).first().waitFor();
  };
  const openRecord = async (text) => {
    const item = line(text).first();
    const id = await item.getAttribute('data-id');
    await item.click();
    await page.locator(`#detail-body[data-id="${id}"]`).waitFor();
    return id;
  };
  const bubbles = () => page.locator('#chat-log > li');
  const say = async (text) => {
    const before = await bubbles().count();
    await page.fill('#chat-input', text);
    await page.press('#chat-input', 'Enter');
    await page.locator(`#chat-log > li:nth-child(${before + 2}):not([data-state="pending"])`).waitFor();
    return bubbles().nth(before + 1);
  };

  try {
    await step('opens the records view', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.locator('#main-view:not([hidden])').waitFor();
    });

    await step('every message the chat view suggests does what it says', async () => {
      await showView('chat');
      await page.locator('#chat-empty:not([hidden])').waitFor();
      const hint = await page.textContent('#chat-empty .hint');
      const suggested = [...hint.matchAll(/“([^”]+)”/g)].map((m) => m[1]);
      const remember = suggested.find((s) => s.startsWith('remember'));
      const question = suggested.find((s) => s.endsWith('?'));
      assert.ok(remember && question, hint);
      assert.match(await page.textContent('#view-chat .chat-head .hint'), /“remember …”/);

      const saved = await say(remember);
      assert.match(await saved.locator('.chat-saved').textContent(), /^Saved as a note: “The plumber comes on Monday”/);
      for (const text of [question, 'What do I need to do tomorrow?']) {
        const answer = await say(text);
        // Answered, and nothing claimed about notes.
        assert.equal(await answer.locator('.chat-saved').count(), 0, text);
        assert.ok((await answer.locator('.chat-text').textContent()).length > 0);
      }
      await pictures('chat-remember', { shown: '#chat-form' });
      await showView('records');
      await line('plumber comes on Monday').first().waitFor();
    });

    await step('Cancel on a changed edit asks, as Esc and × do', async () => {
      await showView('records');
      await capture('Garden party next week with the neighbours');
      await openRecord('Garden party');
      const title = await page.textContent('#detail-title');
      // Without changes Cancel just ends the edit.
      await page.click('#edit-btn');
      await page.click('#edit-form button:has-text("Cancel")');
      await page.locator('#edit-form').waitFor({ state: 'detached' });

      await page.click('#edit-btn');
      await page.fill('#edit-form input[name="title"]', 'Garden party, moved to Sunday');
      await page.click('#edit-form button:has-text("Cancel")');
      await page.locator('#edit-leave:not([hidden])').waitFor();
      assert.equal(await page.textContent('#edit-leave-text'), 'This record has changes that are not saved.');
      // The question keeps its width beside the detail's buttons (not one word per line).
      const box = await page.locator('#edit-leave-text').boundingBox();
      assert.ok(box.width >= 200, `the question is ${box.width} px wide`);
      await pictures('edit-cancel-asks', { shown: '#edit-leave' });
      await page.click('#edit-leave-keep');
      assert.equal(await page.inputValue('#edit-form input[name="title"]'), 'Garden party, moved to Sunday');
      await page.click('#edit-form button:has-text("Cancel")');
      await page.click('#edit-leave-discard');
      await page.locator('#edit-form').waitFor({ state: 'detached' });
      assert.equal(await page.textContent('#detail-title'), title);
    });

    await step('the greeting drops a to-do once it is done', async () => {
      await showView('records');
      await capture('Todo: buy basil on the way home');
      await page.reload();
      await page.locator('#greeting-line', { hasText: 'Still on your list' }).waitFor();
      assert.match(await page.textContent('#greeting-line'), /buy basil/);
      await showView('reminders');
      const row = page.locator('#reminders-groups li.reminder', { hasText: 'buy basil' });
      await row.locator('button[data-action="done"]').click();
      await page.locator('#reminders-message[data-state="ok"]').waitFor();
      await showView('records');
      await page.locator('#greeting-line', { hasText: /Still on your list: “buy basil/ }).waitFor({ state: 'detached' });
      await pictures('greeting-after-done');
    });

    await step('an answer lists its sources in the order the matches rank them', async () => {
      await showView('records');
      // The older note says "garden" once, the newer one again and again.
      await capture('Garden hose: the garden hose leaks at the garden tap, so the garden stays dry');
      await page.fill('#search-input', 'garden');
      await page.click('#search-submit');
      await page.locator('#search-result[data-state="done"]').waitFor();
      const ranked = await page.locator('#search-references > li').evaluateAll((lis) => lis.map((li) => li.dataset.id));
      const sources = await page.locator('#search-sources > li').evaluateAll((lis) => lis.map((li) => li.dataset.id));
      assert.ok(ranked.length >= 2, `${ranked.length} matches`);
      assert.deepEqual(sources, ranked.filter((id) => sources.includes(id)));
      assert.match(await page.textContent('#search-sources > li:first-child'), /hose/);
      await pictures('search-sources', { fullPage: true });
    });

    await step('a notice shows where the user is: an export from the foot of Settings', async () => {
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 700 });
        await showView('settings');
        await page.locator('#view-settings[data-state="ready"]').waitFor();
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        assert.ok(await page.evaluate(() => window.scrollY > 0), 'the settings do not scroll');
        const download = page.waitForEvent('download');
        await page.click('#export-btn');
        await download;
        const notice = page.locator('#notice');
        await page.locator('#notice-text', { hasText: /^Exported \d+ records?\./ }).waitFor();
        const box = await notice.boundingBox();
        assert.ok(box && box.y >= 0 && box.y + box.height <= 700 && box.x >= 0 && box.x + box.width <= width,
          `the notice is at ${JSON.stringify(box)} in a ${width}x700 window`);
        await page.screenshot({ path: path.join(shotDir, `notice-export-${width}.png`) });
        await page.click('#notice-close');
      }
      await page.setViewportSize({ width: 1280, height: 900 });
    });

    await step('a sync interval outside its range is refused with the range', async () => {
      const before = await page.inputValue('#set-sync-interval');
      for (const value of ['0', '1441']) {
        await page.fill('#set-sync-interval', value);
        await page.click('#settings-save');
        await page.locator('#settings-message[data-state="error"]', { hasText: 'from 1 to 1440' }).waitFor();
      }
      await pictures('settings-interval-refused', { shown: '#settings-message' });
      await page.click('#settings-reload');
      await page.locator('#view-settings[data-state="ready"]').waitFor();
      assert.equal(await page.inputValue('#set-sync-interval'), before);
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
