// @ts-check
/*
 * Kestrix page: the entry module.
 *
 * It owns the toolbar (symbol, connect, status, depth, the check boxes), the
 * company, LULD and depth-status lines, the keyboard and the start-up, and
 * wires the other modules to the backend's events. Each module keeps its own
 * state and changes another's only through that module's functions:
 *
 *   backend.js         invoke, send, listen (the shell's bridge)
 *   format.js          number and time texts
 *   ladder.js          the ladder, top of book, spread and update count
 *   stats.js           the statistics bars
 *   tape.js            time and sales, big prints, the tape filter
 *   settings.js        the settings dialog and the view preferences
 *   feed_health.js     the feed-health indicator, panel and carried-over marks
 *   recording.js       the record toggle and indicator
 *   replay.js          the replay bar
 *   heatmap_history.js the heatmap's columns and prints
 *   heatmap_paint.js   the heatmap's picture
 *   heatmap_input.js   the heatmap's events and controls
 *   footprint.js       the traded flow: the delta in the volume bar, the footprint view
 *   ladder_flow.js     the ladder's traded-volume and pulling/stacking columns (an option)
 *   alerts.js          the bell, the alerts panel, the toast, "Alert at this price"
 *   version.js         the version badge
 *
 * Handlers of one event run in the order they are registered here, and the
 * commands sent at load go in this order: get_state, get_recording_state,
 * list_alerts, get_version, get_prefs, get_replay_state.
 */
import { errorText, invoke, listen, send } from './backend.js';
import { byId, isTextEntry } from './dom.js';
import { fmtClockTime, fmtPrice, plainNumber } from './format.js';
import { wireFeedHealth } from './feed_health.js';
import { addHeatTrade, resetHeatView, setHeatmapShown, wireHeatmap } from './heatmap_input.js';
import { resetFlow, wireFootprint } from './footprint.js';
import { handleLadderFlow, resetLadderFlow, setLadderFlowShown, wireLadderFlow } from './ladder_flow.js';
import { clearLadder, showDepthUpdate, showLadderDepth } from './ladder.js';
import { applyReadability, wireReadability } from './readability.js';
import { wireRecording } from './recording.js';
import { setAlertSeek, wireAlerts } from './alerts.js';
import { wireReplay } from './replay.js';
import {
  closeSettings, lockSettings, openSettings, saveHeatmapPref, settingsShown, wirePrefs, wireSettingsDialog,
} from './settings.js';
import { resetStats, setStatsBarsVisible, updateStats } from './stats.js';
import { addPrint, addPrintSides, clearTape, resetBigPrints, setTapeColourBySide, setTapePrefs } from './tape.js';
import { showVersion } from './version.js';

const DEPTH_DEBOUNCE_MS = 300;

// ---- page state ----

/** A connection (or a replay) runs, as the newest connection-status said. */
export let connected = false;
// A connection-status came: it is newer than what the get_state reply says
// of the connection (the events of an auto-connect can reach the page before
// that reply does).
let statusSeen = false;
let depthDebounceTimer = /** @type {ReturnType<typeof setTimeout> | undefined} */ (undefined);
let replaying = false; // a recording plays: no connect, no settings
let viewSymbol = /** @type {string | null} */ (null); // the symbol the tape's big prints and the heatmap are of

// ---- elements ----

const symbolInput = /** @type {HTMLInputElement} */ (byId('symbol-input'));
const connectBtn = /** @type {HTMLButtonElement} */ (byId('connect-btn'));
const statusDot = byId('status-dot');
const statusText = byId('status-text');
const depthSlider = /** @type {HTMLInputElement} */ (byId('depth-slider'));
const depthValue = byId('depth-value');
const statsCheckbox = /** @type {HTMLInputElement} */ (byId('stats-checkbox'));
const aotCheckbox = /** @type {HTMLInputElement} */ (byId('aot-checkbox'));
const luldCheckbox = /** @type {HTMLInputElement} */ (byId('luld-checkbox'));
const luldDot = byId('luld-dot');
const depthStatusBar = byId('depth-status-bar');
const companyInfo = byId('company-info');
const luldBar = byId('luld-bar');
const luldUp = byId('luld-up');
const luldDown = byId('luld-down');

