// The health pill in the top bar (#health): what new records will really be processed with
// (the health reply's ai_mode) and, with the rules, why there is no AI (its ai_off_reason).
// Every answer is passed on as HEALTH_EVENT.
import { HEALTH_EVENT, getHealth } from './api.js';
import { $ } from './dom.js';
import { showError } from './notice.js';

const RULES_NOTE = ' New records get titles and tags from simple rules and are found by their words only. ' +
  'See Settings, AI, to turn AI on.';
const AI_MODES = {
  direct: ['AI with your API key', 'Titles, tags and answers come from the AI service set up with your API key.', ''],
  proxy: ['AI through your account', 'Titles, tags and answers come from AI through the Engram account server.', ''],
  rules: ['Rules only · no AI', 'No API key is set and no account is signed in for AI.' + RULES_NOTE, ' off'],
};
// What the pill says where the top bar is narrow (app.css); the whole label stays its name.
const SHORT_LABELS = { direct: 'AI: your key', proxy: 'AI: account', rules: 'Rules only' };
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
let mode = '';
let healthTimer = 0;

export function aiMode() { return mode; }

export async function loadHealth() {
  const pill = $('health');
  clearTimeout(healthTimer);
  try {
    const health = await getHealth();
    mode = AI_MODES[health.ai_mode] ? health.ai_mode : (health.ai_enabled ? 'direct' : 'rules');
    let [label, explanation, kind] = AI_MODES[mode];
    if (mode === 'rules' && RULES_REASONS[health.ai_off_reason]) [label, explanation] = RULES_REASONS[health.ai_off_reason];
    pill.textContent = label;
    pill.dataset.short = SHORT_LABELS[mode];
    pill.title = `${label}. ${explanation}`;
    pill.className = 'pill' + kind;
    pill.dataset.state = 'ok';
    pill.dataset.aiMode = mode;
    pill.dataset.aiOffReason = health.ai_off_reason || '';
    healthTimer = setTimeout(loadHealth, HEALTH_RECHECK_MS);
    document.dispatchEvent(new CustomEvent(HEALTH_EVENT, { detail: { health } }));
  } catch (err) {
    pill.textContent = err.tokenRefused ? 'Old tab' : err.status === 401 ? 'Not authorised' : 'Offline';
    delete pill.dataset.short;
    pill.title = err.message;
    pill.className = 'pill bad';
    pill.dataset.state = 'error';
    showError(err);
  }
}
