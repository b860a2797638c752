// The account view: who is signed in, sign-in, registration with an e-mailed code, a new password
// with an e-mailed code, sign-out and account deletion. It alone decides whether the signed-in
// views or the sign-in view show, and tells the other views through SESSION_EVENT (api.js).
// It starts itself when loaded. Every tab follows the session: a sign-in or sign-out here is
// told to the browser's other tabs through local storage, and each health reading (HEALTH_EVENT,
// every 30 s) asks the app again, which covers Engram's window and other browsers.
// Every message of the account routes is shown as it came. Passwords live only in the form
// fields and are cleared after each attempt; the page keeps just the last account's name.
import {
  HEALTH_EVENT, SESSION_EVENT, SIGNED_OUT_EVENT, deleteAccount, getSavedLogin, getServerInfo, getSession,
  register, resetPassword, sendCode, signIn, signOut, verifyCode,
} from './api.js';
import { $, formatTime, say } from './dom.js';

const LAST_ACCOUNT_KEY = 'engram-last-account';
// Written by a tab that signed in or out; the other tabs get a storage event and ask the app.
const SESSION_CHANGED_KEY = 'engram-session-changed';

let current = null; // the session object while signed in, else null

function lastAccount() {
  try { return localStorage.getItem(LAST_ACCOUNT_KEY) || ''; } catch (_) { return ''; }
}
function setLastAccount(name) {
  try {
    if (name) localStorage.setItem(LAST_ACCOUNT_KEY, name);
    else localStorage.removeItem(LAST_ACCOUNT_KEY);
  } catch (_) { /* storage may be off: the field just starts empty */ }
}

// One status line per form: state is working (with a spinner), ok or error. The forms are long:
// a line that speaks is scrolled into sight.
function sayInSight(node, text, state) {
  say(node, text, state);
  if (text && !node.closest('[hidden]')) node.scrollIntoView({ block: 'nearest' });
}

