/*
 * Kestrix page script.
 *
 * Bridge to the backend. The shell defines, before this script runs, one
 * global object with exactly two operations, and the page uses nothing else:
 *
 *   window.kestrix.invoke(cmd, args) -> Promise
 *       Runs the named backend command with a record of named arguments
 *       (an empty object for commands without arguments). The promise
 *       resolves with the command's reply (null for commands without a
 *       value) or rejects with the error text, a plain string.
 *
 *   window.kestrix.listen(event, handler)
 *       Calls handler(payload) for every emission of the named event, in
 *       the order the backend emitted them; payload is the event's JSON
 *       payload as a script value.
 *
 * Everything that comes from the relay (venues, company data, status lines,
 * trade times) is written with textContent, never parsed as markup.
 */
'use strict';

const NUM_PRICE_COLORS = 6;
const MAX_TAS_ROWS = 200;
const DEPTH_DEBOUNCE_MS = 300;

// ---- page state ----

let connected = false;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;
let replaying = false; // a recording plays (replay.js): no connect, no settings

// ---- elements ----

function byId(id) {
  return document.getElementById(id);
}

const symbolInput = byId('symbol-input');
const connectBtn = byId('connect-btn');
const statusDot = byId('status-dot');
const statusText = byId('status-text');
const depthSlider = byId('depth-slider');
const depthValue = byId('depth-value');
const statsCheckbox = byId('stats-checkbox');
const aotCheckbox = byId('aot-checkbox');
const luldCheckbox = byId('luld-checkbox');
const luldDot = byId('luld-dot');
const settingsBtn = byId('settings-btn');
const settingsOverlay = byId('settings-overlay');
const settingsRemote = byId('settings-remote');
const settingsApiKey = byId('settings-apikey');
const apiKeyToggle = byId('apikey-toggle');
const settingsProtocol = byId('settings-protocol');
const settingsQuicUrl = byId('settings-quic-url');
const settingsSave = byId('settings-save');
const settingsCancel = byId('settings-cancel');
const depthStatusBar = byId('depth-status-bar');
const companyInfo = byId('company-info');
const statsBar = byId('stats-bar');
const volumeBar = byId('volume-bar');
const tobBid = byId('tob-bid');
const tobSpread = byId('tob-spread');
const tobAsk = byId('tob-ask');
const luldBar = byId('luld-bar');
const luldUp = byId('luld-up');
const luldDown = byId('luld-down');
const bookBody = byId('book-body');
const tasBody = byId('tas-body');
const spreadDisplay = byId('spread-display');
const updateCount = byId('update-count');

const STAT_IDS = [
  'stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20',
  'stat-cum5', 'stat-ticks', 'stat-vol', 'stat-vwap',
];

