// Helpful / not helpful under a search answer (#search-feedback inside #search-result). The
// records view raises SEARCH_RESULT_EVENT with the question and the reply it shows; a verdict
// is sent once per answer together with the results that were on show.
import { SEARCH_RESULT_EVENT, sendSearchFeedback } from './api.js';
import { $ } from './dom.js';

const block = $('search-feedback');
const result = $('search-result');
const buttons = [$('search-feedback-good'), $('search-feedback-wrong')];
const status = $('search-feedback-status');

// The answer the buttons speak about; null while none is on show.
let shown = null;

// The verdict's line stays in place while empty, so that a screen reader hears what comes in it.
function setStatus(text, state) {
  status.textContent = text;
  if (state) status.dataset.state = state;
  else delete status.dataset.state;
}

function hide() {
  shown = null;
  block.hidden = true;
}

document.addEventListener(SEARCH_RESULT_EVENT, (ev) => {
  const { query, reply } = ev.detail || {};
  if (!query || !reply) return hide();
  shown = { query, results: Array.isArray(reply.results) ? reply.results : [] };
  for (const b of buttons) {
    b.disabled = false;
    b.setAttribute('aria-pressed', 'false');
  }
  setStatus('');
  block.hidden = false;
});

// A new search, a failed one or a cleared one takes the answer away, and its verdict with it.
new MutationObserver(() => {
  if (result.hidden || result.dataset.state !== 'done') hide();
}).observe(result, { attributes: true, attributeFilter: ['hidden', 'data-state'] });

for (const button of buttons) {
  button.addEventListener('click', async () => {
    if (!shown) return;
    const answer = shown;
    for (const b of buttons) b.disabled = true;
    button.setAttribute('aria-pressed', 'true');
    setStatus('Sending…', 'working');
    try {
      await sendSearchFeedback({ query: answer.query, verdict: button.dataset.verdict, results: answer.results });
      if (shown !== answer) return;
      setStatus(button.dataset.verdict === 'good' ? 'Thanks, noted as helpful.' : 'Thanks, noted as not helpful.', 'done');
    } catch (err) {
      if (shown !== answer) return;
      button.setAttribute('aria-pressed', 'false');
      for (const b of buttons) b.disabled = false;
      setStatus(`The verdict could not be saved: ${err.message}`, 'error');
    }
  });
}
