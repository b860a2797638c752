// Merging records: the records picked with the list's check boxes (2 to 5, none with a file)
// become one new record through the merge button (#merge-btn) and its confirmation
// (#merge-confirm); the picked records are deleted. The record list owns the check boxes and
// asks here what is picked; a merge is told to every view as RECORDS_CHANGED_EVENT, and the new
// record opens.
import { RECORDS_CHANGED_EVENT, mergeRecords, openRecord, recordsChanged } from './api.js';
import { $ } from './dom.js';
import { aiMode } from './health.js';
import { notify, showError } from './notice.js';
import { recordTitle } from './record_parts.js';

// The records picked for merging, in the order they were picked: id -> { title, hasFile }.
const selected = new Map();

export function isSelected(id) { return selected.has(id); }

export function setSelected(item, on) {
  if (on) selected.set(item.id, { title: recordTitle(item), hasFile: !!item.file_url });
  else selected.delete(item.id);
  updateMergeButton();
}

// A deleted record is picked no more; the merge button follows when the list is drawn again.
document.addEventListener(RECORDS_CHANGED_EVENT, (ev) => {
  for (const id of (ev.detail && ev.detail.removed) || []) selected.delete(id);
});

// A merged record holds text only: records with a file are never offered for merging.
const MERGE_FILE_HINT = 'Records with an image or file cannot be merged: their files would be lost.';

export function updateMergeButton() {
  const n = selected.size;
  const withFile = [...selected.values()].some((s) => s.hasFile);
  const button = $('merge-btn');
  button.textContent = n ? `Merge (${n})` : 'Merge';
  button.disabled = n < 2 || n > 5 || withFile;
  button.title = withFile ? MERGE_FILE_HINT
    : n > 5 ? 'Select at most 5 records' : 'Select 2 to 5 records to merge them into one';
  const hint = $('merge-hint');
  hint.textContent = withFile ? MERGE_FILE_HINT : '';
  hint.hidden = !withFile;
  if (button.disabled) $('merge-confirm').hidden = true;
}

$('merge-btn').addEventListener('click', () => {
  $('merge-confirm-text').textContent = `Merge ${selected.size} records into one new record? The originals are deleted.`;
  $('merge-confirm').hidden = false;
});
$('merge-cancel').addEventListener('click', () => { $('merge-confirm').hidden = true; });
$('merge-go').addEventListener('click', async () => {
  const button = $('merge-go');
  const bar = $('merge-confirm');
  const question = $('merge-confirm-text').textContent;
  button.disabled = true;
  $('merge-cancel').disabled = true;
  bar.dataset.state = 'working';
  $('merge-confirm-text').textContent = aiMode() === 'rules' ? 'Merging the records…'
    : 'Merging the records: the AI writes the new one…';
  try {
    const ids = [...selected.keys()];
    const merged = await mergeRecords(ids);
    selected.clear();
    bar.hidden = true;
    notify(`Merged into “${recordTitle(merged)}”.`);
    recordsChanged({ ids: [merged.id], removed: ids, links: true });
    openRecord(merged.id);
  } catch (err) {
    showError(err);
  } finally {
    delete bar.dataset.state;
    $('merge-confirm-text').textContent = question;
    button.disabled = false;
    $('merge-cancel').disabled = false;
  }
});

// Signing out leaves nothing picked.
export function forgetSelection() {
  selected.clear();
  $('merge-confirm').hidden = true;
}
