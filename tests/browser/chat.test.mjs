// The chat view in headless Chromium against the real executable (tests/shell/chat_browser_test.cc
// sets up a fake AI that echoes the last message and how many came before it): two turns
// with progress, a question asked again that stays where it was asked, the history after a
// reload, clearing it with a confirmation, a "remember …" message that becomes a record (and
// shows in the list at once), a verdict on a search answer, and an answer that still names its
// notes when it is read again from the history.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test chat.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { escapeRegExp, launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

test('Engram chat', { skip: needsPageUrl }, async (t) => {
  const { page, problems, close } = await launchPage();

  const step = steps(t, page, 'chat-failure.png');
  const bubbles = () => page.locator('#chat-log > li');
  const openChat = async () => {
    await page.locator('#view-tabs [data-view="chat"]').click();
    await page.locator('#view-chat:not([hidden])').waitFor();
  };
  // Types a message and sends it with Enter. The request is held until the page has shown its
  // progress, so that the check never races the answer.
  const say = async (text) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/chat', async (route) => { await held; await route.continue(); });
    await page.fill('#chat-input', text);
    await page.press('#chat-input', 'Enter');
    await page.locator('#chat-status[data-state="working"]').waitFor();
    assert.ok(await page.isDisabled('#chat-send'));
    assert.equal(await page.textContent('#chat-log > li[data-state="pending"] .chat-text'), 'Thinking…');
    release();
    await page.locator('#chat-log > li[data-state="pending"]').waitFor({ state: 'detached' });
    await page.locator('#chat-status').waitFor({ state: 'hidden' });
    await page.unroute('**/api/chat');
  };

  try {
    await step('opens the chat view with an empty history', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await openChat();
      await page.locator('#chat-empty:not([hidden])').waitFor();
      assert.equal(await bubbles().count(), 0);
      assert.ok(await page.isDisabled('#chat-clear'));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'chat-input');
    });

    await step('two turns: each answer follows its question, the second knows the first', async () => {
      await say('Where did I park the bike?');
      assert.equal(await bubbles().count(), 2);
      assert.equal(await bubbles().nth(0).getAttribute('data-role'), 'user');
      assert.equal(await bubbles().nth(0).locator('.chat-text').textContent(), 'Where did I park the bike?');
      assert.equal(await bubbles().nth(1).locator('.chat-text').textContent(),
        'You said: Where did I park the bike? (0 earlier messages)');
      await page.locator('#chat-empty').waitFor({ state: 'hidden' });

      // Shift+Enter writes a new line instead of sending.
      await page.fill('#chat-input', 'And the car?');
      await page.press('#chat-input', 'Shift+Enter');
      assert.equal(await bubbles().count(), 2);
      await page.fill('#chat-input', 'And the car?');
      await page.click('#chat-send');
      await page.locator('#chat-log > li:nth-child(4):not([data-state="pending"])').waitFor();
      assert.equal(await bubbles().count(), 4);
      assert.equal(await bubbles().nth(3).locator('.chat-text').textContent(),
        'You said: And the car? (2 earlier messages)');
      assert.equal(await page.inputValue('#chat-input'), '');
      await page.screenshot({ path: path.join(shotDir, 'chat-two-turns.png') });
    });

    await step('a question asked again stays where it was asked when the view comes back', async () => {
      await say('Where did I park the bike?');
      assert.equal(await bubbles().count(), 6);
      await page.locator('#view-tabs [data-view="records"]').click();
      await openChat();
      // The view read the history again, and added nothing to what was on show.
      await page.locator('#view-chat[data-state="ready"]').waitFor();
      const texts = await page.locator('#chat-log .chat-text').allTextContents();
      assert.deepEqual(texts.slice(4), [
        'Where did I park the bike?',
        'You said: Where did I park the bike? (4 earlier messages)',
      ]);
      assert.equal(texts.length, 6);
    });

    await step('the history comes back after a reload, oldest first', async () => {
      await page.reload();
      await page.locator('#health[data-state="ok"]').waitFor();
      await openChat();
      await page.locator('#chat-log > li:nth-child(5)').waitFor();
      // A question asked twice is stored once, at its first place.
      const texts = await page.locator('#chat-log .chat-text').allTextContents();
      assert.deepEqual(texts, [
        'Where did I park the bike?',
        'You said: Where did I park the bike? (0 earlier messages)',
        'And the car?',
        'You said: And the car? (2 earlier messages)',
        'You said: Where did I park the bike? (4 earlier messages)',
      ]);
      assert.ok((await bubbles().nth(0).locator('.chat-time').textContent()).length > 0);
    });

    await step('clearing asks first, Cancel keeps the history, Delete removes it', async () => {
      await page.click('#chat-clear');
      await page.locator('#chat-clear-confirm:not([hidden])').waitFor();
      assert.match(await page.textContent('#chat-clear-question'), /on this device\? Your other devices keep theirs/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'chat-clear-cancel');
      await page.keyboard.press('Escape');
      await page.locator('#chat-clear-confirm').waitFor({ state: 'hidden' });
      assert.equal(await bubbles().count(), 5);

      await page.click('#chat-clear');
      await page.click('#chat-clear-go');
      await page.locator('#chat-status[data-state="done"]').waitFor();
      assert.equal(await page.textContent('#chat-status'), 'Deleted 5 messages.');
      await page.locator('#chat-empty:not([hidden])').waitFor();
      assert.equal(await bubbles().count(), 0);

      // Still empty when the view is shown again.
      await page.locator('#view-tabs [data-view="records"]').click();
      await openChat();
      await page.locator('#chat-status').waitFor({ state: 'hidden' });
      assert.equal(await bubbles().count(), 0);
      await page.screenshot({ path: path.join(shotDir, 'chat-cleared.png') });
    });

    await step('"remember …" saves a note and the answer shows without its marker', async () => {
      await say('Remember that the boiler service is on 12 March');
      const answer = await bubbles().nth(1).locator('.chat-text').textContent();
      assert.equal(answer, 'I saved that for you.');
      // The conversation says which note was saved.
      assert.match(await bubbles().nth(1).locator('.chat-saved').textContent(), /^Saved as a note: “.*boiler/);
      // The list follows at once, without a reload.
      await page.locator('#view-tabs [data-view="records"]').click();
      await page.locator('#main-view:not([hidden])').waitFor();
      await page.locator('#record-list li', { hasText: 'boiler' }).first().waitFor();
    });

    await step('a search answer takes a verdict once', async () => {
      await page.fill('#search-input', 'When is the boiler service?');
      await page.click('#search-submit');
      await page.locator('#search-result[data-state="done"]').waitFor();
      await page.locator('#search-feedback:not([hidden])').waitFor();
      await page.click('#search-feedback-good');
      await page.locator('#search-feedback-status[data-state="done"]').waitFor();
      assert.equal(await page.textContent('#search-feedback-status'), 'Thanks, noted as helpful.');
      assert.ok(await page.isDisabled('#search-feedback-wrong'));
      assert.equal(await page.getAttribute('#search-feedback-good', 'aria-pressed'), 'true');
      const summary = await page.evaluate(async () => {
        const token = sessionStorage.getItem('engram-token');
        const reply = await fetch('/api/search/feedback/summary', { headers: { 'X-Engram-Token': token } });
        return reply.json();
      });
      assert.equal(summary.good, 1);
      assert.equal(summary.recent[0].query, 'When is the boiler service?');
      // A new search takes the verdict buttons away until its answer is on show.
      await page.fill('#search-input', 'bike');
      await page.click('#search-submit');
      await page.locator('#search-result[data-state="done"]').waitFor();
      await page.locator('#search-feedback:not([hidden])').waitFor();
      assert.equal(await page.isDisabled('#search-feedback-good'), false);
      await page.screenshot({ path: path.join(shotDir, 'chat-search-feedback.png') });
    });

    await step('an answer read again from the history still names its notes', async () => {
      await openChat();
      await say('When is the boiler service?');
      const live = page.locator('#chat-log > li[data-role="assistant"]').last();
      const note = (await live.locator('.chat-sources li').first().textContent()).trim();
      assert.ok(note.length > 0);
      await page.reload();
      await page.locator('#health[data-state="ok"]').waitFor();
      await openChat();
      const stored = page.locator('#chat-log > li[data-role="assistant"]', { hasText: 'When is the boiler service?' });
      await stored.waitFor();
      assert.match(await stored.locator('.chat-text').textContent(),
        new RegExp(`\\n\\nFrom 1 note:\\n• ${escapeRegExp(note)}$`));
      await page.screenshot({ path: path.join(shotDir, 'chat-history-notes.png') });
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