// ---- bridge helpers ----

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function invoke(cmd, args) {
  try {
    return Promise.resolve(window.kestrix.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

// Fire and forget: the reply is not awaited and a failure is not reported.
function send(cmd, args) {
  invoke(cmd, args).catch(() => {});
}

function listen(event, handler) {
  try {
    window.kestrix.listen(event, handler);
  } catch (e) {
    console.error('listen ' + event + ' failed:', errorText(e));
  }
}

// ---- number formatting ----

// Fixed-point text of x with `places` decimals, rounding to the nearest and,
// between two equally near, to the larger. The rounding works on the
// number's shortest decimal form (the digits the backend wrote in its JSON),
// so 1.005 is a tie and gives 1.01, where toFixed would round the binary
// value 1.00499999... down.
function fixed(x, places) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return '--';
  const neg = x < 0;
  let units = '0'; // |x| * 10^places, rounded, as decimal digits
  if (x !== 0) {
    const m = /^(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(Math.abs(x).toExponential());
    const digits = m[1] + (m[2] || '');
    const keep = parseInt(m[3], 10) + 1 + places; // digits left of the cut
    if (keep >= 0) {
      let head = digits.slice(0, keep).padEnd(keep, '0');
      const next = keep < digits.length ? digits.charCodeAt(keep) - 48 : 0;
      const restNonZero = /[1-9]/.test(digits.slice(keep + 1));
      // A tie goes to the larger value: away from zero for positive x,
      // towards zero for negative x.
      if (next > 5 || (next === 5 && (restNonZero || !neg))) head = incrementDigits(head);
      units = head.replace(/^0+(?=\d)/, '') || '0';
    }
  }
  let text = units;
  if (places > 0) {
    text = units.padStart(places + 1, '0');
    text = text.slice(0, text.length - places) + '.' + text.slice(text.length - places);
  }
  return neg ? '-' + text : text;
}

function incrementDigits(s) {
  const out = s.split('');
  let i = out.length - 1;
  while (i >= 0 && out[i] === '9') {
    out[i] = '0';
    i--;
  }
  if (i < 0) return '1' + out.join('');
  out[i] = String.fromCharCode(out[i].charCodeAt(0) + 1);
  return out.join('');
}

function fmtPrice(p) {
  return fixed(p, p >= 1 ? 2 : 4);
}

function fmtVolume(v) {
  if (v >= 1000000) return fixed(v / 1000000, 1) + 'M';
  if (v >= 1000) return fixed(v / 1000, 0) + 'K';
  return fixed(v, 0);
}

function signed(x, places) {
  return (x >= 0 ? '+' : '') + fixed(x, places);
}

function plainNumber(n) {
  return n === null || n === undefined ? '' : String(n);
}

// ---- ladder ----

function td(row, text, cls) {
  const cell = document.createElement('td');
  if (text !== '') cell.textContent = text;
  if (cls) cell.className = cls;
  row.appendChild(cell);
  return cell;
}

function venueList(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

function venueName(entry) {
  if (!entry) return '';
  const name = entry[0];
  return name === '' || name === null || name === undefined ? 'L1' : String(name);
}

function venueSize(entry) {
  return entry ? plainNumber(entry[1]) : '';
}

// One ladder row with its seven empty cells; new rows are deep copies of it,
// which costs the engine far less than building the cells one by one.
const ladderRowTemplate = (() => {
  const row = document.createElement('tr');
  td(row, '', 'bid-size');
  td(row, '', '');
  td(row, '', 'bid-price');
  td(row, '\u2502', '');
  td(row, '', 'ask-price');
  td(row, '', '');
  td(row, '', 'ask-size');
  return row;
})();

// Ladder rows are recycled: the rows of the ladder on the page, and a spare
// set that the previous redraw took off the page. A redraw fills spare rows
// (whole: class and all six texts) away from the page and swaps them in with
// one replacement; the rows it replaced become the spares. Ten redraws a
// second thus allocate no elements once the ladder has reached its size.
// Each entry remembers the texts it shows, so unchanged cells are not touched.
let ladderRows = [];
let spareLadderRows = [];

function newLadderRow() {
  const tr = ladderRowTemplate.cloneNode(true);
  const c = tr.children;
  return { tr, cls: '', cells: [c[0], c[1], c[2], c[4], c[5], c[6]], texts: ['', '', '', '', '', ''] };
}

// Cell order in `cells`: bid size, bid venue, bid price, ask price, ask venue, ask size.
function fillLadderRow(entry, cls, texts) {
  if (entry.cls !== cls) {
    entry.tr.className = cls;
    entry.cls = cls;
  }
  for (let k = 0; k < 6; k++) {
    if (entry.texts[k] !== texts[k]) {
      entry.cells[k].textContent = texts[k];
      entry.texts[k] = texts[k];
    }
  }
}

function renderBook(bids, asks) {
  bids = Array.isArray(bids) ? bids : [];
  asks = Array.isArray(asks) ? asks : [];
  const levels = Math.max(bids.length, asks.length);
  const fragment = document.createDocumentFragment();
  const rows = [];
  const texts = ['', '', '', '', '', ''];
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidVenues = venueList(bid);
    const askVenues = venueList(ask);
    const count = Math.max(bidVenues.length, askVenues.length, 1);
    const colorClass = 'price-color-' + (i % NUM_PRICE_COLORS);
    const bidPrice = bid ? fmtPrice(bid.price) : '';
    const askPrice = ask ? fmtPrice(ask.price) : '';
    for (let s = 0; s < count; s++) {
      const entry = spareLadderRows.length > 0 ? spareLadderRows.pop() : newLadderRow();
      const bv = bidVenues[s];
      const av = askVenues[s];
      texts[0] = venueSize(bv);
      texts[1] = venueName(bv);
      texts[2] = s === 0 ? bidPrice : '';
      texts[3] = s === 0 ? askPrice : '';
      texts[4] = venueName(av);
      texts[5] = venueSize(av);
      fillLadderRow(entry, colorClass, texts);
      fragment.appendChild(entry.tr);
      rows.push(entry);
    }
  }
  // One replacement, so the page lays out once per update.
  bookBody.replaceChildren(fragment);
  // Rows left over in the spare set stay there for a longer ladder later.
  for (const entry of ladderRows) spareLadderRows.push(entry);
  ladderRows = rows;
}

function handleDepthUpdate(d) {
  if (!d || typeof d !== 'object') return;
  lastBids = Array.isArray(d.bids) ? d.bids : [];
  lastAsks = Array.isArray(d.asks) ? d.asks : [];
  renderBook(lastBids, lastAsks);

  tobBid.textContent = isNumber(d.best_bid) ? fmtPrice(d.best_bid) : '--';
  tobAsk.textContent = isNumber(d.best_ask) ? fmtPrice(d.best_ask) : '--';
  tobSpread.textContent = isNumber(d.spread) ? fixed(d.spread, 4) : '--';

  updateCount.textContent = 'Updates: ' + plainNumber(d.update_count);
  spreadDisplay.textContent = isNumber(d.spread) ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --';

  updateStats(d);
}

function isNumber(x) {
  return typeof x === 'number' && Number.isFinite(x);
}

// ---- statistics ----

function setStat(id, text, bull, bear) {
  const el = byId(id);
  el.textContent = text;
  el.className = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
}

function updateStats(d) {
  const p = d.pressure;
  if (isNumber(p)) setStat('stat-pressure', fixed(p, 2), p > 1.05, p < 0.95);

  const z = d.pressure_z;
  if (isNumber(z)) setStat('stat-zscore', signed(z, 2), z > 1, z < -1);
  else setStat('stat-zscore', '--', false, false);

  for (const key of ['cum100', 'cum20', 'cum5']) {
    const c = d[key];
    if (isNumber(c)) setStat('stat-' + key, signed(c, 1), c > 0.5, c < -0.5);
  }

  const up = d.upticks;
  const down = d.downticks;
  if (isNumber(up) && isNumber(down)) {
    setStat('stat-ticks', '\u2191' + up + ' \u2193' + down, up - down > 2, down - up > 2);
  }

  if (isNumber(d.total_volume) && d.total_volume > 0) {
    setStat('stat-vol', fmtVolume(d.total_volume), false, false);
  }
  if (isNumber(d.vwap) && d.vwap > 0) {
    setStat('stat-vwap', fmtPrice(d.vwap), false, false);
  }
}

function resetStats() {
  for (const id of STAT_IDS) setStat(id, '--', false, false);
}

function setStatsBarsVisible(visible) {
  const display = visible ? 'flex' : 'none';
  statsBar.style.display = display;
  volumeBar.style.display = display;
}

// ---- time and sales ----

function renderTrade(trade) {
  if (!trade || typeof trade !== 'object') return;
  const price = trade.price;
  let cls = 'tas-flat';
  if (lastTradePrice !== null && price !== lastTradePrice) {
    cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
  }
  lastTradePrice = price;

  // Big prints and the tape filter (heatmap.js): every print is remembered,
  // only those at or above the filter's size get a row, so the row cap
  // counts shown rows.
  const big = isBigPrint(trade.size);
  rememberPrint(trade, cls, big);
  if (!tapeShowsPrint(trade)) return;

  tasBody.insertBefore(tapeRow(trade, cls, big), tasBody.firstChild);

  while (tasBody.rows.length > MAX_TAS_ROWS) {
    tasBody.deleteRow(tasBody.rows.length - 1);
  }
}

function tapeRow(trade, cls, big) {
  const row = document.createElement('tr');
  row.className = cls;
  td(row, plainNumber(trade.time), '');
  td(row, fmtPrice(trade.price), cls);
  td(row, plainNumber(trade.size), cls);
  td(row, plainNumber(trade.exchange), '');
  markBigPrintRow(row, big);
  return row;
}

function clearTape() {
  tasBody.replaceChildren();
  clearTapeMemory();
}

// ---- status lines ----

function handleConnectionStatus(s) {
  if (!s || typeof s !== 'object') return;
  connected = s.connected === true;
  statusDot.className = connected ? 'connected' : 'disconnected';
  if (connected) statusText.textContent = s.protocol === 'quic' ? 'QUIC' : s.protocol === 'replay' ? 'Replay' : 'WebSocket';
  else statusText.textContent = 'Disconnected';
  setConnectButton(connected);
  connectBtn.disabled = replaying;
}

function setConnectButton(live) {
  connectBtn.textContent = live ? 'Disconnect' : 'Connect';
  connectBtn.className = live ? 'connected' : '';
}

function setCompanyLine(info) {
  if (!info || typeof info !== 'object') return;
  const industry = plainNumber(info.industry);
  const category = plainNumber(info.category);
  let text = plainNumber(info.long_name);
  if (industry !== '' || category !== '') text += ' | ' + industry + ' / ' + category;
  companyInfo.textContent = text;
}

function hideLuldBar() {
  luldBar.style.display = 'none';
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

function handleLuldConnectionStatus(s) {
  const live = !!(s && s.connected === true);
  luldDot.className = live ? 'luld-dot connected' : 'luld-dot disconnected';
  if (!live) hideLuldBar();
}

function handleLuldUpdate(u) {
  if (!u || typeof u !== 'object') return;
  luldUp.textContent = fmtPrice(u.limit_up);
  luldDown.textContent = fmtPrice(u.limit_down);
  luldBar.style.display = 'flex';
}

function handleDepthStatus(text) {
  if (typeof text === 'string' && text !== '') {
    depthStatusBar.textContent = text;
    depthStatusBar.classList.remove('hidden');
  } else {
    depthStatusBar.classList.add('hidden');
    depthStatusBar.textContent = '';
  }
}

// ---- connect and disconnect ----

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === '' || replaying) return;
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;

  lastTradePrice = null;
  clearTape();
  resetStats();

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

function scheduleSetDepth(depth) {
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    send('set_depth', { depth: depth });
  }, DEPTH_DEBOUNCE_MS);
}

function showDepth(depth) {
  depthValue.textContent = String(depth);
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  scheduleSetDepth(depth);
}

function adjustDepth(delta) {
  const current = parseInt(depthSlider.value, 10);
  const min = parseInt(depthSlider.min, 10);
  const max = parseInt(depthSlider.max, 10);
  const next = Math.min(max, Math.max(min, current + delta));
  if (next === current) return;
  depthSlider.value = String(next);
  showDepth(next);
}

// ---- settings dialog ----

function settingsShown() {
  return !settingsOverlay.classList.contains('hidden');
}

async function openSettings() {
  if (replaying) return;
  try {
    const s = await invoke('get_settings');
    settingsRemote.value = plainNumber(s.remote);
    settingsApiKey.value = plainNumber(s.api_key);
    settingsProtocol.value = s.protocol ? String(s.protocol) : 'ws';
    // A value that is not one of the choices would leave the choice blank
    // and be saved as an empty protocol.
    if (settingsProtocol.selectedIndex < 0) settingsProtocol.value = 'ws';
    settingsQuicUrl.value = plainNumber(s.quic_url);
  } catch (e) {
    console.error('get_settings failed:', errorText(e));
  }
  settingsOverlay.classList.remove('hidden');
  settingsApiKey.focus();
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
}

function toggleApiKeyShown() {
  const show = settingsApiKey.type === 'password';
  settingsApiKey.type = show ? 'text' : 'password';
  apiKeyToggle.title = show ? 'Hide key' : 'Show key';
}

async function saveSettings() {
  settingsSave.disabled = true;
  try {
    await invoke('save_settings', {
      remote: settingsRemote.value.trim(),
      apiKey: settingsApiKey.value,
      protocol: settingsProtocol.value,
      quicUrl: settingsQuicUrl.value.trim(),
    });
    await savePrefsFields(); // big-print size and tape filter: the preferences file (heatmap.js)
    closeSettings();
  } catch (e) {
    window.alert('Failed to save settings: ' + errorText(e));
  }
  settingsSave.disabled = false;
}

// ---- keyboard ----

function isCtrlW(e) {
  return e.ctrlKey && e.key === 'w';
}

// Text fields of the settings dialog take "+", "=" and "-" as typed
// characters; they must not move the depth while the user types a URL.
function isTextEntry(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA' || el.isContentEditable) return true;
  if (el.tagName !== 'INPUT') return false;
  const type = el.type;
  return type !== 'checkbox' && type !== 'radio' && type !== 'range' && type !== 'button';
}

function onSymbolKeyDown(e) {
  if (isCtrlW(e)) {
    e.preventDefault();
    e.stopPropagation();
    send('close_window');
    return;
  }
  if (e.key === 'Enter') handleConnect();
}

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

function applyState(s) {
  if (s.symbol) symbolInput.value = String(s.symbol);
  if (s.depth !== undefined && s.depth !== null) {
    depthSlider.value = String(s.depth);
    depthValue.textContent = String(s.depth);
  }
  if (s.connected === true) {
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

  settingsBtn.addEventListener('click', () => openSettings());
  settingsCancel.addEventListener('click', closeSettings);
  settingsSave.addEventListener('click', () => saveSettings());
  apiKeyToggle.addEventListener('click', toggleApiKeyShown);
  // Only a click that both starts and ends on the dimmed area closes the
  // dialog: a text selection dragged out of a field must not lose the edits.
  let pressedOnOverlay = false;
  settingsOverlay.addEventListener('mousedown', (e) => {
    pressedOnOverlay = e.target === settingsOverlay;
  });
  settingsOverlay.addEventListener('click', (e) => {
    if (e.target === settingsOverlay && pressedOnOverlay) closeSettings();
    pressedOnOverlay = false;
  });
}

function wireEvents() {
  listen('depth-update', handleDepthUpdate);
  listen('trade-update', renderTrade);
  listen('connection-status', handleConnectionStatus);
  listen('company-info', setCompanyLine);
  listen('luld-connection-status', handleLuldConnectionStatus);
  listen('luld-update', handleLuldUpdate);
  listen('depth-status', handleDepthStatus);
}

// ---- feed health ----
//
// The backend's feed-health event says whether the book can be trusted:
// state "connecting" | "live" | "quiet" | "reconnecting" | "disconnected"
// (and "replay" for a recording), the age of the newest frame, the silence
// on the current transport connection, reconnects, sequence gaps, frames a
// second, and the book entries carried over from before the last reconnect.
// This block draws the indicator beside the connection status with its
// panel, the frozen look of the book, the carried-over marks on the ladder
// and the hand-clear (button and Ctrl+Shift+X). It keeps its own state and
// only reads the ladder rows that renderBook leaves.

const FEED_TICK_MS = 100;
const FEED_GAP_FLASH_MS = 1200;
// States in which the book on the page is not being kept current.
const FEED_FROZEN_STATES = ['connecting', 'reconnecting', 'disconnected'];
const FEED_STATE_NAMES = {
  connecting: 'connecting',
  live: 'live',
  quiet: 'quiet',
  reconnecting: 'reconnecting',
  disconnected: 'disconnected',
  replay: 'replay',
};

const feedHealthEl = byId('feed-health');
const feedHealthText = byId('feed-health-text');
const feedHealthPanel = byId('feed-health-panel');
const bookAsOf = byId('book-as-of');
const carriedCount = byId('carried-count');
const clearCarriedBtn = byId('clear-carried');

let feedHealth = null;      // the newest feed-health payload
let feedHealthAt = 0;       // Date.now() when it arrived
let feedTickTimer = null;   // ticks the "no data" and "reconnecting" clocks
let feedFlashTimer = null;
let feedBookAsOf = null;    // Unix ms of the newest frame the frozen book holds

function feedNumber(x) {
  return typeof x === 'number' && Number.isFinite(x) ? x : null;
}

// 12 ms, 3.4 s, 2 min 05 s
function fmtAge(ms) {
  if (ms < 1000) return Math.max(0, Math.round(ms)) + ' ms';
  return fmtSeconds(ms);
}

function fmtSeconds(ms) {
  ms = Math.max(0, ms);
  if (ms < 60000) return (Math.floor(ms / 100) / 10).toFixed(1) + ' s';
  const s = Math.floor(ms / 1000);
  return Math.floor(s / 60) + ' min ' + String(s % 60).padStart(2, '0') + ' s';
}

// Local wall-clock time HH:MM:SS of a Unix time in ms.
function fmtClockTime(unixMs) {
  const d = new Date(unixMs);
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function feedState(h) {
  return h && Object.prototype.hasOwnProperty.call(FEED_STATE_NAMES, h.state) ? h.state : null;
}

function feedIndicatorText(h, elapsed) {
  switch (feedState(h)) {
    case 'live': {
      const age = feedNumber(h.frame_age_ms);
      return age === null ? 'live' : fmtAge(age);
    }
    case 'quiet':
      return 'no data ' + fmtSeconds((feedNumber(h.silent_ms) || 0) + elapsed);
    case 'reconnecting': {
      // "down 1.3 s ↻ 3.7 s": since the drop, then until the next attempt. Short
      // enough for a narrow toolbar; the state itself is in the colour and the panel.
      const dropped = feedNumber(h.dropped_at);
      const next = feedNumber(h.next_attempt_ms);
      const down = dropped === null ? 'down' : 'down ' + fmtSeconds(feedHealthAt + elapsed - dropped);
      return down + (next === null ? ' \u21bb now' : ' \u21bb ' + fmtSeconds(next - elapsed));
    }
    case 'connecting': return 'connecting\u2026';
    case 'disconnected': return 'stopped';
    case 'replay': return 'replay';
    default: return '';
  }
}

function feedPanelLines(h) {
  const since = feedNumber(h.connected_since);
  const gaps = feedNumber(h.gaps) || 0;
  const lastGap = feedNumber(h.last_gap);
  const fps = feedNumber(h.fps);
  return {
    'fh-state': FEED_STATE_NAMES[feedState(h)] || '--',
    'fh-connected-since': since === null ? '--' : fmtClockTime(since),
    'fh-reconnects': String(feedNumber(h.reconnects) || 0),
    'fh-gaps': gaps === 0 || lastGap === null ? String(gaps) : gaps + ' (last: ' + lastGap + ' missed)',
    'fh-fps': fps === null ? '--' : String(Math.round(fps)),
    'fh-carried': String(feedNumber(h.carried) || 0),
  };
}

function renderFeedIndicator() {
  const h = feedHealth;
  const elapsed = Math.max(0, Date.now() - feedHealthAt);
  feedHealthText.textContent = feedIndicatorText(h, elapsed);
}

function renderFeedHealth() {
  const h = feedHealth;
  const state = feedState(h);
  const flashing = feedHealthEl.classList.contains('gap-flash');
  feedHealthEl.className = (state ? 'feed-' + state : 'feed-none') + (flashing ? ' gap-flash' : '');
  renderFeedIndicator();

  const lines = feedPanelLines(h);
  const tooltip = [];
  for (const id of Object.keys(lines)) {
    byId(id).textContent = lines[id];
    tooltip.push(byId(id).previousElementSibling.textContent + ': ' + lines[id]);
  }
  feedHealthEl.title = tooltip.join('\n');

  // Frozen: dimmed book with the time of the newest frame it holds.
  const frozen = FEED_FROZEN_STATES.includes(state);
  const asOf = feedNumber(h.last_frame_at);
  if (asOf !== null) feedBookAsOf = asOf;
  document.body.classList.toggle('feed-frozen', frozen);
  bookAsOf.textContent = 'book as of ' + (feedBookAsOf === null ? '--:--:--' : fmtClockTime(feedBookAsOf));
  bookAsOf.classList.toggle('hidden', !frozen);

  const carried = feedNumber(h.carried) || 0;
  carriedCount.textContent = carried + ' carried over';
  carriedCount.classList.toggle('hidden', carried === 0);
  clearCarriedBtn.classList.toggle('hidden', carried === 0);
  markCarriedRows();

  const ticking = state === 'quiet' || state === 'reconnecting';
  if (ticking && feedTickTimer === null) feedTickTimer = setInterval(renderFeedIndicator, FEED_TICK_MS);
  if (!ticking && feedTickTimer !== null) {
    clearInterval(feedTickTimer);
    feedTickTimer = null;
  }
}

function flashFeedGap() {
  feedHealthEl.classList.add('gap-flash');
  clearTimeout(feedFlashTimer);
  feedFlashTimer = setTimeout(() => feedHealthEl.classList.remove('gap-flash'), FEED_GAP_FLASH_MS);
}

function handleFeedHealth(h) {
  if (!h || typeof h !== 'object') return;
  const before = feedHealth;
  feedHealth = h;
  feedHealthAt = Date.now();
  // A gap since the previous payload of the same connection flashes the
  // indicator (the count restarts with each connect).
  const gaps = feedNumber(h.gaps) || 0;
  const previousGaps = before && before.symbol === h.symbol ? feedNumber(before.gaps) || 0 : null;
  if (previousGaps !== null && gaps > previousGaps) flashFeedGap();
  renderFeedHealth();
}

// Level key of a price: four decimals, as the backend groups levels.
function feedLevelKey(price) {
  return Math.round(Number(price) * 10000);
}

// Marks the venue and size cells of ladder rows that show a carried-over
// entry. Rows are matched by side, level, venue and size; each carried entry
// marks at most one row.
function markCarriedRows() {
  const entries = feedHealth && Array.isArray(feedHealth.carried_entries) ? feedHealth.carried_entries : [];
  const pending = new Map();
  for (const e of entries) {
    if (!Array.isArray(e) || e.length < 4) continue;
    const key = e[0] + '|' + feedLevelKey(e[1]) + '|' + String(e[2]) + '|' + e[3];
    pending.set(key, (pending.get(key) || 0) + 1);
  }
  const take = (side, level, venue) => {
    if (pending.size === 0 || !level || !venue) return false;
    const key = side + '|' + feedLevelKey(level.price) + '|' + String(venue[0]) + '|' + venue[1];
    const n = pending.get(key) || 0;
    if (n === 0) return false;
    pending.set(key, n - 1);
    return true;
  };
  let row = 0;
  const levels = Math.max(lastBids.length, lastAsks.length);
  for (let i = 0; i < levels && row < ladderRows.length; i++) {
    const bid = lastBids[i];
    const ask = lastAsks[i];
    const bidVenues = venueList(bid);
    const askVenues = venueList(ask);
    const count = Math.max(bidVenues.length, askVenues.length, 1);
    for (let s = 0; s < count && row < ladderRows.length; s++, row++) {
      const cells = ladderRows[row].cells;
      const bidMark = take('bid', bid, bidVenues[s]);
      const askMark = take('ask', ask, askVenues[s]);
      cells[0].classList.toggle('carried', bidMark);
      cells[1].classList.toggle('carried', bidMark);
      cells[4].classList.toggle('carried', askMark);
      cells[5].classList.toggle('carried', askMark);
    }
  }
}

async function clearCarried() {
  if (!feedHealth || !(feedNumber(feedHealth.carried) > 0)) return;
  clearCarriedBtn.disabled = true;
  try {
    await invoke('clear_carried');
  } catch (e) {
    console.error('clear_carried failed:', errorText(e));
  }
  clearCarriedBtn.disabled = false;
}

function toggleFeedPanel(show) {
  const shown = show === undefined ? feedHealthPanel.classList.contains('hidden') : show;
  feedHealthPanel.classList.toggle('hidden', !shown);
}

function wireFeedHealth() {
  listen('feed-health', handleFeedHealth);
  // After the ladder was redrawn (main handler first), its marks again.
  listen('depth-update', markCarriedRows);
  clearCarriedBtn.addEventListener('click', () => clearCarried());
  feedHealthEl.addEventListener('click', () => toggleFeedPanel());
  feedHealthEl.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggleFeedPanel();
    }
  });
  document.addEventListener('mousedown', (e) => {
    if (!feedHealthPanel.contains(e.target) && !feedHealthEl.contains(e.target)) toggleFeedPanel(false);
  });
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.shiftKey && !e.altKey && (e.key === 'X' || e.key === 'x')) {
      e.preventDefault();
      clearCarried();
    }
  });
}