// ---- depth updates and prints ----

/** @param {unknown} d a depth-update payload */
function handleDepthUpdate(d) {
  if (!d || typeof d !== 'object') return;
  const depth = /** @type {import('./payloads.js').DepthUpdate} */ (d);
  showDepthUpdate(depth);
  updateStats(depth);
}

/** @param {unknown} trade a trade-update payload */
function handleTrade(trade) {
  if (!trade || typeof trade !== 'object') return;
  const print = /** @type {import('./payloads.js').TradeUpdate} */ (trade);
  addHeatTrade(print, addPrint(print));
}

// What the page shows is of another time (a replay's seek) or over (the
// replay ended): an empty tape, ladder and heatmap.
function resetView() {
  clearTape();
  clearLadder();
  resetBigPrints();
  resetHeatView();
  resetFlow();
  resetLadderFlow();
}

// ---- status lines ----

/** @param {unknown} status a connection-status payload */
function handleConnectionStatus(status) {
  if (!status || typeof status !== 'object') return;
  const s = /** @type {import('./payloads.js').ConnectionStatus} */ (status);
  statusSeen = true;
  connected = s.connected === true;
  statusDot.className = connected ? 'connected' : 'disconnected';
  if (connected) statusText.textContent = s.protocol === 'quic' ? 'QUIC' : s.protocol === 'replay' ? 'Replay' : 'WebSocket';
  else statusText.textContent = 'Disconnected';
  setConnectButton(connected);
  connectBtn.disabled = replaying;
}

// A connection to another symbol starts the big-print sample and the
// heatmap over.
/** @param {unknown} status a connection-status payload */
function handleViewSymbol(status) {
  if (!status || typeof status !== 'object') return;
  const s = /** @type {import('./payloads.js').ConnectionStatus} */ (status);
  if (s.connected !== true) return;
  const symbol = typeof s.symbol === 'string' ? s.symbol : null;
  if (symbol !== viewSymbol) {
    viewSymbol = symbol;
    resetBigPrints();
    resetHeatView();
    resetFlow();
    resetLadderFlow();
  }
}

/** @param {boolean} live */
function setConnectButton(live) {
  connectBtn.textContent = live ? 'Disconnect' : 'Connect';
  connectBtn.className = live ? 'connected' : '';
}

/** @param {unknown} info a company-info payload */
function setCompanyLine(info) {
  if (!info || typeof info !== 'object') return;
  const i = /** @type {import('./payloads.js').CompanyInfo} */ (info);
  const industry = plainNumber(i.industry);
  const category = plainNumber(i.category);
  let text = plainNumber(i.long_name);
  if (industry !== '' || category !== '') text += ' | ' + industry + ' / ' + category;
  companyInfo.textContent = text;
}

