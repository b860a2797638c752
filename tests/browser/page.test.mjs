// Drives Engram's page in headless Chromium, as a person would: capture a note and an image,
// find the note in the list, ask about it (the references quote the note itself, and a long URL
// wraps at every width), edit it (a changed edit is never dropped unasked; Ctrl+Enter saves it),
// link two records, merge, delete and export; then the keyboard, a narrow window and a tab left
// over from an earlier start.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test page.test.mjs
// The URL may also be given as the first argument. Works against the application and against
// mock_api.mjs (see run_mock.sh).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { here, launchPage, needsPageUrl, pageUrl, shotDir, steps } from './harness.mjs';

test('Engram page', { skip: needsPageUrl }, async (t) => {
  const { context, page, problems, close } = await launchPage({ acceptDownloads: true });
  const captureRequests = [];
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/capture') captureRequests.push(req.url()); });
  const unique = `Buy compost for the tomato beds ${Date.now().toString(36)}`;

  const step = steps(t, page, 'failure.png');

  try {
    await step('opens with the token and drops it from the address bar', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      assert.ok(!new URL(page.url()).searchParams.has('token'));
      // The writing starts at once, in the capture box.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'capture-text');
    });

    await step('says which AI processing will really use', async () => {
      // Both the application under test and the mock are set up with an API key.
      assert.equal(await page.getAttribute('#health', 'data-ai-mode'), 'direct');
      assert.match(await page.textContent('#health'), /API key/);
      // Proxy mode with nobody signed in: ai_enabled alone would read "on".
      await page.route('**/api/health', (route) => route.fulfill({
        status: 200, contentType: 'application/json',
        body: JSON.stringify({ status: 'ok', ai_enabled: true, ai_mode: 'rules', app: 'engram' }),
      }));
      await page.reload();
      await page.locator('#health[data-ai-mode="rules"]').waitFor();
      assert.match(await page.textContent('#health'), /Rules only/);
      assert.match(await page.getAttribute('#health', 'class'), /\boff\b/);
      await page.unroute('**/api/health');
      await page.reload();
      await page.locator('#health[data-ai-mode="direct"]').waitFor();
    });

    // The newest capture line once the record is processed and indexed (or indexing failed).
    const captureSettled = () => page.locator(
      '#capture-status li:first-child[data-state="done"], #capture-status li:first-child[data-state="warn"]');
    // Narrows the list with its text filter and opens the first record; gives the record's id.
    const openByText = async (text) => {
      await page.fill('#lf-text', text);
      const item = page.locator('#record-list li', { hasText: text.slice(0, 20) }).first();
      await item.waitFor();
      const id = await item.getAttribute('data-id');
      await item.click();
      await page.locator(`#detail-body[data-id="${id}"]`).waitFor();
      return id;
    };
    let noteId = '';
    let imageId = '';

    await step('captures a note and follows its processing', async () => {
      await page.fill('#capture-text', `${unique}\nTodo: order two bags before Saturday.`);
      await page.click('#capture-submit');
      await captureSettled().waitFor({ timeout: 60_000 });
      assert.equal(await page.inputValue('#capture-text'), '');
    });

    await step('shows the note in the list and opens it', async () => {
      await page.locator('#record-list li', { hasText: unique }).first().waitFor();
      noteId = await openByText(unique);
      await page.locator('#detail-content', { hasText: 'order two bags' }).waitFor();
    });

    await step('captures an image through the file picker', async () => {
      await page.setInputFiles('#capture-file', path.join(here, '../../web/icon.png'));
      await page.locator('#capture-preview:not([hidden])').waitFor();
      await page.fill('#capture-text', 'Garden plan sketch');
      await page.click('#capture-submit');
      await page.locator('#capture-preview[hidden]').waitFor({ state: 'attached' });
      await captureSettled().waitFor({ timeout: 60_000 });
      imageId = await openByText('Garden plan sketch');
      await page.waitForFunction(() => {
        const node = document.querySelector('#detail-body img.detail-image');
        return node && node.complete && node.naturalWidth > 0;
      });
    });

    await step('attaches an image by paste and by drop', async () => {
      const bytes = [...await readFile(path.join(here, '../../web/icon.png'))];
      for (const how of ['paste', 'drop']) {
        if (await page.isVisible('#capture-file-remove')) await page.click('#capture-file-remove');
        await page.locator('#capture-preview').waitFor({ state: 'hidden' });
        await page.evaluate(({ how, bytes }) => {
          const file = new File([new Uint8Array(bytes)], 'clip.png', { type: 'image/png' });
          const data = new DataTransfer();
          data.items.add(file);
          if (how === 'paste') {
            document.getElementById('capture-text').dispatchEvent(
              new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
          } else {
            const form = document.getElementById('capture-form');
            form.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }));
            form.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
          }
        }, { how, bytes });
        await page.locator('#capture-preview:not([hidden])').waitFor();
        assert.match(await page.textContent('#capture-file-name'), /png$/);
      }
      await page.click('#capture-file-remove');
    });

    await step('refuses an image over 12 MiB before uploading it', async () => {
      const sent = captureRequests.length;
      const big = Buffer.alloc(12 * 1024 * 1024 + 1);
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(big);
      // Handing 12 MiB to the browser takes a while on a busy machine.
      await page.setInputFiles('#capture-file', { name: 'huge.png', mimeType: 'image/png', buffer: big }, { timeout: 60_000 });
      const line = page.locator('#capture-status li.error', { hasText: 'larger than 12 MiB' }).first();
      await line.waitFor();
      assert.ok(await page.locator('#capture-preview').isHidden());
      assert.equal(captureRequests.length, sent);
    });

    await step('shows an API error as its message', async () => {
      await page.fill('#capture-text', '   ');
      await page.click('#capture-submit');
      // The earlier step's error may still be listed: wait for this one's own line.
      const line = page.locator('#capture-status li.error', { hasText: 'Nothing to save' }).first();
      await line.waitFor();
      assert.match(await line.textContent(), /Nothing to save/);
    });

    await step('answers a question with sources and references', async () => {
      await page.fill('#search-input', 'compost tomato');
      await page.click('#search-submit');
      await page.locator('#search-result[data-state="done"]').waitFor();
      assert.ok((await page.textContent('#search-answer')).trim().length > 0);
      await page.locator(`#search-sources li[data-id="${noteId}"]`).waitFor();
      await page.locator('#search-references li').first().waitFor();
    });

    await step('quotes the note itself in References and wraps a long URL at every width', async () => {
      const stamp = Date.now().toString(36);
      const url = `https://example.org/${'seed-catalogue-page-without-a-single-break-'.repeat(12)}${stamp}`;
      const text = `Seed supplier price list ${stamp}: ${url}`;
      await page.fill('#capture-text', text);
      await page.click('#capture-submit');
      await captureSettled().waitFor({ timeout: 60_000 });
      const id = await openByText(`Seed supplier price list ${stamp}`);
      await page.fill('#lf-text', '');
      await page.fill('#search-input', `seed supplier price list ${stamp}`);
      await page.click('#search-submit');
      const quote = page.locator(`#search-references li[data-id="${id}"] blockquote`).first();
      await quote.waitFor();
      // The note's own words, not the text the search embeds (its title twice, tags, to-do).
      const quoted = (await quote.textContent()).replace(/…$/, '');
      assert.ok(quoted.length > 0 && text.includes(quoted), `References quote: ${quoted}`);
      // Nothing scrolls sideways with the note in the list, the answer and the open record.
      const pageWidth = () => page.evaluate(() => Math.max(document.documentElement.scrollWidth, document.body.scrollWidth));
      for (const width of [360, 420, 1280]) {
        await page.setViewportSize({ width, height: 900 });
        assert.ok(await pageWidth() <= width, `the page is ${await pageWidth()}px wide at ${width}px`);
        if (width < 900) {
          // The open record covers the window here: seen alone, then closed.
          assert.ok(await page.locator('#detail').isVisible());
          await page.screenshot({ path: path.join(shotDir, `page-long-url-record-${width}.png`) });
          await page.click('#detail-body .detail-head button');
          await page.locator('#detail').waitFor({ state: 'hidden' });
          assert.ok(await pageWidth() <= width, `the list is ${await pageWidth()}px wide at ${width}px`);
          await page.locator(`#record-list li[data-id="${id}"]`).click();
          await page.locator(`#detail-body[data-id="${id}"]`).waitFor();
        }
        // The top bar is one row, and the question box says all of its hint.
        const barHeight = await page.$eval('.topbar', (node) => node.getBoundingClientRect().height);
        assert.ok(barHeight <= 64, `the top bar is ${barHeight}px high at ${width}px`);
        const hint = await page.$eval('#search-input', (input) => {
          const style = getComputedStyle(input);
          const context = document.createElement('canvas').getContext('2d');
          context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { text: context.measureText(input.placeholder).width, room };
        });
        assert.ok(hint.text <= hint.room, `the question's hint needs ${hint.text}px of ${hint.room}px at ${width}px`);
        await page.screenshot({ path: path.join(shotDir, `page-long-url-${width}.png`), fullPage: true });
      }
      await page.setViewportSize({ width: 1280, height: 900 });
    });

    await step('keeps a changed edit: Escape and another record ask first', async () => {
      await page.fill('#lf-text', '');
      await page.locator(`#record-list li[data-id="${noteId}"]`).click();
      await page.locator(`#detail-body[data-id="${noteId}"]`).waitFor();
      await page.click('#edit-btn');
      const content = page.locator('#edit-form textarea[name="content"]');
      const draft = `${await content.inputValue()}\nAsk about mulch too.`;
      await content.fill(draft);
      // The first Escape leaves the field; the second asks instead of closing the record.
      await content.press('Escape');
      await page.keyboard.press('Escape');
      await page.locator('#edit-leave:not([hidden])').waitFor();
      assert.equal(await page.getAttribute('#detail-body', 'data-id'), noteId);
      assert.equal(await content.inputValue(), draft);
      // Escape on the question keeps editing.
      await page.keyboard.press('Escape');
      await page.locator('#edit-leave').waitFor({ state: 'hidden' });
      assert.equal(await content.inputValue(), draft);
      // A click on another record asks too; keeping the edit stays on this record.
      await page.locator(`#record-list li[data-id="${imageId}"]`).click();
      await page.locator('#edit-leave:not([hidden])').waitFor();
      await page.click('#edit-leave-keep');
      assert.equal(await page.getAttribute('#detail-body', 'data-id'), noteId);
      assert.equal(await content.inputValue(), draft);
      // Discarding goes where the user went: the other record opens, the note is as it was.
      await page.locator(`#record-list li[data-id="${imageId}"]`).click();
      await page.click('#edit-leave-discard');
      await page.locator(`#detail-body[data-id="${imageId}"]`).waitFor();
      await page.locator(`#record-list li[data-id="${noteId}"]`).click();
      await page.locator(`#detail-body[data-id="${noteId}"]`).waitFor();
      assert.ok(!(await page.textContent('#detail-content')).includes('mulch'));
    });

    await step('edits a record with Ctrl+Enter and links it to another', async () => {
      await page.fill('#lf-text', '');
      await page.locator(`#record-list li[data-id="${noteId}"]`).click();
      await page.locator(`#detail-body[data-id="${noteId}"]`).waitFor();
      await page.click('#edit-btn');
      await page.fill('#edit-form input[name="title"]', 'Compost for the tomato beds');
      // As in the capture box, Ctrl+Enter saves.
      await page.press('#edit-form input[name="title"]', 'Control+Enter');
      // The whole title: the old one ("Buy compost for the tomato beds …") holds the new as a
      // part, and the form of the old rendering is replaced once the saved record shows.
      await page.locator('#detail-title', { hasText: /^Compost for the tomato beds$/ }).waitFor();
      await page.locator(`#record-list li[data-id="${noteId}"]`, { hasText: 'Compost for the tomato beds' }).waitFor();

      await page.selectOption('#relation-form select[name="to_record_id"]', imageId);
      await page.fill('#relation-form input[name="project_id"]', 'garden');
      await page.click('#relation-form button[type="submit"]');
      await page.locator('#relation-list li').first().waitFor();
      await page.locator('#lf-link option[value="p:garden"]').waitFor({ state: 'attached' });
    });

    await step('says when a filter matches nothing and clears it', async () => {
      await page.fill('#lf-text', 'no record says this zq7x');
      await page.locator('#record-empty:not([hidden])', { hasText: 'No records match' }).waitFor();
      await page.click('#record-empty-clear');
      await page.locator(`#record-list li[data-id="${noteId}"]`).waitFor();
      assert.equal(await page.inputValue('#lf-text'), '');
      assert.ok(await page.locator('#record-empty').isHidden());
    });

    await step('exports every record as JSON', async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-btn')]);
      assert.match(download.suggestedFilename(), /^engram-export-\d{4}-\d{2}-\d{2}\.json$/);
      const file = path.join(shotDir, 'export.json');
      await download.saveAs(file);
      const data = JSON.parse(await readFile(file, 'utf8'));
      assert.ok(data.count >= 2 && data.items.length === data.count);
      assert.ok(data.items.some((item) => item.id === noteId));
    });

    await step('saves a screenshot', async () => {
      await page.locator('#detail-body #relation-list li').first().waitFor();
      await page.fill('#search-input', 'compost tomato');
      await page.click('#search-submit');
      await page.locator('#search-result[data-state="done"]').waitFor();
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shotDir, 'page.png'), fullPage: true });
    });

    await step('offers no merge for a record with a file', async () => {
      await page.locator(`#record-list li[data-id="${noteId}"] input[type="checkbox"]`).check();
      await page.locator(`#record-list li[data-id="${imageId}"] input[type="checkbox"]`).check();
      assert.ok(await page.locator('#merge-btn').isDisabled());
      await page.locator('#merge-hint:not([hidden])', { hasText: 'cannot be merged' }).waitFor();
      await page.locator(`#record-list li[data-id="${imageId}"] input[type="checkbox"]`).uncheck();
      assert.ok(await page.locator('#merge-hint').isHidden());
    });

    await step('merges two selected records', async () => {
      await page.fill('#capture-text', 'Seeds to sow for the tomato beds: two rows of basil.');
      await page.click('#capture-submit');
      await captureSettled().waitFor({ timeout: 60_000 });
      const secondId = await openByText('Seeds to sow for the tomato beds');
      await page.fill('#lf-text', '');
      await page.locator(`#record-list li[data-id="${secondId}"] input[type="checkbox"]`).check();
      assert.ok(await page.locator(`#record-list li[data-id="${noteId}"] input[type="checkbox"]`).isChecked());
      await page.click('#merge-btn');
      await page.click('#merge-go');
      await page.locator('#notice-text', { hasText: 'Merged into' }).waitFor();
      await page.locator(`#record-list li[data-id="${noteId}"]`).waitFor({ state: 'detached' });
      // The answer on show drew on the merged records: it is asked again without them.
      await page.locator(`#search-result li[data-id="${noteId}"]`).waitFor({ state: 'detached' });
      await page.locator('#search-result[data-state="done"]').waitFor();
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shotDir, 'page-merged.png'), fullPage: true });
    });

    await step('deletes a record and drops it from the results on show', async () => {
      const receipt = `Parking receipt from the station ${Date.now().toString(36)}`;
      await page.fill('#capture-text', receipt);
      await page.click('#capture-submit');
      await captureSettled().waitFor({ timeout: 60_000 });
      const id = await openByText(receipt);
      await page.fill('#lf-text', '');
      await page.fill('#search-input', 'parking receipt station');
      await page.click('#search-submit');
      await page.locator(`#search-sources li[data-id="${id}"]`).waitFor();
      await page.click('#delete-btn');
      await page.click('#delete-confirm');
      await page.locator('#notice-text', { hasText: 'Record deleted.' }).waitFor();
      await page.locator(`#record-list li[data-id="${id}"]`).waitFor({ state: 'detached' });
      await page.locator('#search-result[data-state="done"]').waitFor();
      assert.equal(await page.locator(`#search-result li[data-id="${id}"]`).count(), 0);
    });

    await step('drops a project from the filter once its last link is gone', async () => {
      await page.fill('#lf-text', '');
      await page.locator(`#record-list li[data-id="${imageId}"]`).click();
      await page.locator(`#detail-body[data-id="${imageId}"]`).waitFor();
      const other = await page.$eval('#relation-form select[name="to_record_id"] option:nth-child(2)', (o) => o.value);
      await page.selectOption('#relation-form select[name="to_record_id"]', other);
      await page.fill('#relation-form input[name="project_id"]', 'shed');
      await page.click('#relation-form button[type="submit"]');
      await page.locator('#lf-link option[value="p:shed"]').waitFor({ state: 'attached' });
      await page.click('#delete-btn');
      await page.click('#delete-confirm');
      await page.locator(`#record-list li[data-id="${imageId}"]`).waitFor({ state: 'detached' });
      await page.locator('#lf-link option[value="p:shed"]').waitFor({ state: 'detached' });
    });

    await step('jumps to search with / except while typing', async () => {
      await page.fill('#capture-text', 'a/b');
      await page.focus('#capture-text');
      await page.keyboard.press('/');
      assert.equal(await page.inputValue('#capture-text'), 'a/b/');
      await page.fill('#capture-text', '');
      await page.locator('#record-list li').first().focus();
      await page.keyboard.press('/');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
      assert.ok(!(await page.inputValue('#search-input')).endsWith('/'));
    });

    await step('opens a record from its line with Enter or Space', async () => {
      const line = page.locator('#record-list li').first();
      const id = await line.getAttribute('data-id');
      assert.equal(await line.getAttribute('role'), 'button');
      const closeRecord = async () => {
        if (await page.isHidden('#detail-body')) return;
        await page.click('#detail-body .detail-head button');
        await page.locator('#detail-body').waitFor({ state: 'hidden' });
      };
      for (const key of ['Enter', 'Space']) {
        await closeRecord();
        await line.focus();
        await page.keyboard.press(key);
        await page.locator(`#detail-body[data-id="${id}"]`).waitFor();
      }
      // Space on the line's check box picks the record and opens nothing.
      await closeRecord();
      const check = line.locator('input[type="checkbox"]');
      await check.focus();
      await page.keyboard.press('Space');
      assert.ok(await check.isChecked());
      // Opening starts at once, before the record is read: the panel would have lost its class.
      assert.equal(await page.locator('#detail.closed').count(), 1);
      await page.keyboard.press('Space');
      assert.ok(!(await check.isChecked()));
    });

    await step('fits a narrow window', async () => {
      await page.locator('#record-list li').first().click();
      await page.locator('#detail-body:not([hidden])').waitFor();
      await page.setViewportSize({ width: 640, height: 900 });
      // The open record covers the whole window at this width; close it to reach the list.
      await page.click('#detail-body .detail-head button');
      await page.locator('#detail').waitFor({ state: 'hidden' });
      await page.locator('#record-list li').first().click();
      await page.locator('#detail-body:not([hidden])').waitFor();
      await page.screenshot({ path: path.join(shotDir, 'page-narrow.png') });
      // The keyboard is in the record that covers the window, and Escape closes it there.
      assert.ok(await page.evaluate(() => document.getElementById('detail').contains(document.activeElement)));
      await page.keyboard.press('Escape');
      await page.locator('#detail').waitFor({ state: 'hidden' });
      assert.ok(await page.evaluate(() => document.activeElement.matches('#record-list li')));
      // Also from a field of the list, which the record hid.
      await page.locator('#record-list li').first().click();
      await page.locator('#detail-body:not([hidden])').waitFor();
      await page.focus('#lf-text');
      await page.keyboard.press('Escape');
      await page.locator('#detail').waitFor({ state: 'hidden' });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 640, `page is ${width}px wide`);
    });

    await step('tells a tab from an earlier start where to go', async () => {
      // A restart makes a new token: the old tab's token is refused.
      const stale = await context.newPage();
      const url = new URL(pageUrl);
      url.searchParams.set('token', 'a'.repeat(64));
      await stale.goto(url.toString());
      await stale.locator('#health[data-state="error"]').waitFor();
      const text = await stale.textContent('#notice-text');
      assert.match(text, /Missing or wrong local token\./);
      assert.match(text, /Open the address that Engram printed/);
      await stale.screenshot({ path: path.join(shotDir, 'page-old-tab.png') });
      await stale.close();
    });

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
