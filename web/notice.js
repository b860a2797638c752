// The notice line under the top bar (#notice): outcomes and errors of the records view and the
// window's buttons. An outcome goes away by itself; an error stays until it is dismissed.
import { $ } from './dom.js';

const NOTICE_MS = 5000;

let noticeTimer = 0;

// kind: 'info' or 'error'. stay: the notice waits to be dismissed (what to read at leisure).
export function notify(message, kind = 'info', { stay = kind === 'error' } = {}) {
  const box = $('notice');
  $('notice-text').textContent = message;
  box.classList.toggle('error', kind === 'error');
  box.hidden = false;
  clearTimeout(noticeTimer);
  if (!stay) noticeTimer = setTimeout(() => { box.hidden = true; }, NOTICE_MS);
}

// Nobody signed in is no error here: the account view takes over (account.js).
export function showError(err) {
  if (err && err.signedOut) return;
  notify(err && err.message ? err.message : String(err), 'error');
}

$('notice-close').addEventListener('click', () => { $('notice').hidden = true; });