// Runs one account action: disables its buttons, shows `working` while it runs, then the reply's
// message (or `done` when it has none) or the error's text. Gives the reply, or null on failure.
async function act(line, buttons, working, call, done) {
  for (const b of buttons) b.disabled = true;
  sayInSight(line, working, 'working');
  try {
    const reply = await call();
    const message = reply && typeof reply.message === 'string' && reply.message ? reply.message : done;
    sayInSight(line, message, 'ok');
    return reply || {};
  } catch (err) {
    sayInSight(line, err && err.message ? err.message : String(err), 'error');
    return null;
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

// ---- which view shows ----------------------------------------------------------------------

function tellOtherTabs() {
  try {
    localStorage.setItem(SESSION_CHANGED_KEY, String(Date.now()));
  } catch (_) { /* storage may be off: the other tabs learn it at their next health reading */ }
}

function showSignedIn(session) {
  current = session;
  if (session.username) setLastAccount(session.username);
  $('account-view').hidden = true;
  const who = session.username || session.email || 'Signed in';
  $('account-btn').textContent = who;
  $('account-btn').title = `Signed in as ${who}`;
  $('account-btn').hidden = false;
  $('acct-username').textContent = session.username || '';
  $('acct-email').textContent = session.email || '—';
  $('acct-expires').textContent = session.expires_at ? formatTime(session.expires_at) : 'when you sign out';
  closePanel();
  for (const id of ['signin-password', 'reg-password', 'reg-password2', 'reg-code', 'reset-password',
    'reset-password2', 'reset-code']) $(id).value = '';
  document.dispatchEvent(new CustomEvent(SESSION_EVENT, { detail: { signedIn: true, session } }));
}

// message: shown above the sign-in form (why the view appears), with its state.
function showSignedOut(message = '', state = 'ok') {
  current = null;
  closePanel();
  $('account-btn').hidden = true;
  $('account-view').hidden = false;
  sayInSight($('signin-message'), message, state);
  say($('register-message'), '');
  say($('reset-message'), '');
  showTab('signin', { focus: false });
  prefillAccount();
  document.dispatchEvent(new CustomEvent(SESSION_EVENT, { detail: { signedIn: false, session: null } }));
}

// The remembered login names the account; else the last one signed in on this page.
async function prefillAccount() {
  const field = $('signin-account');
  const last = lastAccount();
  if (last) field.value = last;
  focusSignIn();
  try {
    const saved = await getSavedLogin();
    // What the user typed meanwhile wins.
    if (saved && saved.remember && saved.account && field.value === last) {
      field.value = saved.account;
      $('signin-remember').checked = true;
      focusSignIn();
    }
  } catch (_) { /* the form works without it */ }
}

function focusSignIn() {
  if ($('account-view').hidden || $('signin-panel').hidden) return;
  const active = document.activeElement;
  if (active && active !== document.body && $('account-view').contains(active) &&
      active !== $('signin-account')) return;
  ($('signin-account').value ? $('signin-password') : $('signin-account')).focus();
}

// ---- tabs ----------------------------------------------------------------------------------

let serverInfoAsked = false;

// name: signin, register, or reset (a new password, under the sign-in tab).
function showTab(name, { focus = true } = {}) {
  const signin = name !== 'register';
  $('tab-signin').setAttribute('aria-selected', String(signin));
  $('tab-register').setAttribute('aria-selected', String(!signin));
  $('tab-signin').tabIndex = signin ? 0 : -1;
  $('tab-register').tabIndex = signin ? -1 : 0;
  $('signin-panel').hidden = name !== 'signin';
  $('register-panel').hidden = name !== 'register';
  $('reset-panel').hidden = name !== 'reset';
  if (name === 'register') describeServer();
  if (focus) $({ signin: 'signin-account', register: 'reg-email', reset: 'reset-email' }[name]).focus();
}

$('tab-signin').addEventListener('click', () => showTab('signin'));
$('tab-register').addEventListener('click', () => showTab('register'));
for (const tab of [$('tab-signin'), $('tab-register')]) {
  tab.addEventListener('keydown', (ev) => {
    if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
    ev.preventDefault();
    const next = tab.id === 'tab-signin' ? 'register' : 'signin';
    showTab(next, { focus: false });
    $(`tab-${next}`).focus();
  });
}

// What the account server says about registering; a server that cannot answer leaves the hint out
// (sending a code will say what is wrong).
async function describeServer() {
  if (serverInfoAsked) return;
  serverInfoAsked = true;
  const hint = $('register-hint');
  try {
    const info = await getServerInfo();
    const notes = [];
    if (info && info.registration_open === false) notes.push('This account server takes no new accounts.');
    if (info && info.email_codes === false) {
      notes.push('This account server does not send e-mail: its owner finds the code in the server\'s output.');
    }
    hint.textContent = notes.join(' ');
    hint.hidden = notes.length === 0;
  } catch (_) {
    serverInfoAsked = false;
  }
}

// ---- sign-in -------------------------------------------------------------------------------

$('signin-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const password = $('signin-password');
  const reply = await act($('signin-message'), [$('signin-submit')], 'Signing in…', () => signIn({
    account: $('signin-account').value.trim(),
    password: password.value,
    keepSignedIn: $('signin-keep').checked,
    remember: $('signin-remember').checked,
  }), 'Signed in.');
  password.value = '';
  if (reply) await adopt(reply.me, $('signin-message'));
  else ($('signin-account').value.trim() ? password : $('signin-account')).focus();
});

// After a successful sign-in or registration: the reply's session, else the one the app reports.
async function adopt(me, line) {
  let session = me;
  if (!session || !session.logged_in) {
    try { session = await getSession(); } catch (err) { sayInSight(line, err.message, 'error'); return; }
  }
  if (session && session.logged_in) {
    showSignedIn(session);
    tellOtherTabs();
  } else {
    sayInSight(line, 'Engram did not keep the session. Try signing in again.', 'error');
  }
}

// ---- registration --------------------------------------------------------------------------

$('reg-send-code').addEventListener('click', async () => {
  const reply = await act($('register-message'), [$('reg-send-code')], 'Sending a code…',
    () => sendCode($('reg-email').value.trim()), 'A code is on its way.');
  if (reply) $('reg-code').focus();
});

$('reg-verify').addEventListener('click', async () => {
  const reply = await act($('register-message'), [$('reg-verify')], 'Checking the code…',
    () => verifyCode($('reg-email').value.trim(), $('reg-code').value.trim()), 'The code is right.');
  if (reply) $('reg-username').focus();
});

$('register-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const line = $('register-message');
  const password = $('reg-password');
  const again = $('reg-password2');
  if (password.value !== again.value) {
    sayInSight(line, 'The two passwords differ.', 'error');
    again.value = '';
    again.focus();
    return;
  }
  const reply = await act(line, [$('reg-submit')], 'Creating the account…', () => register({
    email: $('reg-email').value.trim(),
    username: $('reg-username').value.trim(),
    password: password.value,
    code: $('reg-code').value.trim(),
    keepSignedIn: $('reg-keep').checked,
    remember: $('reg-remember').checked,
  }), 'Registered.');
  password.value = '';
  again.value = '';
  if (reply) await adopt(reply.me, line);
  else password.focus();
});

