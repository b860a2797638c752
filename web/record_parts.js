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

// Not embedded for want of an AI is no failure: the record is found by its words.
export function stateChip(item) {
  if (item.status !== 'ready') return el('span', { class: 'chip state', text: 'processing' });
  if (aiMode() === 'rules' && item.index_status === 'pending') {
    return el('span', { class: 'chip', text: 'full-text only', title: 'Found by its words; embedded once there is an AI' });
  }
  if (item.index_status === 'pending' || item.index_status === 'indexing') return el('span', { class: 'chip state', text: 'indexing' });
  if (item.index_status === 'failed') return el('span', { class: 'chip failed', text: 'not indexed', title: item.index_error || '' });
  return null;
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
