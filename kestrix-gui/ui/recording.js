// @ts-check
/*
 * Recording: the record toggle in the toolbar and the indicator beside it.
 *
 * The backend's recording state ({recording, armed, path, bytes, error})
 * comes with the recording-state event and in the replies of
 * start_recording, stop_recording and get_recording_state. The toggle (a
 * dot, red when on) shows whether connections are recorded; the indicator
 * shows a file being written (a blinking red dot and its size), or that the
 * last one stopped (amber, the reason in its tooltip). Both stay narrow: at
 * the window's 760 pixels the toolbar has about 120 pixels to spare before
 * the connection status text is squeezed out.
 */
import { errorText, invoke, listen } from './backend.js';
import { byId } from './dom.js';

const recordBtn = byId('record-btn');
const recordIndicator = byId('record-indicator');
const recordText = byId('record-text');
const recordingSaved = byId('recording-saved');

let recordArmed = false;
let recordBusy = false;

/**
 * @param {unknown} bytes
 * @returns {string} 512 B, 1.5 KB, 2.3 MB, 1.02 GB
 */
function formatFileSize(bytes) {
  if (!(typeof bytes === 'number' && Number.isFinite(bytes) && bytes >= 0)) return '';
  if (bytes < 1024) return Math.floor(bytes) + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  if (bytes < 1024 * 1024 * 1024) return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
  return (bytes / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

/** @param {import('./payloads.js').RecordingState} state a recording state (checked here) */
function renderRecording(state) {
  if (!state || typeof state !== 'object') return;
  recordArmed = state.armed === true;
  recordBtn.classList.toggle('armed', recordArmed);
  recordBtn.setAttribute('aria-pressed', recordArmed ? 'true' : 'false');
  const path = typeof state.path === 'string' ? state.path : '';
  const error = typeof state.error === 'string' ? state.error : null;
  if (state.recording === true) {
    recordIndicator.className = 'rec-on';
    recordText.textContent = formatFileSize(state.bytes);
    // The size is in the tooltip too: a narrow toolbar shows only the dot.
    recordIndicator.title = path + ' (' + recordText.textContent + ')';
  } else if (error !== null) {
    recordIndicator.className = 'rec-error';
    recordText.textContent = 'stopped';
    recordIndicator.title = error;
  } else {
    recordIndicator.className = 'rec-off';
    recordText.textContent = '';
    recordIndicator.title = '';
  }
  // A closed file (stopped by hand, or by itself): its path in the footer, so
  // that it can be found and replayed; gone when the next file opens.
  const saved = state.recording !== true && path !== '';
  recordingSaved.textContent = saved ? 'Recorded to ' + path : '';
  recordingSaved.title = saved ? path : '';
  recordingSaved.classList.toggle('hidden', !saved);
  recordBtn.title = recordArmed ? 'Stop recording' : 'Record every connection';
}

async function toggleRecording() {
  if (recordBusy) return;
  recordBusy = true;
  try {
    renderRecording(await invoke(recordArmed ? 'stop_recording' : 'start_recording', {}));
  } catch (e) {
    console.error('recording toggle failed:', errorText(e));
  }
  recordBusy = false;
}

/** Listens to recording-state, wires the toggle and asks for the state once. */
export function wireRecording() {
  listen('recording-state', renderRecording);
  recordBtn.addEventListener('click', () => toggleRecording());
  invoke('get_recording_state', {}).then(renderRecording, (e) =>
    console.error('get_recording_state failed:', errorText(e)));
}