// ---- recording ----
//
// The record toggle in the toolbar and the indicator beside it. The backend's
// recording state ({recording, armed, path, bytes, error}) comes with the
// recording-state event, in the replies of start_recording, stop_recording
// and get_recording_state. The toggle (a dot, red when on) shows whether
// connections are recorded; the indicator shows a file being written (a
// blinking red dot and its size), or that the last one stopped (amber, the
// reason in its tooltip). Both stay narrow: at the window's 760 pixels the
// toolbar has about 120 pixels to spare before the connection status text
// is squeezed out.

const recordBtn = byId('record-btn');
const recordIndicator = byId('record-indicator');
const recordText = byId('record-text');

let recordArmed = false;
let recordBusy = false;

function formatFileSize(bytes) {
  if (!(typeof bytes === 'number' && Number.isFinite(bytes) && bytes >= 0)) return '';
  if (bytes < 1024) return Math.floor(bytes) + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  if (bytes < 1024 * 1024 * 1024) return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
  return (bytes / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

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
    recordIndicator.title = path;
  } else if (error !== null) {
    recordIndicator.className = 'rec-error';
    recordText.textContent = 'stopped';
    recordIndicator.title = error;
  } else {
    recordIndicator.className = 'rec-off';
    recordText.textContent = '';
    recordIndicator.title = '';
  }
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

function wireRecording() {
  listen('recording-state', renderRecording);
  recordBtn.addEventListener('click', () => toggleRecording());
  invoke('get_recording_state', {}).then(renderRecording, (e) =>
    console.error('get_recording_state failed:', errorText(e)));
}

wireControls();
wireEvents();
wireFeedHealth();
init();
// After init(), so get_state stays the page's first command.
wireRecording();
