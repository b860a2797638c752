// Drives the page's account views in headless Chromium, as a person would, from a start where
// nobody is signed in: register with an e-mailed code, sign in, capture a note and see it, sign
// out (the API refuses records again), sign in with the account the page remembered, see a second
// tab follow a sign-out and a sign-in made in the first, lose the session elsewhere, set a new password with a code, delete the account with its password and a
// confirmation; then, with an account server at hand (ENGRAM_SERVER_URL), register again and
// have that account deleted on another device: the page says why and the records are gone.
//
//   ENGRAM_PAGE_URL='http://127.0.0.1:5174/?token=...' ENGRAM_CODE_LOG=server.log \
//     ENGRAM_SCREENSHOT_DIR=build/browser node --test account.test.mjs
// ENGRAM_CODE_LOG is a file that receives the codes as lines "code for EMAIL: NNNNNN" (the output
// of an account server without an e-mail key, or of mock_api.mjs). ENGRAM_TEST_EMAIL picks the
// e-mail to register. Works against the application with engram-server and against the mock.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  codeLog, codesFor, escapeRegExp, launchPage, needsPageUrl, nextCode, pageUrl, shotDir, steps,
} from './harness.mjs';

const serverUrl = process.env.ENGRAM_SERVER_URL;

const suffix = Date.now().toString(36);
const email = (process.env.ENGRAM_TEST_EMAIL || `ana.${suffix}@example.org`).toLowerCase();
const username = `ana_${suffix}`;
const password = 'pear tree 42';
const newPassword = 'plum tree 43';

