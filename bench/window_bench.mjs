// The desktop window beside headless Chromium on the same page, in one run (window_bench.sh
// starts this under a virtual display). For each run, on a fresh data folder:
//   window    engram in its WebKitGTK window: from process start to the page's ready signal
//             ("Page ready" in the log, written when the page reports its first view), and the
//             memory of engram with its web processes once ready.
//   chromium  engram --headless, then headless Chromium on its page URL: from engram's start to
//             the same ready signal in Chromium (html[data-ready="true"]), and the memory of
//             engram plus Chromium's processes.
// Memory is the sum over the process tree of RSS (shared pages counted in each process) and of
// PSS (shared pages divided among their users), from /proc.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const [engramPath, browserDir, runsText] = process.argv.slice(2);
const runs = Number(runsText || 3);
const require = createRequire(path.join(browserDir, 'package.json'));
const { chromium } = require('playwright-core');
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000;  // ms

async function children(pid) {
  const out = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch (_) { /* gone */ }
  }
  return out;
}

async function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...await children(all[i]));
  return all;
}

async function memoryOf(pids) {
  let rss = 0;
  let pss = 0;
  const names = {};
  for (const pid of pids) {
    try {
      const status = await readFile(`/proc/${pid}/status`, 'utf8');
      const name = /Name:\s*(\S+)/.exec(status)[1];
      const kb = Number((/VmRSS:\s*(\d+)/.exec(status) || [0, 0])[1]);
      rss += kb;
      names[name] = (names[name] || 0) + kb;
      const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
      pss += Number((/Pss:\s*(\d+)/.exec(rollup) || [0, 0])[1]);
    } catch (_) { /* gone or not ours */ }
  }
  return { rss: rss / 1024, pss: pss / 1024, names };
}

async function waitFor(test, limitMs, what) {
  const end = now() + limitMs;
  while (now() < end) {
    if (await test()) return;
    await sleep(5);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function stop(child) {
  if (child.exitCode !== null) return;
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([done, sleep(10000)]);
  if (child.exitCode === null) child.kill('SIGKILL');
}

async function windowRun() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'engram-window-bench-'));
  const log = path.join(dir, 'engram.log');
  const start = now();
  const child = spawn(engramPath, ['--data-dir', dir, '--port', '0'], { stdio: 'ignore' });
  try {
    await waitFor(async () => (await readFile(log, 'utf8').catch(() => '')).includes('Page ready'), 60000,
      'the window\'s ready signal');
    const ms = now() - start;
    await sleep(300);  // let the web processes settle after the first paint
    const memory = await memoryOf(await tree(child.pid));
    return { ms, memory };
  } finally {
    await stop(child);
    await rm(dir, { recursive: true, force: true });
  }
}

async function chromiumRun() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'engram-chromium-bench-'));
  const start = now();
  const child = spawn(engramPath, ['--headless', '--data-dir', path.join(dir, 'data'), '--port', '0'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  let server;
  try {
    await waitFor(async () => /http:\/\/\S+token=\S+/.test(out), 60000, 'the page URL');
    const url = /(http:\/\/\S+token=\S+)/.exec(out)[1];
    server = await chromium.launchServer({
      executablePath: chromiumPath,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const browser = await chromium.connect(server.wsEndpoint());
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(url);
    await page.locator('html[data-ready="true"]').waitFor({ timeout: 60000 });
    const ms = now() - start;
    await sleep(300);
    const pids = [...await tree(child.pid), ...await tree(server.process().pid)];
    const memory = await memoryOf(pids);
    await browser.close();
    return { ms, memory };
  } finally {
    if (server) await server.close().catch(() => {});
    await stop(child);
    await rm(dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(0).padStart(6);

const results = { window: [], chromium: [] };
for (let i = 0; i < runs; i++) {
  // Alternating, so that a slow moment of the machine falls on both.
  results.window.push(await windowRun());
  results.chromium.push(await chromiumRun());
}
console.log(`${runs} run(s) each, medians (all runs in brackets):`);
for (const [name, list] of Object.entries(results)) {
  const ms = list.map((r) => r.ms);
  const rss = list.map((r) => r.memory.rss);
  const pss = list.map((r) => r.memory.pss);
  console.log(`${name.padEnd(9)} start to ready ${fmt(median(ms))} ms [${ms.map((x) => x.toFixed(0)).join(', ')}]` +
    `   RSS ${fmt(median(rss))} MiB   PSS ${fmt(median(pss))} MiB`);
  const parts = list[0].memory.names;
  console.log(`          RSS by process (first run): ${Object.entries(parts)
    .map(([n, kb]) => `${n} ${(kb / 1024).toFixed(0)}`).join(', ')}`);
}
const w = results.window;
const c = results.chromium;
console.log(`window / chromium: time ${(median(w.map((r) => r.ms)) / median(c.map((r) => r.ms))).toFixed(2)}x, ` +
  `PSS ${(median(w.map((r) => r.memory.pss)) / median(c.map((r) => r.memory.pss))).toFixed(2)}x`);
