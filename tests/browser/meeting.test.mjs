// The meeting view in headless Chromium against the real application (headless microphone:
// silence): an idle view, a recording started from the keyboard and followed while it runs,
// transcript text shown as text, a stop that reports why nothing was saved, and a failing
// start that says why.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_SCREENSHOT_DIR=build/browser \
//     node --test meeting.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageUrl = process.env.ENGRAM_PAGE_URL || process.argv.slice(2).find((a) => a.startsWith('http'));
const shotDir = path.resolve(process.env.ENGRAM_SCREENSHOT_DIR || path.join(here, '../../build/browser'));
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const TIMEOUT = 30_000;

test('Engram meeting view', { skip: !pageUrl && 'set ENGRAM_PAGE_URL to the page URL with its token' }, async (t) => {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'engram-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) problems.push(`console: ${msg.text()}`);
  });
  await mkdir(shotDir, { recursive: true });

  let failed = false;
  const step = (name, fn) => t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
    try {
      await fn();
    } catch (err) {
      failed = true;
      await page.screenshot({ path: path.join(shotDir, 'meeting-failure.png'), fullPage: true }).catch(() => {});
      throw err;
    }
  });
  const status = page.locator('#meeting-status');

  try {
    await step('shows an idle view with its empty states', async () => {
      await page.goto(pageUrl);
      await page.locator('#health[data-state="ok"]').waitFor();
      await page.click('#view-tabs [data-view="meeting"]');
      await page.locator('#view-meeting:not([hidden])').waitFor();
      await status.filter({ hasText: 'Ready to record.' }).waitFor();
      assert.ok(await page.locator('#meeting-start').isEnabled());
      assert.ok(await page.locator('#meeting-stop').isDisabled());
      assert.ok(await page.locator('#meeting-transcript-empty').isVisible());
      assert.ok(await page.locator('#meeting-summary-empty').isVisible());
      assert.equal(await page.textContent('#meeting-elapsed'), '00:00:00');
    });

    await step('a failing start says why', async () => {
      await page.route('**/api/meeting/start', (route) => route.fulfill({
        status: 503, contentType: 'application/json', body: JSON.stringify({ error: 'Meeting recording is not available.' }),
      }));
      await page.click('#meeting-start');
      await page.locator('#meeting-error:not([hidden])', { hasText: 'Meeting recording is not available.' }).waitFor();
      assert.ok(await page.locator('#meeting-start').isEnabled());
      await page.unroute('**/api/meeting/start');
    });

    await step('starts from the keyboard and follows the recording', async () => {
      await page.locator('#meeting-start').focus();
      await page.keyboard.press('Enter');
      await status.filter({ hasText: 'Recording' }).waitFor();
      await page.locator('#meeting-stop:not([disabled])').waitFor();
      assert.ok(await page.locator('#meeting-start').isDisabled());
      assert.ok(await page.locator('#meeting-error').isHidden());
      // The page keeps asking while the recording runs: the time moves on.
      await page.waitForFunction(() => document.getElementById('meeting-elapsed').textContent !== '00:00:00');
      await page.screenshot({ path: path.join(shotDir, 'meeting-recording.png'), fullPage: true });
    });

    await step('shows recognised text as text', async () => {
      const markup = '<img src=x onerror="window.hacked=1"> said hello';
      await page.route('**/api/meeting/state', async (route) => {
        const response = await route.fetch();
        const message = await response.json();
        message.state.transcript = markup;
        message.state.summary = '<b>bold</b>';
        await route.fulfill({ response, json: message });
      });
      await page.locator('#meeting-transcript', { hasText: 'said hello' }).waitFor();
      assert.equal(await page.textContent('#meeting-transcript'), markup);
      assert.equal(await page.textContent('#meeting-summary'), '<b>bold</b>');
      assert.equal(await page.locator('#view-meeting img, #view-meeting b').count(), 0);
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      await page.unroute('**/api/meeting/state');
    });

    await step('stops and says why nothing was saved', async () => {
      await page.click('#meeting-stop');
      await status.filter({ hasText: 'no transcript to save' }).waitFor();
      await page.locator('#meeting-start:not([disabled])').waitFor();
      assert.ok(await page.locator('#meeting-stop').isDisabled());
      assert.ok(await page.locator('#meeting-saved').isHidden());
      await page.screenshot({ path: path.join(shotDir, 'meeting-stopped.png'), fullPage: true });
    });

    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  }
});
