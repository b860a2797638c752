// The tab bar over the page's views: each tab names its view's panel in aria-controls ("records"
// is #main-view, app.js; every other view is the section #view-<name>, owned by the module of that
// name). Only one view shows at a time; the tabs show while someone is signed in. Showing a view
// raises VIEW_EVENT on the document with detail { view: name } so its module can load what it
// shows. A record opened from anywhere (OPEN_RECORD_EVENT) shows in the records view.
import { OPEN_RECORD_EVENT, SESSION_EVENT } from './api.js';

export const VIEW_EVENT = 'engram:view';

const tabs = () => Array.from(document.querySelectorAll('#view-tabs [data-view]'));
const panelOf = (name) => {
  const tab = tabs().find((t) => t.dataset.view === name);
  return tab ? document.getElementById(tab.getAttribute('aria-controls')) : null;
};
let current = 'records';

export function currentView() { return current; }

export function showView(name) {
  if (!panelOf(name)) return;
  current = name;
  for (const tab of tabs()) {
    const on = tab.dataset.view === name;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
    const panel = panelOf(tab.dataset.view);
    if (panel) panel.hidden = !on;
  }
  document.dispatchEvent(new CustomEvent(VIEW_EVENT, { detail: { view: name } }));
}

const bar = document.getElementById('view-tabs');
bar.addEventListener('click', (ev) => {
  const tab = ev.target.closest('[data-view]');
  if (tab) showView(tab.dataset.view);
});
bar.addEventListener('keydown', (ev) => {
  if (ev.key !== 'ArrowRight' && ev.key !== 'ArrowLeft') return;
  const list = tabs();
  const at = list.findIndex((tab) => tab.dataset.view === current);
  const next = list[(at + (ev.key === 'ArrowRight' ? 1 : list.length - 1)) % list.length];
  showView(next.dataset.view);
  next.focus();
});

// Signing in starts on the records; signing out hides every view.
document.addEventListener(SESSION_EVENT, (ev) => {
  const signedIn = !!(ev.detail && ev.detail.signedIn);
  bar.hidden = !signedIn;
  if (signedIn) {
    showView('records');
    return;
  }
  current = 'records';
  for (const tab of tabs()) {
    const panel = panelOf(tab.dataset.view);
    if (panel) panel.hidden = true;
  }
});

document.addEventListener(OPEN_RECORD_EVENT, () => {
  if (!bar.hidden && current !== 'records') showView('records');
});
