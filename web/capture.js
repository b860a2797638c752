// The capture box (#capture-form): a note and at most one image, attached through the file
// picker, by dropping or by pasting. A saved capture is followed on its line of #capture-status
// until its processing and indexing are over; the new record is told to the other views as
// RECORDS_CHANGED_EVENT when it is saved and when it is done.
import { captureRecord, getRecord, recordsChanged } from './api.js';
import { $, clear, el } from './dom.js';
import { aiMode } from './health.js';
import { recordTitle } from './record_parts.js';

// How often and how long a new record is followed.
const POLL_MS = 1000;
const POLL_LIMIT = 120;
// The capture route's limit, checked here so a larger file never starts its upload.
const MAX_IMAGE_BYTES = 12 * 1024 * 1024;
const IMAGE_TOO_LARGE = 'The image is larger than 12 MiB.';

let captureFile = null;
let captureThumbUrl = '';

// Refuses a file over the upload limit at once, with the message the server would give.
function setCaptureFile(file) {
  if (file && file.size > MAX_IMAGE_BYTES) {
    const line = addCaptureLine(`${IMAGE_TOO_LARGE} (${file.name || 'pasted image'})`, 'error');
    dropLineLater(line, 12000);
    $('capture-file').value = '';
    return;
  }
  if (captureThumbUrl) URL.revokeObjectURL(captureThumbUrl);
  captureThumbUrl = '';
  captureFile = file;
  $('capture-preview').hidden = !file;
  if (file) {
    captureThumbUrl = URL.createObjectURL(file);
    $('capture-thumb').src = captureThumbUrl;
    $('capture-file-name').textContent = file.name || 'pasted image';
  } else {
    $('capture-thumb').removeAttribute('src');
    $('capture-file-name').textContent = '';
    $('capture-file').value = '';
  }
}

function firstImage(files) {
  for (const file of files || []) if (file && /^image\//i.test(file.type)) return file;
  return null;
}

$('capture-file').addEventListener('change', (ev) => {
  const file = ev.target.files && ev.target.files[0];
  if (file) setCaptureFile(file);
});
$('capture-file-remove').addEventListener('click', () => setCaptureFile(null));

const captureForm = $('capture-form');
let dragDepth = 0;
captureForm.addEventListener('dragenter', (ev) => {
  if (!ev.dataTransfer || !Array.from(ev.dataTransfer.types).includes('Files')) return;
  ev.preventDefault();
  dragDepth += 1;
  captureForm.classList.add('dragging');
});
captureForm.addEventListener('dragover', (ev) => {
  if (ev.dataTransfer && Array.from(ev.dataTransfer.types).includes('Files')) {
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
  }
});
captureForm.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) captureForm.classList.remove('dragging');
});
captureForm.addEventListener('drop', (ev) => {
  ev.preventDefault();
  dragDepth = 0;
  captureForm.classList.remove('dragging');
  const files = ev.dataTransfer ? ev.dataTransfer.files : null;
  const file = firstImage(files) || (files && files[0]) || null;
  if (file) setCaptureFile(file);
});
// A file dropped beside the capture box must not make the window navigate to it.
window.addEventListener('dragover', (ev) => ev.preventDefault());
window.addEventListener('drop', (ev) => ev.preventDefault());

document.addEventListener('paste', (ev) => {
  if ($('main-view').hidden) return;
  const items = ev.clipboardData ? Array.from(ev.clipboardData.items) : [];
  for (const item of items) {
    if (item.kind === 'file' && /^image\//i.test(item.type)) {
      const blob = item.getAsFile();
      if (!blob) continue;
      const ext = (item.type.split('/')[1] || 'png').replace(/[^a-z0-9]/gi, '');
      const file = new File([blob], `pasted-image.${ext}`, { type: item.type });
      setCaptureFile(file);
      ev.preventDefault();
      return;
    }
  }
});

$('capture-text').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
    ev.preventDefault();
    captureForm.requestSubmit();
  }
});

captureForm.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const button = $('capture-submit');
  if (captureFile && captureFile.size > MAX_IMAGE_BYTES) {
    dropLineLater(addCaptureLine(IMAGE_TOO_LARGE, 'error'), 12000);
    return;
  }
  const form = new FormData();
  form.append('content', $('capture-text').value);
  if (captureFile) form.append('file', captureFile, captureFile.name || 'image');
  button.disabled = true;
  const line = addCaptureLine('Saving…', 'working');
  try {
    const reply = await captureRecord(form);
    $('capture-text').value = '';
    setCaptureFile(null);
    line.dataset.id = reply.id;
    setCaptureLine(line, reply.message || 'Saved. Processing…', 'working');
    recordsChanged({ ids: [reply.id] });
    pollCapture(reply.id, line);
  } catch (err) {
    setCaptureLine(line, err.message, 'error');
    dropLineLater(line, 12000);
  } finally {
    button.disabled = false;
  }
});

// One line per action: a new one takes the place of every line whose action is over, so an
// old error or outcome never stands under a new message; captures still running keep theirs.
function addCaptureLine(text, kind) {
  for (const old of [...$('capture-status').children]) {
    if (old.dataset.state !== 'working') old.remove();
  }
  const line = el('li', {});
  setCaptureLine(line, text, kind);
  $('capture-status').prepend(line);
  return line;
}

function setCaptureLine(line, text, kind) {
  line.className = kind || '';
  line.dataset.state = kind || 'done';
  line.textContent = text;
}

function dropLineLater(line, ms) { setTimeout(() => line.remove(), ms); }

// Follows a new record until its AI processing and its indexing are over.
async function pollCapture(id, line) {
  for (let attempt = 0; attempt < POLL_LIMIT; attempt += 1) {
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    let item;
    try {
      item = await getRecord(id);
    } catch (err) {
      setCaptureLine(line, err.message, 'error');
      dropLineLater(line, 12000);
      return;
    }
    const fullTextOnly = aiMode() === 'rules' && item.index_status === 'pending';
    if (item.status !== 'ready') {
      setCaptureLine(line, aiMode() === 'rules' ? 'Reading it…' : 'Reading it with AI…', 'working');
    } else if (!fullTextOnly && (item.index_status === 'pending' || item.index_status === 'indexing')) {
      setCaptureLine(line, `Indexing “${recordTitle(item)}” for search…`, 'working');
    } else {
      if (item.index_status === 'failed') {
        setCaptureLine(line, `Saved “${recordTitle(item)}”, but indexing failed: ${item.index_error || 'unknown error'}`, 'warn');
      } else if (fullTextOnly) {
        setCaptureLine(line, `Ready: ${recordTitle(item)} (found by its words; no AI to search by meaning)`, 'done');
      } else {
        setCaptureLine(line, `Ready: ${recordTitle(item)}`, 'done');
      }
      dropLineLater(line, 8000);
      recordsChanged({ ids: [id] });
      return;
    }
  }
  setCaptureLine(line, 'Still working in the background; the record is saved.', 'warn');
  dropLineLater(line, 12000);
  recordsChanged({ ids: [id] });
}

// Signing out leaves nothing of the account in the box.
export function forgetCapture() {
  $('capture-text').value = '';
  setCaptureFile(null);
  clear($('capture-status'));
}
