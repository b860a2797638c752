// Changes made anywhere: Engram counts its writes to records (GET /api/changes), whoever made
// them (a sync that pulled records, the collector, a capture through the API, the AI's results,
// another tab, this page). While someone is signed in and the page is shown, this module asks
// for the count every few seconds, and at once when the window gets the focus or the tab is
// shown again; when the count has moved it raises CHANGES_EVENT (api.js) and the views read
// again what they show, leaving drafts and open edits as they are. The count is asked like every
// other call, with the token in the X-Engram-Token header.
import { CHANGES_EVENT, SESSION_EVENT, getChanges } from './api.js';

// How often the count is asked while the page is shown: a change shows within this and the
// time the views take to read again.
const POLL_MS = 2000;

let signedIn = false;
// The count as last read; null until the first answer of this session.
let last = null;
let timer = 0;
let asking = false;
// A tab from an earlier start of Engram: its token is refused, and asking again cannot help.
let refused = false;

function schedule() {
  clearTimeout(timer);
  timer = 0;
  if (signedIn && !refused && !document.hidden) timer = setTimeout(ask, POLL_MS);
}

async function ask() {
  clearTimeout(timer);
  timer = 0;
  if (!signedIn || refused || document.hidden || asking) return;
  asking = true;
  try {
    const reply = await getChanges();
    const count = reply && typeof reply.changes === 'number' ? reply.changes : null;
    // The first answer of a session raises the event too: a change made while the views read
    // their first page is not lost.
    if (signedIn && count !== null && count !== last) {
      last = count;
      document.dispatchEvent(new CustomEvent(CHANGES_EVENT, { detail: {} }));
    }
  } catch (err) {
    // Engram out of reach says so in the health pill; a refused token in every view.
    if (err && err.tokenRefused) refused = true;
  } finally {
    asking = false;
    schedule();
  }
}

document.addEventListener(SESSION_EVENT, (ev) => {
  signedIn = !!(ev.detail && ev.detail.signedIn);
  last = null;
  refused = false;
  if (signedIn) ask();
  else schedule();
});

// Shown again, or given the focus: what changed meanwhile shows at once.
document.addEventListener('visibilitychange', () => {
  if (document.hidden) schedule();
  else ask();
});
window.addEventListener('focus', () => ask());
