// The question box (#search-form) and its answer (#search-result): the answer with the records
// it drew on (sources) and the passages of them that matched (references), each opening its
// record through OPEN_RECORD_EVENT. The answer on show is raised as SEARCH_RESULT_EVENT.
import { RECORDS_CHANGED_EVENT, SEARCH_RESULT_EVENT, openRecord, searchRecords } from './api.js';
import { $, actsAsButton, clear, el, formatTime } from './dom.js';
import { recordTitle } from './record_parts.js';

function searchFilters() {
  const filters = {};
  const from = $('sf-from').value;
  const to = $('sf-to').value;
  if (from) filters.from = from + 'T00:00:00';
  if (to) filters.to = to + 'T23:59:59';
  if ($('sf-content-type').value) filters.content_type = $('sf-content-type').value;
  if ($('sf-source-type').value) filters.source_type = $('sf-source-type').value;
  if ($('sf-tag').value) filters.tag = $('sf-tag').value;
  if ($('sf-todo').checked) filters.todo_only = true;
  return Object.keys(filters).length ? filters : undefined;
}

// How a reference was found: a similarity score only for a match by meaning; without the AI's
// vectors records match by their words, and a score of 0 would say nothing.
function howMatched(ref) {
  switch (ref.matched_by) {
    case 'meaning': return 'score ' + Number(ref.score || 0).toFixed(2);
    case 'filters': return 'matched by date or filters';
    case 'relation': return 'related record';
    default: return 'matched by words';
  }
}

// The question whose results are on show, asked again when records change under them.
let lastSearch = null;
let searchSeq = 0;

$('search-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  if (!$('search-input').value.trim()) {
    // Said where the question goes, not in a banner over the page.
    searchSeq += 1;
    lastSearch = null;
    showSearchMessage('Please enter a question.');
    $('search-input').focus();
    return;
  }
  runSearch($('search-input').value, searchFilters());
});

// A message in place of an answer: the question was empty or could not be answered.
function showSearchMessage(text) {
  const box = $('search-result');
  box.hidden = false;
  box.dataset.state = 'error';
  $('search-answer').className = 'answer failed';
  $('search-answer').textContent = text;
  clear($('search-sources'));
  clear($('search-references'));
  $('search-sources-block').hidden = true;
  $('search-references-block').hidden = true;
}

async function runSearch(query, filters) {
  const seq = ++searchSeq;
  const button = $('search-submit');
  const box = $('search-result');
  const answer = $('search-answer');
  button.disabled = true;
  box.hidden = false;
  box.dataset.state = 'busy';
  answer.className = 'answer unsure';
  answer.textContent = 'Searching…';
  clear($('search-sources'));
  clear($('search-references'));
  $('search-sources-block').hidden = true;
  $('search-references-block').hidden = true;
  try {
    const body = { query, limit: 5 };
    if (filters) body.filters = filters;
    const reply = await searchRecords(body);
    if (seq !== searchSeq) return;
    lastSearch = { query, filters };
    answer.className = 'answer' + (reply.confident ? '' : ' unsure');
    answer.textContent = reply.answer || 'No answer.';
    // The sources in the order the matches below rank them, best first; a source with no match
    // of its own keeps its place after them.
    const rank = new Map((reply.results || []).map((ref, i) => [ref.record_id, i]));
    const sources = (reply.sources || []).map((item, i) => ({ item, i }))
      .sort((a, b) => (rank.get(a.item.id) ?? Infinity) - (rank.get(b.item.id) ?? Infinity) || a.i - b.i)
      .map(({ item }) => item);
    for (const item of sources) {
      $('search-sources').append(el('li', {
        dataset: { id: item.id },
        ...actsAsButton(() => openRecord(item.id)),
      }, el('strong', { text: recordTitle(item) }), ' ', el('span', { class: 'muted', text: formatTime(item.created_at) })));
    }
    for (const ref of reply.results || []) {
      const chunk = (ref.matched_chunks || [])[0];
      $('search-references').append(el('li', {
        dataset: { id: ref.record_id },
        ...actsAsButton(() => openRecord(ref.record_id)),
      },
      el('span', { class: 'score', text: howMatched(ref) }),
      el('strong', { text: ref.title || 'Untitled' }),
      ' ',
      el('span', { class: 'muted', text: `${ref.content_type} · ${formatTime(ref.created_at)}` }),
      chunk && chunk.text ? el('blockquote', { text: chunk.text }) : null));
    }
    $('search-sources-block').hidden = !(reply.sources || []).length;
    $('search-references-block').hidden = !(reply.results || []).length;
    box.dataset.state = 'done';
    document.dispatchEvent(new CustomEvent(SEARCH_RESULT_EVENT, { detail: { query, reply } }));
  } catch (err) {
    if (seq !== searchSeq) return;
    lastSearch = null;
    if (err && err.signedOut) {
      box.hidden = true;
      return;
    }
    showSearchMessage(err.message);
  } finally {
    if (seq === searchSeq) button.disabled = false;
  }
}

// Records deleted or merged away: the results on show are dropped at once (a click would
// only find them gone) and the question is asked again, as its answer may have drawn on them.
document.addEventListener(RECORDS_CHANGED_EVENT, (ev) => {
  const removed = (ev.detail && ev.detail.removed) || [];
  if (!removed.length || !lastSearch || $('search-result').hidden) return;
  runSearch(lastSearch.query, lastSearch.filters);
});

// Signing out leaves no question or answer of the account on show.
export function forgetSearch() {
  searchSeq += 1;
  lastSearch = null;
  $('search-result').hidden = true;
  $('search-input').value = '';
}