// ---- a new password with an e-mailed code ---------------------------------------------------

$('forgot-btn').addEventListener('click', () => {
  const account = $('signin-account').value.trim();
  if (account.includes('@') && !$('reset-email').value) $('reset-email').value = account;
  showTab('reset');
});
$('reset-back').addEventListener('click', () => {
  showTab('signin', { focus: false });
  focusSignIn();
});

$('reset-send-code').addEventListener('click', async () => {
  const reply = await act($('reset-message'), [$('reset-send-code')], 'Sending a code…',
    () => sendCode($('reset-email').value.trim()), 'A code is on its way.');
  if (reply) $('reset-code').focus();
});

$('reset-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const line = $('reset-message');
  const password = $('reset-password');
  const again = $('reset-password2');
  if (password.value !== again.value) {
    sayInSight(line, 'The two passwords differ.', 'error');
    again.value = '';
    again.focus();
    return;
  }
  const reply = await act(line, [$('reset-submit')], 'Setting the new password…', () => resetPassword({
    email: $('reset-email').value.trim(),
    code: $('reset-code').value.trim(),
    password: password.value,
  }), 'The new password is set.');
  password.value = '';
  again.value = '';
  if (reply) await adopt(null, line);
  else password.focus();
});

// ---- the signed-in account panel -----------------------------------------------------------

function openPanel() {
  $('account-panel').hidden = false;
  $('account-btn').setAttribute('aria-expanded', 'true');
  say($('account-panel-message'), '');
  $('signout-btn').focus();
}

function closePanel({ restoreFocus = false } = {}) {
  resetDelete();
  $('account-panel').hidden = true;
  $('account-btn').setAttribute('aria-expanded', 'false');
  if (restoreFocus) $('account-btn').focus();
}

$('account-btn').addEventListener('click', () => {
  if ($('account-panel').hidden) openPanel();
  else closePanel();
});
$('account-close').addEventListener('click', () => closePanel({ restoreFocus: true }));
$('account-panel').addEventListener('keydown', (ev) => {
  if (ev.key !== 'Escape') return;
  ev.preventDefault();
  ev.stopPropagation();
  if (!$('delete-confirm-bar').hidden) {
    $('delete-confirm-bar').hidden = true;
    $('delete-password').focus();
  } else {
    closePanel({ restoreFocus: true });
  }
});

$('signout-btn').addEventListener('click', async () => {
  const reply = await act($('account-panel-message'), [$('signout-btn'), $('delete-account-btn')],
    'Signing out…', () => signOut(), 'Signed out.');
  if (reply) {
    showSignedOut('Signed out.');
    tellOtherTabs();
  }
});