function hideLuldBar() {
  luldBar.style.display = 'none';
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

/** @param {unknown} s a luld-connection-status payload */
function handleLuldConnectionStatus(s) {
  const live = !!(s && typeof s === 'object' && /** @type {import('./payloads.js').LuldConnectionStatus} */ (s).connected === true);
  luldDot.className = live ? 'luld-dot connected' : 'luld-dot disconnected';
  if (!live) hideLuldBar();
}

/** @param {unknown} update a luld-update payload */
function handleLuldUpdate(update) {
  if (!update || typeof update !== 'object') return;
  const u = /** @type {import('./payloads.js').LuldUpdate} */ (update);
  luldUp.textContent = fmtPrice(u.limit_up);
  luldDown.textContent = fmtPrice(u.limit_down);
  luldBar.style.display = 'flex';
}

/** @param {unknown} text a depth-status payload */
function handleDepthStatus(text) {
  if (typeof text === 'string' && text !== '') {
    depthStatusBar.textContent = text;
    // Shown (dimmed, by the stylesheet) only while the feed is not live: the
    // text is then from before, and says so with its time.
    depthStatusBar.dataset.asOf = ' \u00b7 as of ' + fmtClockTime(Date.now());
    depthStatusBar.classList.remove('hidden');
  } else {
    depthStatusBar.classList.add('hidden');
    depthStatusBar.textContent = '';
    delete depthStatusBar.dataset.asOf;
  }
}

// ---- a replay ----

function enterReplay() {
  replaying = true;
  // The alerts' history seeks the replay to an alert's time.
  setAlertSeek({ seekTo: (t) => send('replay_seek', { time_ms: t }) });
  // No connection, no symbol and no settings while a recording plays.
  connectBtn.disabled = true;
  symbolInput.disabled = true;
  lockSettings(true);
}

function leaveReplay() {
  replaying = false;
  setAlertSeek({ seekTo: null });
  connectBtn.disabled = false;
  symbolInput.disabled = false;
  lockSettings(false);
  // The recording is over: an idle viewer, without what the replay showed.
  if (connected) handleConnectionStatus({ connected: false });
  resetView();
  resetStats();
  companyInfo.textContent = '';
  hideLuldBar();
  handleDepthStatus('');
  symbolInput.focus();
}

/** @param {boolean} link */
function showReplayLink(link) {
  statusDot.className = link ? 'connected' : 'disconnected';
  statusText.textContent = link ? 'Replay' : 'Replay: feed down';
}

// ---- connect and disconnect ----

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === '' || replaying) return;
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;

  clearTape();
  resetStats();
  resetFlow();
  resetLadderFlow();

  try {
    await invoke('connect', { symbol: symbol, depth: parseInt(depthSlider.value, 10) });
  } catch (e) {
    statusText.textContent = 'Error: ' + errorText(e);
    connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  if (replaying) return;
  connectBtn.disabled = true;
  try {
    await invoke('disconnect');
  } catch (e) {
    statusText.textContent = 'Error: ' + errorText(e);
  }
  connectBtn.disabled = false;
}

// ---- depth ----

/** @param {number} depth */
function scheduleSetDepth(depth) {
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = undefined;
    send('set_depth', { depth: depth });
  }, DEPTH_DEBOUNCE_MS);
}

/** @param {number} depth */
function showDepth(depth) {
  depthValue.textContent = String(depth);
  showLadderDepth(depth);
  scheduleSetDepth(depth);
}

/** @param {number} delta */
function adjustDepth(delta) {
  const current = parseInt(depthSlider.value, 10);
  const min = parseInt(depthSlider.min, 10);
  const max = parseInt(depthSlider.max, 10);
  const next = Math.min(max, Math.max(min, current + delta));
  if (next === current) return;
  depthSlider.value = String(next);
  showDepth(next);
}

// ---- keyboard ----

/** @param {KeyboardEvent} e */
function isCtrlW(e) {
  return e.ctrlKey && e.key === 'w';
}

/** @param {KeyboardEvent} e */
function onSymbolKeyDown(e) {
  if (isCtrlW(e)) {
    e.preventDefault();
    e.stopPropagation();
    send('close_window');
    return;
  }
  if (e.key === 'Enter') handleConnect();
}

/** @param {KeyboardEvent} e */
function onDocumentKeyDown(e) {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    openSettings();
    return;
  }
  if (e.key === 'Escape') {
    if (settingsShown()) closeSettings();
    else openSettings();
    return;
  }
  const target = e.target;
  if (target === symbolInput) return;
  // Text fields of the settings dialog take "+", "=" and "-" as typed
  // characters; they must not move the depth while the user types a URL.
  if (e.key === '+' || e.key === '=') {
    if (!isTextEntry(target)) adjustDepth(1);
    return;
  }
  if (e.key === '-') {
    if (!isTextEntry(target)) adjustDepth(-1);
    return;
  }
  if (isCtrlW(e)) {
    e.preventDefault();
    send('close_window');
  }
}

