// Drives Engram's page in headless Chromium, as a person would: capture a note and an image,
// find the note in the list, ask about it, edit it, link two records, merge and export.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test page.test.mjs
// The URL may also be given as the first argument. Works against the application and against
// mock_api.mjs (see run_mock.sh).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageUrl = process.env.ENGRAM_PAGE_URL || process.argv.slice(2).find((a) => a.startsWith('http'));
const shotDir = path.resolve(process.env.ENGRAM_SCREENSHOT_DIR || path.join(here, '../../build/browser'));
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const TIMEOUT = 20_000;

test('Engram page', { skip: !pageUrl && 'set ENGRAM_PAGE_URL to the page URL with its token' }, async (t) => {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'engram-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // Chromium logs every non-2xx fetch; the error answers the test provokes are expected.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${msg.text()}`);
    }
  });
  await mkdir(shotDir, { recursive: true });
  const unique = `Buy compost for the tomato beds ${Date.now().toString(36)}`;

  // Steps build on each other: after a failure the rest are skipped and the page is kept as a picture.
  let failed = false;
  const step = (name, fn) => t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
    try {
      await fn();
    } catch (err) {
      failed = true;
      await page.screenshot({ path: path.join(shotDir, 'failure.png'), fullPage: true }).catch(() => {});
      throw err;
    }
  });

  try {
    await step('opens with the token and drops it from the address bar', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      assert.ok(!new URL(page.url()).searchParams.has('token'));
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

    await step('shows an API error as its message', async () => {
      await page.fill('#capture-text', '   ');
      await page.click('#capture-submit');
      const line = page.locator('#capture-status li.error').first();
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

    await step('edits a record and links it to another', async () => {
      await page.fill('#lf-text', '');
      await page.locator(`#record-list li[data-id="${noteId}"]`).click();
      await page.locator(`#detail-body[data-id="${noteId}"]`).waitFor();
      await page.click('#edit-btn');
      await page.fill('#edit-form input[name="title"]', 'Compost for the tomato beds');
      await page.click('#edit-form button[type="submit"]');
      await page.locator('#detail-title', { hasText: 'Compost for the tomato beds' }).waitFor();
      await page.locator(`#record-list li[data-id="${noteId}"]`, { hasText: 'Compost for the tomato beds' }).waitFor();

      await page.selectOption('#relation-form select[name="to_record_id"]', imageId);
      await page.fill('#relation-form input[name="project_id"]', 'garden');
      await page.click('#relation-form button[type="submit"]');
      await page.locator('#relation-list li').first().waitFor();
      await page.locator('#lf-link option[value="p:garden"]').waitFor({ state: 'attached' });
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

    await step('merges two selected records', async () => {
      await page.locator(`#record-list li[data-id="${noteId}"] input[type="checkbox"]`).check();
      await page.locator(`#record-list li[data-id="${imageId}"] input[type="checkbox"]`).check();
      await page.click('#merge-btn');
      await page.click('#merge-go');
      await page.locator('#notice-text', { hasText: 'Merged into' }).waitFor();
      await page.locator(`#record-list li[data-id="${noteId}"]`).waitFor({ state: 'detached' });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shotDir, 'page-merged.png'), fullPage: true });
    });

    await step('fits a narrow window', async () => {
      await page.setViewportSize({ width: 640, height: 900 });
      // The open record covers the whole window at this width; close it to reach the list.
      await page.click('#detail-body .detail-head button');
      await page.locator('#detail').waitFor({ state: 'hidden' });
      await page.locator('#record-list li').first().click();
      await page.locator('#detail-body:not([hidden])').waitFor();
      await page.screenshot({ path: path.join(shotDir, 'page-narrow.png') });
      await page.click('#detail-body .detail-head button');
      await page.locator('#detail').waitFor({ state: 'hidden' });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 640, `page is ${width}px wide`);
    });

    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  }
});