function resetDelete() {
  $('delete-account-form').hidden = true;
  $('delete-confirm-bar').hidden = true;
  $('delete-password').value = '';
  $('delete-account-btn').hidden = false;
}

$('delete-account-btn').addEventListener('click', () => {
  $('delete-account-btn').hidden = true;
  $('delete-account-form').hidden = false;
  say($('account-panel-message'), '');
  $('delete-password').focus();
});
$('delete-cancel').addEventListener('click', () => {
  resetDelete();
  $('delete-account-btn').focus();
});

// The password is asked first, then one more, explicit confirmation before anything is sent.
$('delete-account-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  if (!$('delete-password').value) {
    sayInSight($('account-panel-message'), 'Enter your password to delete the account.', 'error');
    $('delete-password').focus();
    return;
  }
  say($('account-panel-message'), '');
  const who = current && (current.username || current.email);
  $('delete-confirm-text').textContent = `Delete the account ${who ? `“${who}”` : ''} on the account server and ` +
    'erase all its records on this computer? This cannot be undone.';
  $('delete-confirm-bar').hidden = false;
  $('delete-account-go').focus();
});
$('delete-account-back').addEventListener('click', () => {
  $('delete-confirm-bar').hidden = true;
  $('delete-password').focus();
});
$('delete-account-go').addEventListener('click', async () => {
  const password = $('delete-password');
  const reply = await act($('account-panel-message'), [$('delete-account-go'), $('signout-btn')],
    'Deleting the account…', () => deleteAccount(password.value), 'Account deleted.');
  $('delete-confirm-bar').hidden = true;
  if (reply) {
    password.value = '';
    setLastAccount('');
    $('signin-account').value = '';
    $('signin-remember').checked = false;
    showSignedOut('The account was deleted, and its records on this computer were erased.');
    tellOtherTabs();
  } else {
    password.value = '';
    password.focus();
  }
});

// A call of another view found nobody signed in (the session ended or was ended elsewhere);
// the app may say why (the account was deleted on another device).
document.addEventListener(SIGNED_OUT_EVENT, async () => {
  if (current === null) return;
  let reason = '';
  try { reason = (await getSession()).signed_out_reason || ''; } catch (_) { /* the plain message does */ }
  if (current !== null) showSignedOut(reason || 'You are signed out. Sign in to see your records.', 'error');
});

// The session may have changed elsewhere (another tab, Engram's window, another device): the
// view follows what the app says now. A tab that shows the same session is left as it is.
let following = false;
// Set once start() has shown the first view; until then there is nothing to follow.
let started = false;
async function followSession() {
  if (following || !started) return;
  following = true;
  try {
    const session = await getSession();
    if (session && session.logged_in) {
      if (!current || current.id !== session.id) showSignedIn(session);
    } else if (current !== null) {
      showSignedOut((session && session.signed_out_reason) || 'You are signed out. Sign in to see your records.',
        'error');
    }
  } catch (_) {
    // Engram cannot be reached: the health pill says so; the next reading asks again.
  } finally {
    following = false;
  }
}

window.addEventListener('storage', (ev) => {
  if (ev.key === SESSION_CHANGED_KEY) followSession();
});
document.addEventListener(HEALTH_EVENT, () => followSession());

// Asks the app who is signed in and shows the matching view.
async function start() {
  say($('signin-message'), '');
  try {
    const session = await getSession();
    if (session && session.logged_in) showSignedIn(session);
    else if (session && session.signed_out_reason) showSignedOut(session.signed_out_reason, 'error');
    else showSignedOut();
    if (session && session.email_enabled === false) {
      $('register-hint').textContent = 'This Engram has no account server set and cannot send codes.';
      $('register-hint').hidden = false;
    }
  } catch (err) {
    showSignedOut(err.message, 'error');
  }
  started = true;
}

start();
