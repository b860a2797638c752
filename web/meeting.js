// The meeting view (section #view-meeting): starts and stops a recording and shows the state
// the recording pushes: status, elapsed time, live transcript, rolling summary, errors, the
// saved note. In Engram's window the state arrives through the window bridge; in a browser the
// page asks the meeting routes for it, every second while a recording runs.
import { ApiError, HEALTH_EVENT, getMeetingState, startMeeting, stopMeeting } from './api.js';
import { hasBridge, onRecordingState, startRecording, stopRecording } from './bridge.js';
import { VIEW_EVENT, currentView } from './views.js';
import { $, say } from './dom.js';

const POLL_MS = 1000;
// A command runs in the background after the route answered: the page follows the state at
// least this long after it, until the recording shows the command under way.
const FOLLOW_MS = 10_000;

const view = $('view-meeting');
const startButton = $('meeting-start');
const stopButton = $('meeting-stop');

let last = null;          // the last state shown
let pollTimer = null;
let commandRunning = false;
let failure = '';         // why the page's own last request failed, until the next command
let followUntil = 0;      // time until which the page asks for the state after a command
let noSpeech = false;     // the account server, through which speech-to-text goes, has none

// Renders one state object; every text reaches the page through textContent only.
function render(state) {
  if (!state || typeof state !== 'object') return;
  last = state;
  const recording = state.recording === true;
  const busy = state.busy === true;
  startButton.disabled = recording || busy || commandRunning;
  stopButton.disabled = !recording || busy || commandRunning;
  startButton.setAttribute('aria-busy', busy && !recording ? 'true' : 'false');
  stopButton.setAttribute('aria-busy', busy && recording ? 'true' : 'false');

  const status = $('meeting-status');
  say(status, typeof state.status === 'string' ? state.status : '', busy ? 'working' : '');

  const error = (typeof state.error === 'string' && state.error) || failure;
  say($('meeting-error'), error, 'error');
  // The error says it then; the notice says it before.
  $('meeting-no-speech').hidden = !noSpeech || !!error;
  $('meeting-elapsed').textContent = typeof state.elapsed === 'string' ? state.elapsed : '00:00:00';
  const segments = Number.isInteger(state.segments) ? state.segments : 0;
  $('meeting-segments').textContent = segments === 1 ? '1 part' : segments > 1 ? `${segments} parts` : '';

  const transcript = typeof state.transcript === 'string' ? state.transcript : '';
  const box = $('meeting-transcript');
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
  box.textContent = transcript;
  if (atBottom) box.scrollTop = box.scrollHeight;
  $('meeting-transcript-empty').hidden = transcript !== '';
  $('meeting-transcript-empty').textContent = recording
    ? 'Listening… what is said appears here.' : 'Nothing transcribed yet. Start a recording and speak.';

  const summary = typeof state.summary === 'string' ? state.summary : '';
  $('meeting-summary').textContent = summary;
  $('meeting-summary-empty').hidden = summary !== '';

  const saved = typeof state.saved === 'string' ? state.saved : '';
  say($('meeting-saved'), saved && !recording ? `Saved as the note "${saved}". Find it among your records.` : '');

  // Once the command shows (busy, recording) the state itself keeps the page asking.
  if (busy || recording) followUntil = 0;
  if (!hasBridge()) schedulePoll(recording || busy || Date.now() < followUntil);
}

function showFailure(err) {
  failure = err && err.message ? err.message : String(err);
  say($('meeting-error'), failure, 'error');
}

// ---- Browser: the meeting routes ----

function schedulePoll(running) {
  if (pollTimer) {
    clearTimeout(pollTimer);
    pollTimer = null;
  }
  if (running) pollTimer = setTimeout(refresh, POLL_MS);
}

async function refresh() {
  pollTimer = null;
  try {
    const message = await getMeetingState();
    if (message && message.state) render(message.state);
  } catch (err) {
    if (err instanceof ApiError && err.signedOut) return;
    showFailure(err);
    // A recording may still run: keep following it.
    if (last && (last.recording || last.busy)) schedulePoll(true);
  }
}

// Runs a start or stop command: the button shows progress until the command is handed over;
// the state that follows shows how it went.
async function command(button, viaBridge, viaRoute) {
  commandRunning = true;
  button.setAttribute('aria-busy', 'true');
  startButton.disabled = true;
  stopButton.disabled = true;
  failure = '';
  $('meeting-error').hidden = true;
  try {
    if (hasBridge()) {
      const answer = await viaBridge();
      if (answer && answer.ok === false) throw new Error(answer.error || 'The window could not do that.');
    } else {
      followUntil = Date.now() + FOLLOW_MS;
      const message = await viaRoute();
      if (message && message.state) last = message.state;
      schedulePoll(true);
    }
  } catch (err) {
    followUntil = 0;
    showFailure(err);
  } finally {
    commandRunning = false;
    button.setAttribute('aria-busy', 'false');
    if (last) render(last);
    else {
      startButton.disabled = false;
    }
  }
}

// Before a start: the account server, through which speech-to-text goes, says it has none. What
// a key of one's own needs is said whenever it is the way out or the way in use: more of the AI
// service than an OpenAI-compatible one offers.
document.addEventListener(HEALTH_EVENT, (ev) => {
  const health = ev.detail && ev.detail.health;
  noSpeech = !!health && health.speech_to_text === false;
  const ownKey = !!health && health.ai_mode === 'direct';
  $('meeting-no-speech').hidden = !noSpeech || !$('meeting-error').hidden;
  $('meeting-own-key').hidden = !noSpeech && !ownKey;
});

startButton.addEventListener('click', () => command(startButton, startRecording, startMeeting));
stopButton.addEventListener('click', () => command(stopButton, stopRecording, stopMeeting));

if (hasBridge()) onRecordingState(render);

document.addEventListener(VIEW_EVENT, (event) => {
  if (!event.detail || event.detail.view !== 'meeting' || hasBridge()) return;
  refresh();
});

// Opened straight onto the meeting view (rare): load once.
if (view && !view.hidden && currentView() === 'meeting' && !hasBridge()) refresh();
