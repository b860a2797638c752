// What the records view shows of a record in every place: its title, its processing state and
// its picture. Pictures are fetched with the token header and shown as blob URLs.
import { getRecordFile } from './api.js';
import { el } from './dom.js';
import { aiMode } from './health.js';

export function recordTitle(item) {
  const title = (item.title || '').trim();
  if (title) return title;
  const first = (item.content || '').trim().split('\n')[0];
  if (first) return first.length > 80 ? first.slice(0, 80) + '…' : first;
  return item.file_name || 'Untitled';
}

// A record's processing and search-index state in the words every place uses (the list's chip,
// the open record's facts): { text, kind (the chip's class), title (what it means) }. Not
// embedded for want of an AI is no failure: the record is found by its words.
export function indexState(item) {
  if (item.status !== 'ready') return { text: 'processing', kind: 'state', title: 'Being read and given a title and tags' };
  if (aiMode() === 'rules' && item.index_status === 'pending') {
    return { text: 'full-text only', kind: '', title: 'Found by its words; embedded once there is an AI' };
  }
  if (item.index_status === 'pending' || item.index_status === 'indexing') {
    return { text: 'indexing', kind: 'state', title: 'Being embedded for search by meaning' };
  }
  if (item.index_status === 'failed') return { text: 'not indexed', kind: 'failed', title: item.index_error || '' };
  return { text: 'indexed', kind: '', title: 'Found by its words and by meaning' };
}

// The chip of a record whose state is worth a look: every state but indexed.
export function stateChip(item) {
  const state = indexState(item);
  if (state.text === 'indexed') return null;
  return el('span', { class: state.kind ? `chip ${state.kind}` : 'chip', text: state.text, title: state.title || null });
}

export function isImage(item) {
  return !!item.file_url && (item.content_type === 'image' || /^image\//i.test(item.mime_type || ''));
}

// One blob URL per version of a record's file: key id|updated_at.
const blobUrls = new Map();

export async function attachmentUrl(item) {
  const key = item.id + '|' + item.updated_at;
  if (blobUrls.has(key)) return blobUrls.get(key);
  const promise = getRecordFile(item.file_url).then((blob) => URL.createObjectURL(blob));
  blobUrls.set(key, promise);
  promise.catch(() => blobUrls.delete(key));
  return promise;
}

// Signing out leaves no picture of the account behind.
export function forgetAttachments() {
  for (const promise of blobUrls.values()) promise.then((url) => URL.revokeObjectURL(url), () => {});
  blobUrls.clear();
}