test('Engram account views', {
  skip: needsPageUrl ||
    (!codeLog && 'set ENGRAM_CODE_LOG to the file that receives the codes'),
}, async (t) => {
  const { context, page, problems, close } = await launchPage();
  // No password may travel anywhere but in the body of an account call.
  const leaks = [];
  page.on('request', (req) => {
    for (const secret of [password, newPassword]) {
      if (req.url().includes(encodeURIComponent(secret)) || req.url().includes(secret)) leaks.push(req.url());
    }
  });

  const step = steps(t, page, 'account-failure.png');

  // A status line of the account forms once its action is over.
  const settled = (id) => page.locator(`#${id}[data-state="ok"], #${id}[data-state="error"]`);
  const expectLine = async (id, state, pattern) => {
    const line = settled(id);
    await line.waitFor();
    const text = await line.textContent();
    assert.equal(await line.getAttribute('data-state'), state, `${id}: ${text}`);
    if (pattern) assert.match(text, pattern);
    return text;
  };
  // What the API answers the page's own token for the record list.
  const recordsStatus = () => page.evaluate(async () => {
    const response = await fetch('/api/records', {
      headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') || '' }, cache: 'no-store',
    });
    return { status: response.status, body: await response.json() };
  });
  const signedInView = async () => {
    await page.locator('#main-view:not([hidden])').waitFor();
    await page.locator('#account-btn:not([hidden])', { hasText: username }).waitFor();
    assert.ok(await page.locator('#account-view').isHidden());
  };
  const signInView = async () => {
    await page.locator('#account-view:not([hidden])').waitFor();
    assert.ok(await page.locator('#main-view').isHidden());
    assert.ok(await page.locator('#account-btn').isHidden());
  };
  const openPanel = async () => {
    if (await page.locator('#account-panel').isHidden()) await page.click('#account-btn');
    await page.locator('#account-panel:not([hidden])').waitFor();
  };
  const note = `Pick up the bike from the repair shop ${suffix}`;

  try {
    await step('opens on the sign-in view while nobody is signed in', async () => {
      await page.goto(pageUrl);
      await signInView();
      await page.locator('#health[data-state="ok"]').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'signin-account');
      const { status, body } = await recordsStatus();
      assert.equal(status, 401);
      assert.equal(body.error, 'Not signed in.');
      await page.screenshot({ path: path.join(shotDir, 'account-signin.png') });
    });

    await step('shows the sign-in route\'s own messages', async () => {
      await page.click('#signin-submit');
      await expectLine('signin-message', 'error', /^Enter your account and password\.$/);
      await page.fill('#signin-account', `nobody-${suffix}`);
      await page.fill('#signin-password', 'not the password');
      await page.press('#signin-password', 'Enter');
      await expectLine('signin-message', 'error', /\S/);
      assert.equal(await page.inputValue('#signin-password'), '');
      await signInView();
    });

    await step('registers with the code sent by e-mail', async () => {
      // The tabs are reached and switched with the keyboard.
      await page.focus('#tab-signin');
      await page.keyboard.press('ArrowRight');
      await page.locator('#register-panel:not([hidden])').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-register');

      await page.click('#reg-send-code');
      await expectLine('register-message', 'error', /^Enter your e-mail address\.$/);

      const seen = (await codesFor(email)).length;
      await page.fill('#reg-email', email);
      await page.click('#reg-send-code');
      await expectLine('register-message', 'ok', /\S/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'reg-code');
      const code = await nextCode(email, seen);

      const wrong = code === '000000' ? '111111' : '000000';
      await page.fill('#reg-code', wrong);
      await page.click('#reg-verify');
      await expectLine('register-message', 'error', /\S/);
      await page.fill('#reg-code', code);
      await page.click('#reg-verify');
      await expectLine('register-message', 'ok', /\S/);

      await page.fill('#reg-username', username);
      await page.fill('#reg-password', password);
      await page.fill('#reg-password2', `${password}!`);
      await page.click('#reg-submit');
      await expectLine('register-message', 'error', /passwords differ/);

      await page.fill('#reg-password', 'short');
      await page.fill('#reg-password2', 'short');
      await page.click('#reg-submit');
      await expectLine('register-message', 'error', /8/);

      await page.fill('#reg-password', password);
      await page.fill('#reg-password2', password);
      await page.check('#reg-remember');
      await page.click('#reg-submit');
      await signedInView();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'capture-text');
    });

    await step('shows who is signed in', async () => {
      await openPanel();
      assert.equal(await page.textContent('#acct-username'), username);
      assert.equal(await page.textContent('#acct-email'), email);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'signout-btn');
      await page.screenshot({ path: path.join(shotDir, 'account-signed-in.png') });
      await page.keyboard.press('Escape');
      await page.locator('#account-panel').waitFor({ state: 'hidden' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'account-btn');
    });

    await step('captures a note and sees it in the list', async () => {
      await page.fill('#capture-text', note);
      await page.click('#capture-submit');
      await page.locator('#record-list li', { hasText: note }).first().waitFor({ timeout: 60_000 });
      const { status } = await recordsStatus();
      assert.equal(status, 200);
    });

    await step('signs out: the records go and the API refuses them again', async () => {
      await openPanel();
      await page.click('#signout-btn');
      await signInView();
      await expectLine('signin-message', 'ok', /Signed out/);
      assert.equal(await page.locator('#record-list li').count(), 0);
      const { status, body } = await recordsStatus();
      assert.equal(status, 401);
      assert.equal(body.error, 'Not signed in.');
      // Signing out forgets the remembered login.
      const saved = await page.evaluate(async () => (await fetch('/api/auth/saved-login', {
        headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') || '' },
      })).json());
      assert.deepEqual(saved, { remember: false, account: '' });
    });

    await step('signs in again with the remembered account', async () => {
      assert.equal(await page.inputValue('#signin-account'), username);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'signin-password');
      await page.keyboard.type(password);
      await page.keyboard.press('Enter');
      await signedInView();
      await page.locator('#record-list li', { hasText: note }).first().waitFor();
    });

    await step('a second tab follows a sign-out and a sign-in made in the first', async () => {
      const other = await context.newPage();
      try {
        await other.goto(pageUrl);
        await other.locator('#main-view:not([hidden])').waitFor();
        await openPanel();
        await page.click('#signout-btn');
        await signInView();
        await other.locator('#account-view:not([hidden])').waitFor();
        assert.ok(await other.locator('#main-view').isHidden());
        await page.fill('#signin-password', password);
        await page.press('#signin-password', 'Enter');
        await signedInView();
        // The other tab shows the records again without a reload.
        await other.locator('#main-view:not([hidden])').waitFor();
        await other.locator('#record-list li', { hasText: note }).first().waitFor();
        assert.ok(await other.locator('#account-view').isHidden());
      } finally {
        await other.close();
      }
    });

    await step('shows the sign-in view when the session ends elsewhere', async () => {
      await page.evaluate(() => fetch('/api/auth/logout', {
        method: 'POST',
        headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') || '', 'Content-Type': 'application/json' },
        body: '{}',
      }));
      // The next request of the page finds nobody signed in: typing in the filter sends one,
      // unless a view's own poll (the sync pill's status, say) got there first and the sign-in
      // view already shows.
      await page.locator('#lf-text').fill('bike', { timeout: 2000 }).catch(() => {});
      await signInView();
      await expectLine('signin-message', 'error', /signed out/i);
      assert.ok(await page.locator('#notice').isHidden());
    });

    await step('sets a new password with a code sent by e-mail', async () => {
      await page.click('#forgot-btn');
      await page.locator('#reset-panel:not([hidden])').waitFor();
      assert.ok(await page.locator('#signin-panel').isHidden());
      assert.equal(await page.evaluate(() => document.activeElement.id), 'reset-email');
      const seen = (await codesFor(email)).length;
      await page.fill('#reset-email', email);
      await page.click('#reset-send-code');
      await expectLine('reset-message', 'ok', /\S/);
      const code = await nextCode(email, seen);
      await page.fill('#reset-code', code);
      await page.fill('#reset-password', 'short');
      await page.fill('#reset-password2', 'short');
      await page.click('#reset-submit');
      await expectLine('reset-message', 'error', /8/);
      await page.fill('#reset-password', newPassword);
      await page.fill('#reset-password2', newPassword);
      await page.press('#reset-password2', 'Enter');
      await signedInView();
      await page.locator('#record-list li', { hasText: note }).first().waitFor();
    });

    await step('deletes the account only with its password and a confirmation', async () => {
      await openPanel();
      await page.click('#delete-account-btn');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'delete-password');
      await page.fill('#delete-password', 'not the password');
      await page.press('#delete-password', 'Enter');
      await page.locator('#delete-confirm-bar:not([hidden])').waitFor();
      assert.match(await page.textContent('#delete-confirm-text'), new RegExp(escapeRegExp(username)));
      // Backing out of the confirmation sends nothing.
      await page.click('#delete-account-back');
      await page.locator('#delete-confirm-bar').waitFor({ state: 'hidden' });
      await page.press('#delete-password', 'Enter');
      await page.click('#delete-account-go');
      await expectLine('account-panel-message', 'error', /\S/);
      await signedInView();
      assert.equal(await page.inputValue('#delete-password'), '');

      await page.fill('#delete-password', newPassword);
      await page.press('#delete-password', 'Enter');
      await page.click('#delete-account-go');
      await signInView();
      await expectLine('signin-message', 'ok', /deleted/);
      assert.equal(await page.inputValue('#signin-account'), '');

      await page.fill('#signin-account', username);
      await page.fill('#signin-password', newPassword);
      await page.click('#signin-submit');
      await expectLine('signin-message', 'error', /\S/);
      await signInView();
    });

    await step('erases an account deleted on another device and says why', async () => {
      // Against the mock there is no account server to delete the account on.
      if (!serverUrl) return;
      await page.click('#tab-register');
      const seen = (await codesFor(email)).length;
      await page.fill('#reg-email', email);
      await page.click('#reg-send-code');
      await expectLine('register-message', 'ok', /\S/);
      await page.fill('#reg-code', await nextCode(email, seen));
      await page.fill('#reg-username', `${username}_2`);
      await page.fill('#reg-password', password);
      await page.fill('#reg-password2', password);
      await page.click('#reg-submit');
      await page.locator('#main-view:not([hidden])').waitFor();
      await page.fill('#lf-text', '');  // the filter of an earlier step
      const second = `A note of the second account ${suffix}`;
      await page.fill('#capture-text', second);
      await page.click('#capture-submit');
      await page.locator('#record-list li', { hasText: second }).first().waitFor({ timeout: 60_000 });

      // Another device signs in and deletes the account.
      const call = async (route, body, token) => (await fetch(`${serverUrl}${route}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify(body),
      })).json();
      const other = await call('/api/auth/login', { account: `${username}_2`, password });
      assert.equal((await call('/api/auth/delete', { password }, other.token)).success, true);

      // This device's next sync learns it; the page's next call finds nobody signed in.
      await page.evaluate(() => fetch('/api/sync/now', {
        method: 'POST',
        headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') || '', 'Content-Type': 'application/json' },
        body: '{}',
      }));
      await page.locator('#lf-text').fill('note', { timeout: 2000 }).catch(() => {});
      await signInView();
      await expectLine('signin-message', 'error', /deleted on another device/);
      // A new start of the page says it too, and the records are gone.
      await page.goto(pageUrl);
      await signInView();
      await expectLine('signin-message', 'error', /deleted on another device/);
      const me = await page.evaluate(async () => (await fetch('/api/auth/me', {
        headers: { 'X-Engram-Token': sessionStorage.getItem('engram-token') || '' },
      })).json());
      assert.equal(me.logged_in, false);
      assert.match(me.signed_out_reason, /erased/);
    });

    const stored = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
    for (const secret of [password, newPassword]) assert.ok(!stored.includes(secret), 'a password is in page storage');
    assert.deepEqual(leaks, []);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
