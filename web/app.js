// Engram's page: capture, records, search and the open record, shown while someone is signed in
// (account.js decides). Talks only to the local API described in docs/api.md, through api.js.
// Record text may come from sync or other devices: it is only ever shown through textContent.
import {
  HEALTH_EVENT, SEARCH_RESULT_EVENT, SESSION_EVENT, SETTINGS_EVENT, captureRecord, deleteRecord, exportRecords,
  getHealth, getRecord, getRecordContext, getRecordFile, getRelationMeta, getTags, linkRecord, listRecords,
  mergeRecords, searchRecords, unlinkRecord, updateRecord,
} from './api.js';
import { hasBridge, shareExport } from './bridge.js';

(() => {
  const PAGE_SIZE = 20;
  const POLL_MS = 1000;
  const POLL_LIMIT = 120;
  const TODO_TAG = 'todo';
  // The capture route's limit, checked here so a larger file never starts its upload.
  const MAX_IMAGE_BYTES = 12 * 1024 * 1024;
  const IMAGE_TOO_LARGE = 'The image is larger than 12 MB.';
  const RELATION_TYPES = [
    ['related', 'Related to'],
    ['follows', 'Follows'],
    ['part_of', 'Part of'],
    ['mentions', 'Mentions'],
    ['duplicates', 'Duplicates'],
  ];

  // ---- small DOM helpers -------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  // Builds an element; text always goes in as textContent.
  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key === 'on') for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn);
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key in node && typeof value !== 'string') node[key] = value;
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function clear(node) { node.replaceChildren(); return node; }

  function formatTime(iso) {
    if (!iso) return '';
    const date = new Date(iso);
    if (Number.isNaN(date.getTime())) return iso;
    return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  function recordTitle(item) {
    const title = (item.title || '').trim();
    if (title) return title;
    const first = (item.content || '').trim().split('\n')[0];
    if (first) return first.length > 80 ? first.slice(0, 80) + '…' : first;
    return item.file_name || 'Untitled';
  }

  // The entries of a comma-separated field: trimmed, without blanks and repeats (in any case).
  function splitList(text) {
    const seen = new Set();
    return text.split(',').map((s) => s.trim()).filter((s) => {
      const key = s.toLowerCase();
      if (!s || seen.has(key)) return false;
      seen.add(key);
      return true;
    });
  }

  // ---- notices -----------------------------------------------------------------------------

  let noticeTimer = 0;
  function notify(message, kind = 'info') {
    const box = $('notice');
    $('notice-text').textContent = message;
    box.classList.toggle('error', kind === 'error');
    box.hidden = false;
    clearTimeout(noticeTimer);
    if (kind !== 'error') noticeTimer = setTimeout(() => { box.hidden = true; }, 5000);
  }
  // Nobody signed in is no error here: the account view takes over (account.js).
  function showError(err) {
    if (err && err.signedOut) return;
    notify(err && err.message ? err.message : String(err), 'error');
  }
  $('notice-close').addEventListener('click', () => { $('notice').hidden = true; });

  // ---- attachments (fetched with the token header, shown as blob URLs) ---------------------

  const blobUrls = new Map();
  async function attachmentUrl(item) {
    const key = item.id + '|' + item.updated_at;
    if (blobUrls.has(key)) return blobUrls.get(key);
    const promise = getRecordFile(item.file_url).then((blob) => URL.createObjectURL(blob));
    blobUrls.set(key, promise);
    promise.catch(() => blobUrls.delete(key));
    return promise;
  }

  function isImage(item) {
    return !!item.file_url && (item.content_type === 'image' || /^image\//i.test(item.mime_type || ''));
  }

  // ---- health ------------------------------------------------------------------------------

  // What new records will really be processed with (the health reply's ai_mode), and, with the
  // rules, why there is no AI (its ai_off_reason).
  const RULES_NOTE = ' New records get titles and tags from simple rules and are found by their words only. ' +
    'See Settings, AI, to turn AI on.';
  const AI_MODES = {
    direct: ['AI with your API key', 'Titles, tags and answers come from the AI service set up with your API key.', ''],
    proxy: ['AI through your account', 'Titles, tags and answers come from AI through the Engram account server.', ''],
    rules: ['Rules only · no AI', 'No API key is set and no account is signed in for AI.' + RULES_NOTE, ' off'],
  };
  const RULES_REASONS = {
    no_key: ['Rules only: no API key', 'No API key is set for the AI service.' + RULES_NOTE],
    signed_out: ['Rules only: not signed in', 'AI through the account server needs a signed-in account.' + RULES_NOTE],
    server_without_ai: ['Rules only: the account server offers no AI',
      'The account server has no AI service (its owner can set ENGRAM_SERVER_AI_BASE_URL).' + RULES_NOTE],
  };
  // What the AI can do changes without the page (the account server gains or loses its AI):
  // health is read again this often.
  const HEALTH_RECHECK_MS = 30_000;

  // The AI mode as last read: 'direct', 'proxy', 'rules', or '' before the first answer.
  let aiMode = '';
  let healthTimer = 0;

  async function loadHealth() {
    const pill = $('health');
    clearTimeout(healthTimer);
    try {
      const health = await getHealth();
      const mode = AI_MODES[health.ai_mode] ? health.ai_mode : (health.ai_enabled ? 'direct' : 'rules');
      let [label, explanation, kind] = AI_MODES[mode];
      if (mode === 'rules' && RULES_REASONS[health.ai_off_reason]) [label, explanation] = RULES_REASONS[health.ai_off_reason];
      pill.textContent = label;
      pill.title = explanation;
      pill.className = 'pill' + kind;
      pill.dataset.state = 'ok';
      pill.dataset.aiMode = mode;
      pill.dataset.aiOffReason = health.ai_off_reason || '';
      const before = aiMode;
      aiMode = mode;
      // The AI came: what showed as found by its words only is being embedded now.
      if (before && before !== mode && list.items.length) loadRecords();
      healthTimer = setTimeout(loadHealth, HEALTH_RECHECK_MS);
      document.dispatchEvent(new CustomEvent(HEALTH_EVENT, { detail: { health } }));
    } catch (err) {
      pill.textContent = err.tokenRefused ? 'Old tab' : err.status === 401 ? 'Not authorised' : 'Offline';
      pill.title = err.message;
      pill.className = 'pill bad';
      pill.dataset.state = 'error';
      showError(err);
    }
  }

  // ---- capture -----------------------------------------------------------------------------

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
      loadRecords();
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
      const fullTextOnly = aiMode === 'rules' && item.index_status === 'pending';
      if (item.status !== 'ready') {
        setCaptureLine(line, aiMode === 'rules' ? 'Reading it…' : 'Reading it with AI…', 'working');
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
        loadRecords();
        loadTags();
        if (currentId === id) openDetail(id);
        return;
      }
    }
    setCaptureLine(line, 'Still working in the background; the record is saved.', 'warn');
    dropLineLater(line, 12000);
    loadRecords();
  }

  // ---- search ------------------------------------------------------------------------------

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
      for (const item of reply.sources || []) {
        $('search-sources').append(el('li', {
          dataset: { id: item.id },
          tabindex: '0',
          on: openOnClickOrEnter(item.id),
        }, el('strong', { text: recordTitle(item) }), ' ', el('span', { class: 'muted', text: formatTime(item.created_at) })));
      }
      for (const ref of reply.results || []) {
        const chunk = (ref.matched_chunks || [])[0];
        $('search-references').append(el('li', {
          dataset: { id: ref.record_id },
          tabindex: '0',
          on: openOnClickOrEnter(ref.record_id),
        },
        el('span', { class: 'score', text: 'score ' + Number(ref.score || 0).toFixed(2) }),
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
  function searchRecordsRemoved() {
    if (!lastSearch || $('search-result').hidden) return;
    runSearch(lastSearch.query, lastSearch.filters);
  }

  function openOnClickOrEnter(id) {
    return {
      click: () => openDetail(id),
      keydown: (ev) => { if (ev.key === 'Enter') openDetail(id); },
    };
  }

  // ---- tags and relation metadata ----------------------------------------------------------

  function fillSelect(select, firstLabel, options) {
    const keep = select.value;
    clear(select).append(el('option', { value: '', text: firstLabel }));
    for (const [value, label] of options) select.append(el('option', { value, text: label }));
    if ([...select.options].some((o) => o.value === keep)) select.value = keep;
  }

  async function loadTags() {
    try {
      const reply = await getTags();
      const tags = (reply.categories || []).map((t) => [t, t]);
      fillSelect($('lf-tag'), 'All tags', tags);
      fillSelect($('sf-tag'), 'Any', tags);
    } catch (err) {
      if (err.status !== 401) showError(err);
    }
  }

  async function loadRelationMeta() {
    try {
      const reply = await getRelationMeta();
      const options = [];
      for (const p of reply.projects || []) options.push(['p:' + p.id, `Project: ${p.id} (${p.count})`]);
      for (const e of reply.events || []) options.push(['e:' + e.id, `Event: ${e.id} (${e.count})`]);
      fillSelect($('lf-link'), 'Any project or event', options);
    } catch (err) {
      if (err.status !== 401) showError(err);
    }
  }

  // ---- record list -------------------------------------------------------------------------

  const list = { offset: 0, total: 0, items: [], hasMore: false, failed: false };
  const selected = new Map(); // id -> { title, hasFile }, for merging
  let currentId = '';
  let listSeq = 0;

  function listQuery() {
    const params = new URLSearchParams();
    const link = $('lf-link').value;
    if (link.startsWith('p:')) params.set('project_id', link.slice(2));
    else if (link.startsWith('e:')) params.set('event_id', link.slice(2));
    const text = $('lf-text').value.trim();
    if (text) params.set('q', text);
    const tag = $('lf-todo').checked ? TODO_TAG : $('lf-tag').value;
    if (tag) params.set('tag', tag);
    params.set('limit', String(PAGE_SIZE));
    params.set('offset', String(list.offset));
    return params.toString();
  }

  async function loadRecords() {
    const seq = ++listSeq;
    try {
      const reply = await listRecords(listQuery());
      if (seq !== listSeq) return;
      if (reply.items.length === 0 && list.offset > 0 && reply.total > 0) {
        list.offset = Math.max(0, Math.floor((reply.total - 1) / PAGE_SIZE) * PAGE_SIZE);
        loadRecords();
        return;
      }
      list.items = reply.items || [];
      list.total = reply.total || 0;
      list.hasMore = !!reply.has_more;
      list.failed = false;
      renderRecords();
    } catch (err) {
      if (seq !== listSeq) return;
      list.failed = true;
      list.items = [];
      list.total = 0;
      list.hasMore = false;
      renderRecords();
      showError(err);
    }
  }

  // Not embedded for want of an AI is no failure: the record is found by its words.
  function stateChip(item) {
    if (item.status !== 'ready') return el('span', { class: 'chip state', text: 'processing' });
    if (aiMode === 'rules' && item.index_status === 'pending') {
      return el('span', { class: 'chip', text: 'full-text only', title: 'Found by its words; embedded once there is an AI' });
    }
    if (item.index_status === 'pending' || item.index_status === 'indexing') return el('span', { class: 'chip state', text: 'indexing' });
    if (item.index_status === 'failed') return el('span', { class: 'chip failed', text: 'not indexed', title: item.index_error || '' });
    return null;
  }

  // Records on show still being processed or embedded are read again until they are done (also
  // behind another view, so that the list is right when it shows again).
  const SETTLE_MS = 3000;
  let settleTimer = 0;
  function followUnsettled() {
    clearTimeout(settleTimer);
    const busy = list.items.some((item) => item.status !== 'ready' ||
      (aiMode !== 'rules' && (item.index_status === 'pending' || item.index_status === 'indexing')));
    if (busy) settleTimer = setTimeout(loadRecords, SETTLE_MS);
  }

  function renderRecords() {
    const ul = clear($('record-list'));
    for (const item of list.items) {
      const check = el('input', {
        type: 'checkbox',
        'aria-label': 'Select for merging',
        checked: selected.has(item.id),
        on: {
          click: (ev) => ev.stopPropagation(),
          change: (ev) => {
            if (ev.target.checked) selected.set(item.id, { title: recordTitle(item), hasFile: !!item.file_url });
            else selected.delete(item.id);
            updateMergeButton();
          },
        },
      });
      const thumb = isImage(item) ? el('img', { class: 'thumb', alt: '' }) : null;
      if (thumb) attachmentUrl(item).then((url) => { thumb.src = url; }).catch(() => thumb.remove());
      const snippet = (item.summary || item.content || '').trim();
      const li = el('li', {
        class: 'record' + (item.id === currentId ? ' active' : ''),
        dataset: { id: item.id },
        tabindex: '0',
        on: {
          click: () => openDetail(item.id),
          keydown: (ev) => { if (ev.key === 'Enter') openDetail(item.id); },
        },
      },
      check,
      el('div', { class: 'body' },
        el('div', { class: 'title', text: recordTitle(item) }),
        snippet ? el('div', { class: 'snippet', text: snippet }) : null,
        el('div', { class: 'meta' },
          el('span', { text: formatTime(item.created_at) }),
          item.content_type !== 'text' ? el('span', { class: 'chip', text: item.content_type }) : null,
          ...(item.tags || []).map((t) => el('span', { class: 'chip', text: t })),
          item.todo ? el('span', { class: 'chip todo', text: 'to-do' }) : null,
          stateChip(item))),
      thumb);
      ul.append(li);
    }
    const filtered = listFiltered();
    $('record-empty').hidden = list.items.length > 0;
    $('record-empty-text').textContent = list.failed ? 'The records could not be loaded.'
      : filtered ? 'No records match these filters.'
        : 'Nothing here yet. Write a note above to start.';
    $('record-empty-clear').hidden = !filtered || list.failed;
    const from = list.items.length ? list.offset + 1 : 0;
    const to = list.offset + list.items.length;
    $('records-count').textContent = list.total ? `${list.total} in all` : '';
    $('page-info').textContent = list.total ? `${from}–${to} of ${list.total}` : '';
    $('page-prev').disabled = list.offset <= 0;
    $('page-next').disabled = !list.hasMore;
    updateMergeButton();
    followUnsettled();
  }

  $('page-prev').addEventListener('click', () => {
    list.offset = Math.max(0, list.offset - PAGE_SIZE);
    loadRecords();
  });
  $('page-next').addEventListener('click', () => {
    list.offset += PAGE_SIZE;
    loadRecords();
  });

  function listFiltered() {
    return !!($('lf-text').value.trim() || $('lf-tag').value || $('lf-todo').checked || $('lf-link').value);
  }

  $('record-empty-clear').addEventListener('click', () => {
    $('lf-text').value = '';
    $('lf-tag').value = '';
    $('lf-todo').checked = false;
    $('lf-link').value = '';
    list.offset = 0;
    clearTimeout(filterTimer);
    loadRecords();
    $('lf-text').focus();
  });

  let filterTimer = 0;
  function filtersChanged() {
    list.offset = 0;
    clearTimeout(filterTimer);
    filterTimer = setTimeout(loadRecords, 250);
  }
  $('lf-text').addEventListener('input', filtersChanged);
  for (const id of ['lf-tag', 'lf-todo', 'lf-link']) $(id).addEventListener('change', filtersChanged);

  // ---- merge -------------------------------------------------------------------------------

  // A merged record holds text only: records with a file are never offered for merging.
  const MERGE_FILE_HINT = 'Records with an image or file cannot be merged: their files would be lost.';

  function updateMergeButton() {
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
    $('merge-confirm-text').textContent = aiMode === 'rules' ? 'Merging the records…'
      : 'Merging the records: the AI writes the new one…';
    try {
      const ids = [...selected.keys()];
      const merged = await mergeRecords(ids);
      selected.clear();
      searchRecordsRemoved();
      bar.hidden = true;
      notify(`Merged into “${recordTitle(merged)}”.`);
      loadRelationMeta();
      await loadRecords();
      openDetail(merged.id);
    } catch (err) {
      showError(err);
    } finally {
      delete bar.dataset.state;
      $('merge-confirm-text').textContent = question;
      button.disabled = false;
      $('merge-cancel').disabled = false;
    }
  });

  // ---- export ------------------------------------------------------------------------------

  $('export-btn').addEventListener('click', async () => {
    const button = $('export-btn');
    button.disabled = true;
    try {
      const text = await exportRecords();
      const data = JSON.parse(text);
      const day = new Date().toISOString().slice(0, 10);
      const name = `engram-export-${day}.json`;
      const counted = `${data.count} record${data.count === 1 ? '' : 's'}`;
      if (hasBridge()) {
        // In Engram's window the export becomes a file in the data folder, shown in the file manager.
        const answer = await shareExport(name, text);
        if (!answer || !answer.ok) throw new Error((answer && answer.error) || 'The export could not be saved.');
        notify(`Exported ${counted} to ${answer.path}.`);
        return;
      }
      const blob = new Blob([text], { type: 'application/json' });
      const url = URL.createObjectURL(blob);
      const a = el('a', { href: url, download: name });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 30000);
      notify(`Exported ${counted}.`);
    } catch (err) {
      showError(err);
    } finally {
      button.disabled = false;
    }
  });

  // ---- detail ------------------------------------------------------------------------------

  const detail = $('detail');
  let detailSeq = 0;

  // Below this width the open record covers the whole window (app.css).
  const narrow = window.matchMedia('(max-width: 900px)');

  // restoreFocus: the user closed it; the keyboard goes back to the record's line in the list.
  function closeDetail({ restoreFocus = false } = {}) {
    const closedId = currentId;
    currentId = '';
    detailSeq += 1;
    $('detail-body').hidden = true;
    clear($('detail-body'));
    $('detail-placeholder').hidden = false;
    detail.classList.add('closed');
    markActive();
    if (restoreFocus && closedId) {
      const line = [...$('record-list').children].find((li) => li.dataset.id === closedId);
      if (line) line.focus();
    }
  }

  function markActive() {
    for (const li of $('record-list').children) li.classList.toggle('active', li.dataset.id === currentId);
  }

  async function openDetail(id) {
    const seq = ++detailSeq;
    currentId = id;
    markActive();
    detail.classList.remove('closed');
    try {
      const context = await getRecordContext(id);
      if (seq !== detailSeq) return;
      renderDetail(context);
    } catch (err) {
      if (seq !== detailSeq) return;
      showError(err);
      if (err.status === 404) { closeDetail(); loadRecords(); }
    }
  }

  function section(title, ...children) {
    return el('section', {}, el('h3', { text: title }), ...children);
  }

  function fact(dl, label, value) {
    if (value === null || value === undefined || value === '') return;
    dl.append(el('dt', { text: label }), el('dd', { text: value }));
  }

  function renderDetail(context) {
    const item = context.record;
    const body = clear($('detail-body'));
    $('detail-placeholder').hidden = true;
    body.hidden = false;
    body.dataset.id = item.id;

    const close = el('button', {
      type: 'button', class: 'icon-btn', 'aria-label': 'Close', title: 'Close (Esc)', text: '×',
      on: { click: () => closeDetail({ restoreFocus: true }) },
    });
    body.append(el('div', { class: 'detail-head' }, el('h2', { id: 'detail-title', text: recordTitle(item) }), close));
    // When the record covers the window, the keyboard must not stay on the list behind it.
    if (narrow.matches && !detail.contains(document.activeElement)) close.focus();

    const meta = el('div', { class: 'meta' },
      el('span', { text: formatTime(item.created_at) }),
      el('span', { class: 'chip', text: item.content_type }),
      el('span', { class: 'chip', text: item.source_type }),
      ...(item.tags || []).map((t) => el('span', { class: 'chip', text: t })),
      stateChip(item));
    body.append(meta);

    if (isImage(item)) {
      const img = el('img', { class: 'detail-image', alt: item.file_name || 'Attached image' });
      attachmentUrl(item).then((url) => { img.src = url; }).catch((err) => {
        img.replaceWith(el('p', { class: 'form-error', text: err.message }));
      });
      body.append(img);
    } else if (item.file_url) {
      body.append(el('p', { class: 'muted', text: `Attached file: ${item.file_name || item.stored_name || ''}` }));
    }

    if (item.summary && item.summary.trim() !== (item.content || '').trim()) {
      body.append(el('p', { class: 'detail-summary', text: item.summary }));
    }
    if (item.content) body.append(el('p', { class: 'detail-text', id: 'detail-content', text: item.content }));

    const facts = el('dl', { class: 'facts' });
    fact(facts, 'To-do', item.todo);
    fact(facts, 'When', item.event_date);
    fact(facts, 'People', (item.people || []).join(', '));
    fact(facts, 'File', item.file_name);
    fact(facts, 'Updated', formatTime(item.updated_at));
    fact(facts, 'Status', item.status);
    fact(facts, 'Index', item.index_status + (item.indexed_at ? ` · ${formatTime(item.indexed_at)}` : ''));
    fact(facts, 'Index error', item.index_error);
    fact(facts, 'Origin', item.origin);
    body.append(facts);

    const editArea = el('div', {});
    const actions = el('div', { class: 'actions' });
    const editButton = el('button', { type: 'button', id: 'edit-btn', text: 'Edit' });
    const deleteButton = el('button', { type: 'button', id: 'delete-btn', class: 'danger', text: 'Delete' });
    actions.append(editButton, deleteButton);
    body.append(actions, editArea);

    editButton.addEventListener('click', () => {
      actions.hidden = true;
      editArea.replaceChildren(editForm(item, () => { actions.hidden = false; editArea.replaceChildren(); }));
    });
    deleteButton.addEventListener('click', () => {
      actions.hidden = true;
      const error = el('p', { class: 'form-error', hidden: true });
      const yes = el('button', { type: 'button', id: 'delete-confirm', class: 'danger primary', text: 'Delete for good' });
      const no = el('button', { type: 'button', class: 'ghost', text: 'Cancel' });
      const bar = el('div', { class: 'confirm-bar' }, el('span', { text: 'Delete this record, its file and its links?' }), yes, no);
      no.addEventListener('click', () => { actions.hidden = false; editArea.replaceChildren(); });
      yes.addEventListener('click', async () => {
        yes.disabled = true;
        try {
          await deleteRecord(item.id);
          selected.delete(item.id);
          closeDetail();
          searchRecordsRemoved();
          notify('Record deleted.');
          loadRecords();
          loadTags();
          // Its links ended with it: a project or event may have nothing left to show.
          loadRelationMeta();
        } catch (err) {
          error.textContent = err.message;
          error.hidden = false;
          yes.disabled = false;
        }
      });
      editArea.replaceChildren(bar, error);
    });

    body.append(relationsSection(item, context));

    const around = [...(context.before || []), ...(context.after || [])];
    if (around.length) {
      body.append(section('Around the same time', el('ul', { class: 'rel-list' },
        around.map((other) => el('li', {},
          el('span', { class: 'link', text: recordTitle(other), on: { click: () => openDetail(other.id) } }),
          el('span', { class: 'muted', text: formatTime(other.created_at) }))))));
    }
  }

  function editForm(item, done) {
    const title = el('input', { type: 'text', name: 'title', value: item.title || '', maxlength: '120' });
    const summary = el('textarea', { name: 'summary', rows: '2' });
    summary.value = item.summary || '';
    const content = el('textarea', { name: 'content', rows: '6' });
    content.value = item.content || '';
    const tags = el('input', { type: 'text', name: 'tags', value: (item.tags || []).join(', ') });
    const people = el('input', { type: 'text', name: 'people', value: (item.people || []).join(', ') });
    const eventDate = el('input', { type: 'text', name: 'event_date', value: item.event_date || '', maxlength: '80' });
    const todo = el('input', { type: 'text', name: 'todo', value: item.todo || '' });
    const error = el('p', { class: 'form-error', hidden: true });
    const save = el('button', { type: 'submit', class: 'primary', text: 'Save changes' });
    const cancel = el('button', { type: 'button', class: 'ghost', text: 'Cancel', on: { click: done } });

    const form = el('form', { class: 'edit-form', id: 'edit-form' },
      el('label', {}, 'Title', title),
      el('label', {}, 'Summary', summary),
      el('label', {}, 'Content', content),
      el('label', {}, 'Tags (comma separated)', tags),
      el('label', {}, 'People (comma separated)', people),
      el('label', {}, 'Event date', eventDate),
      el('label', {}, 'To-do', todo),
      error,
      el('div', { class: 'actions' }, save, cancel));

    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      // Only the fields that changed are sent; the server keeps the others as they are.
      const patch = {};
      if (title.value !== (item.title || '')) patch.title = title.value;
      if (summary.value !== (item.summary || '')) patch.summary = summary.value;
      if (content.value !== (item.content || '')) patch.content = content.value;
      const tagList = splitList(tags.value);
      if (tagList.join('\n') !== (item.tags || []).join('\n')) patch.tags = tagList;
      const peopleList = splitList(people.value);
      if (peopleList.join('\n') !== (item.people || []).join('\n')) patch.people = peopleList;
      if (eventDate.value !== (item.event_date || '')) patch.event_date = eventDate.value;
      if (todo.value !== (item.todo || '')) patch.todo = todo.value;
      save.disabled = true;
      error.hidden = true;
      try {
        await updateRecord(item.id, patch);
        notify('Changes saved.');
        openDetail(item.id);
        loadRecords();
        loadTags();
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
        save.disabled = false;
      }
    });
    return form;
  }

  function relationsSection(item, context) {
    const relations = context.relations || [];
    const listNode = el('ul', { class: 'rel-list', id: 'relation-list' });
    for (const rel of relations) {
      const label = RELATION_TYPES.find(([v]) => v === rel.relation_type);
      const extra = [rel.project_id ? `project ${rel.project_id}` : '', rel.event_id ? `event ${rel.event_id}` : '']
        .filter(Boolean).join(' · ');
      const remove = el('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Remove link', title: 'Remove link', text: '×' });
      remove.addEventListener('click', async () => {
        remove.disabled = true;
        try {
          await unlinkRecord(rel.relation_id);
          openDetail(item.id);
          loadRelationMeta();
        } catch (err) {
          remove.disabled = false;
          showError(err);
        }
      });
      listNode.append(el('li', { dataset: { relationId: rel.relation_id } },
        el('span', { class: 'chip', text: (rel.direction === 'incoming' ? '← ' : '→ ') + (label ? label[1] : rel.relation_type) }),
        el('span', { class: 'link', text: recordTitle(rel.record), on: { click: () => openDetail(rel.record.id) } }),
        extra ? el('span', { class: 'muted', text: extra }) : null,
        remove));
    }

    // Records the user can link to without typing an id: this page of the list and the neighbours.
    const candidates = new Map();
    for (const other of [...list.items, ...(context.before || []), ...(context.after || [])]) {
      if (other.id !== item.id && !candidates.has(other.id)) candidates.set(other.id, recordTitle(other));
    }
    const target = el('select', { name: 'to_record_id', class: 'wide', 'aria-label': 'Record to link' },
      el('option', { value: '', text: 'Choose a record…' }),
      [...candidates].map(([id, title]) => el('option', { value: id, text: title })));
    const targetId = el('input', { type: 'text', name: 'target_id', class: 'wide', placeholder: '…or paste a record id' });
    const type = el('select', { name: 'relation_type', 'aria-label': 'Kind of link' },
      RELATION_TYPES.map(([value, label]) => el('option', { value, text: label })));
    const project = el('input', { type: 'text', name: 'project_id', placeholder: 'Project (optional)', maxlength: '80' });
    const eventId = el('input', { type: 'text', name: 'event_id', placeholder: 'Event (optional)', maxlength: '80' });
    const add = el('button', { type: 'submit', text: 'Add link' });
    const error = el('p', { class: 'form-error wide', hidden: true });
    const form = el('form', { class: 'rel-form', id: 'relation-form' }, target, targetId, type, add, project, eventId, error);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const body = { to_record_id: targetId.value.trim() || target.value, relation_type: type.value };
      if (project.value.trim()) body.project_id = project.value.trim();
      if (eventId.value.trim()) body.event_id = eventId.value.trim();
      add.disabled = true;
      error.hidden = true;
      try {
        await linkRecord(item.id, body);
        openDetail(item.id);
        loadRelationMeta();
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
        add.disabled = false;
      }
    });

    return section('Links',
      relations.length ? listNode : el('p', { class: 'muted', text: 'No links yet.' }),
      form);
  }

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
    if (ev.key === 'Escape' && currentId) {
      // A field of the open record keeps what was typed: the first Escape only leaves the field.
      if (typing && detail.contains(ev.target)) {
        ev.target.blur();
        return;
      }
      // Beside the record, a field keeps its own Escape (clearing a search) unless the record
      // covers the window and the field cannot be seen.
      if (typing && !narrow.matches) return;
      ev.preventDefault();
      closeDetail({ restoreFocus: true });
    } else if (ev.key === '/' && !typing && !$('main-view').hidden) {
      ev.preventDefault();
      if (currentId && narrow.matches) closeDetail();
      $('search-input').focus();
      $('search-input').select();
    }
  });

  // ---- start -------------------------------------------------------------------------------

  // ---- who is signed in -------------------------------------------------------------------

  // Signing out leaves nothing of the account on show: lists, results, the open record, pictures.
  function forgetShownRecords() {
    listSeq += 1;
    clearTimeout(settleTimer);
    searchSeq += 1;
    list.offset = 0;
    list.items = [];
    list.total = 0;
    list.hasMore = false;
    list.failed = false;
    selected.clear();
    $('merge-confirm').hidden = true;
    renderRecords();
    closeDetail();
    lastSearch = null;
    $('search-result').hidden = true;
    $('search-input').value = '';
    $('capture-text').value = '';
    setCaptureFile(null);
    clear($('capture-status'));
    for (const promise of blobUrls.values()) promise.then((url) => URL.revokeObjectURL(url), () => {});
    blobUrls.clear();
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

  closeDetail();
})();
