// The records view (#main-view): capture, search, the record list (with merging) and the open
// record, shown while someone is signed in (account.js decides). Each part is a module of its own
// that imports none of the others: they talk through the events of api.js (a record to open, the
// record on show, records changed). This module owns the parts: it shows and empties them as the
// session comes and goes, and holds the view's keyboard shortcuts.
// Record text may come from sync or other devices: it is only ever shown through textContent.
import { SESSION_EVENT, SETTINGS_EVENT } from './api.js';
import { $ } from './dom.js';
import { loadHealth } from './health.js';
import { forgetCapture } from './capture.js';
import { forgetSearch } from './search.js';
import { forgetList, loadRecords, loadRelationMeta, loadTags } from './record_list.js';
import { forgetSelection } from './merge.js';
import { closeDetail, coversWindow, forgetDetail, openRecordId } from './record_detail.js';
import { forgetAttachments } from './record_parts.js';
import './export.js';

// ---- keyboard ----------------------------------------------------------------------------

const NOT_TYPED_INTO = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color', 'image']);
function isTypingField(node) {
  if (!(node instanceof Element)) return false;
  if (node.isContentEditable || node.matches('textarea, select')) return true;
  return node.matches('input') && !NOT_TYPED_INTO.has(node.type);
}

document.addEventListener('keydown', (ev) => {
  if (ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const typing = isTypingField(ev.target);
  if (ev.key === 'Escape' && openRecordId()) {
    // A field of the open record keeps what was typed: the first Escape only leaves the field;
    // the next one asks first when an edit holds changes.
    if (typing && $('detail').contains(ev.target)) {
      ev.target.blur();
      return;
    }
    // Beside the record, a field keeps its own Escape (clearing a search) unless the record
    // covers the window and the field cannot be seen.
    if (typing && !coversWindow()) return;
    ev.preventDefault();
    closeDetail({ restoreFocus: true });
  } else if (ev.key === '/' && !typing && !$('main-view').hidden) {
    ev.preventDefault();
    if (openRecordId() && coversWindow()) {
      closeDetail();
      // An edit with changes asks first; the question keeps the keyboard.
      if (openRecordId()) return;
    }
    $('search-input').focus();
    $('search-input').select();
  }
});

// ---- who is signed in -------------------------------------------------------------------

// Signing out leaves nothing of the account on show: lists, results, the open record, pictures.
function forgetShownRecords() {
  forgetSelection();
  forgetList();
  forgetDetail();
  forgetSearch();
  forgetCapture();
  forgetAttachments();
}

// Saved AI settings change what processing uses.
document.addEventListener(SETTINGS_EVENT, () => loadHealth());

document.addEventListener(SESSION_EVENT, (ev) => {
  const signedIn = !!(ev.detail && ev.detail.signedIn);
  const wasShown = !$('main-view').hidden;
  $('main-view').hidden = !signedIn;
  $('export-btn').hidden = !signedIn;
  // The account decides whether AI runs through the account server.
  loadHealth();
  if (!signedIn) {
    forgetShownRecords();
    return;
  }
  if (wasShown) return;
  $('capture-text').focus();
  loadRecords();
  loadTags();
  loadRelationMeta();
});

forgetDetail();