// ---- start-up ----

/** @param {import('./payloads.js').State} s the get_state reply */
function applyState(s) {
  if (s.symbol) symbolInput.value = String(s.symbol);
  if (s.depth !== undefined && s.depth !== null) {
    depthSlider.value = String(s.depth);
    depthValue.textContent = String(s.depth);
  }
  if (s.connected === true && !statusSeen) {
    connected = true;
    statusDot.className = 'connected';
    statusText.textContent = s.symbol ? String(s.symbol) : 'Connected';
    setConnectButton(true);
  }
  if (s.company_info) setCompanyLine(s.company_info);
  statsCheckbox.checked = s.stats_visible === true;
  setStatsBarsVisible(statsCheckbox.checked);
  aotCheckbox.checked = s.always_on_top === true;
}

async function init() {
  try {
    const s = await invoke('get_state');
    applyState(s);
  } catch (e) {
    console.error('init failed:', errorText(e));
  }
  if (!connected) symbolInput.focus();
}

function wireControls() {
  symbolInput.addEventListener('keydown', onSymbolKeyDown);
  document.addEventListener('keydown', onDocumentKeyDown);

  connectBtn.addEventListener('click', () => {
    if (connected) handleDisconnect();
    else handleConnect();
  });

  depthSlider.addEventListener('input', () => {
    showDepth(parseInt(depthSlider.value, 10));
  });

  statsCheckbox.addEventListener('change', () => {
    setStatsBarsVisible(statsCheckbox.checked);
    send('set_stats_visible', { visible: statsCheckbox.checked });
  });
  aotCheckbox.addEventListener('change', () => {
    send('set_always_on_top', { enabled: aotCheckbox.checked });
  });
  luldCheckbox.addEventListener('change', () => {
    send('set_luld_enabled', { enabled: luldCheckbox.checked });
    if (!luldCheckbox.checked) hideLuldBar();
  });
  wireSettingsDialog();
}

function wireEvents() {
  listen('depth-update', handleDepthUpdate);
  listen('trade-update', handleTrade);
  listen('connection-status', handleConnectionStatus);
  listen('company-info', setCompanyLine);
  listen('luld-connection-status', handleLuldConnectionStatus);
  listen('luld-update', handleLuldUpdate);
  listen('depth-status', handleDepthStatus);
}

wireControls();
wireEvents();
// After the ladder's depth-update handler: the carried-over marks go on the new rows.
wireFeedHealth();
init();
// After init(), so get_state stays the page's first command.
wireRecording();
wireAlerts();
showVersion();
// After the ladder's and the feed health's: the heatmap takes the best prices last.
wireHeatmap(saveHeatmapPref);
wireFootprint();
// The prints' aggressor sides, for the tape's option of colouring by side.
listen('flow-update', (u) => {
  if (u && typeof u === 'object') addPrintSides(u.sides, u.reset === true);
});
wireLadderFlow();
listen('flow-update', handleLadderFlow);
listen('connection-status', handleViewSymbol);
wireReadability();
wirePrefs({
  tape: setTapePrefs,
  heatmap: (on) => setHeatmapShown(on, false),
  readability: applyReadability,
  flow: (tapeBySide, ladderFlow) => {
    setTapeColourBySide(tapeBySide);
    setLadderFlowShown(ladderFlow);
  },
});
// Preferences already at hand (a reply that came at once) are applied before
// the replay state is asked for, so a heatmap that is on asks for its columns
// first.
queueMicrotask(() => wireReplay({ enter: enterReplay, leave: leaveReplay, showLink: showReplayLink, resetView }));
