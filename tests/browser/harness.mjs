// What every page script shares: where the page is, where pictures go, a headless Chromium on
// a profile of its own, the page's errors collected, and steps that stop after a failure.
//
// ENGRAM_PAGE_URL (or the first http argument) is the page with its token,
// ENGRAM_SCREENSHOT_DIR the folder for pictures, CHROMIUM_PATH the browser, ENGRAM_CODE_LOG
// the file that receives the account server's codes as lines "code for EMAIL: NNNNNN".

import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const pageUrl = process.env.ENGRAM_PAGE_URL || process.argv.slice(2).find((a) => a.startsWith('http'));
export const shotDir = path.resolve(process.env.ENGRAM_SCREENSHOT_DIR || path.join(here, '../../build/browser'));
export const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const TIMEOUT = 20_000;
export const codeLog = process.env.ENGRAM_CODE_LOG;
export const needsPageUrl = !pageUrl && 'set ENGRAM_PAGE_URL to the page URL with its token';

// A fresh persistent context and its first page, with `timeout` as the page's default.
// `problems` receives page errors and console errors, except Chromium's line for every non-2xx
// fetch, since the scripts provoke error answers on purpose. `options` go to
// launchPersistentContext (a viewport of another size, acceptDownloads). `close()` ends the
// browser and removes the profile. The screenshot folder exists once this returns.
export async function launchPage({ timeout = TIMEOUT, ...options } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'engram-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    ...options,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(timeout);
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) problems.push(`console: ${msg.text()}`);
  });
  await mkdir(shotDir, { recursive: true });
  const close = async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  };
  return { context, page, problems, close };
}

// Returns step(name, fn): a subtest of `t`. Steps build on each other, so after a failure the
// rest are skipped and the page at the failure is kept as `failureShot` in the screenshot folder.
export function steps(t, page, failureShot) {
  let failed = false;
  return (name, fn) => t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
    try {
      await fn();
    } catch (err) {
      failed = true;
      await page.screenshot({ path: path.join(shotDir, failureShot), fullPage: true }).catch(() => {});
      throw err;
    }
  });
}

export const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// All codes sent so far to the e-mail, oldest first.
export async function codesFor(address) {
  let text = '';
  try { text = await readFile(codeLog, 'utf8'); } catch (_) { return []; }
  const line = new RegExp(`^code for ${escapeRegExp(address)}: (\\d{6})$`, 'gm');
  return [...text.matchAll(line)].map((m) => m[1]);
}

// The first code that arrives after `seen` codes. The server writes the file as it goes and
// nothing announces a line, so the file is read again until the code is there.
export async function nextCode(address, seen = 0) {
  const deadline = Date.now() + TIMEOUT;
  for (;;) {
    const all = await codesFor(address);
    if (all.length > seen) return all[seen];
    if (Date.now() > deadline) throw new Error(`no code for ${address} in ${codeLog}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
