// @ts-check
/*
 * Feed health: whether the book on the page can be trusted.
 *
 * The backend's feed-health event carries the state ("connecting" | "live" |
 * "quiet" | "reconnecting" | "disconnected", and "replay" for a recording),
 * the age of the newest frame, the silence on the current transport
 * connection, reconnects, sequence gaps, frames a second, and the book
 * entries carried over from before the last reconnect. This module draws the
 * indicator beside the connection status with its panel, the frozen look of
 * the book, the carried-over marks on the ladder and the hand-clear (button
 * and Ctrl+Shift+X). It keeps its own state and only reads the ladder rows
 * that ladder.js leaves.
 */
import { errorText, invoke, listen } from './backend.js';
import { byId } from './dom.js';
import { fmtClockTime } from './format.js';
import { ladderRows, lastAsks, lastBids, venueList } from './ladder.js';
import { addTapeMarker } from './tape.js';

/** @typedef {import('./payloads.js').FeedHealth} FeedHealth */

// The quiet and reconnecting clocks show tenths of a second and move on
// between payloads every 100 ms. A silence older than FEED_FINE_MS moves on
// once a second instead, at its whole seconds: the tenths of a long silence
// tell the trader nothing, and ten repaints a second of an otherwise idle
// window cost its whole program 1.8 % of a core (the window, quiet with one
// book, took 2.5 % with the 10 Hz clock and 0.75 % without it).
const FEED_TICK_MS = 100;
const FEED_FINE_MS = 5000;
const FEED_GAP_FLASH_MS = 1200;
// States in which the book on the page is not being kept current.
const FEED_FROZEN_STATES = ['connecting', 'reconnecting', 'disconnected'];
/** @type {Record<string, string>} */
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
const clearCarriedBtn = /** @type {HTMLButtonElement} */ (byId('clear-carried'));

let feedHealth = /** @type {FeedHealth | null} */ (null); // the newest feed-health payload
let feedHealthAt = 0; // Date.now() when it arrived
let feedTickTimer = /** @type {ReturnType<typeof setTimeout> | null} */ (null); // moves the "no data" and "reconnecting" clocks on
let feedFlashTimer = /** @type {ReturnType<typeof setTimeout> | undefined} */ (undefined);
let feedBookAsOf = /** @type {number | null} */ (null); // Unix ms of the newest frame the frozen book holds

/**
 * @param {unknown} x
 * @returns {number | null}
 */
function feedNumber(x) {
  return typeof x === 'number' && Number.isFinite(x) ? x : null;
}

/**
 * 12 ms, 3.4 s, 2m05s
 * @param {number} ms
 */
function fmtAge(ms) {
  if (ms < 1000) return Math.max(0, Math.round(ms)) + ' ms';
  return fmtSeconds(ms);
}

/** @param {number} ms */
function fmtSeconds(ms) {
  ms = Math.max(0, ms);
  if (ms < 60000) return (Math.floor(ms / 100) / 10).toFixed(1) + ' s';
  const s = Math.floor(ms / 1000);
  // "2m05s": short enough for the pill's fixed width ("no data 2m05s").
  return Math.floor(s / 60) + 'm' + String(s % 60).padStart(2, '0') + 's';
}

/**
 * @param {FeedHealth | null} h
 * @returns {string | null}
 */
function feedState(h) {
  return h && Object.prototype.hasOwnProperty.call(FEED_STATE_NAMES, h.state) ? h.state : null;
}

/**
 * @param {FeedHealth} h
 * @param {number} elapsed ms since the payload arrived
 * @returns {string}
 */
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

/**
 * @param {FeedHealth} h
 * @returns {string} "in 3.7 s" while waiting to reconnect, else "--"
 */
function nextAttemptText(h) {
  const next = feedNumber(h.next_attempt_ms);
  return feedState(h) === 'reconnecting' && next !== null ? 'in ' + fmtSeconds(next) : '--';
}

/**
 * @param {FeedHealth} h
 * @returns {Record<string, string>} the panel's texts by element id
 */
function feedPanelLines(h) {
  const since = feedNumber(h.connected_since);
  const gaps = feedNumber(h.gaps) || 0;
  const lastGap = feedNumber(h.last_gap);
  const fps = feedNumber(h.fps);
  const reordered = feedNumber(h.reordered) || 0;
  const error = typeof h.last_error === 'string' && h.last_error !== '' ? h.last_error : null;
  const errorAt = feedNumber(h.last_error_at);
  return {
    'fh-state': FEED_STATE_NAMES[/** @type {string} */ (feedState(h))] || '--',
    'fh-connected-since': since === null ? '--' : fmtClockTime(since),
    'fh-reconnects': String(feedNumber(h.reconnects) || 0),
    'fh-gaps': gaps === 0 || lastGap === null ? String(gaps) : gaps + ' (last: ' + lastGap + ' missed)',
    'fh-fps': fps === null ? '--' : String(Math.round(fps)),
    'fh-carried': String(feedNumber(h.carried) || 0),
    'fh-next-attempt': nextAttemptText(h),
    'fh-reordered': String(reordered),
    'fh-last-error': error === null ? '--' : errorAt === null ? error : error + ' (' + fmtClockTime(errorAt) + ')',
  };
}

// Both renderers run only once a payload has come.
function renderFeedIndicator() {
  const h = /** @type {FeedHealth} */ (feedHealth);
  const elapsed = Math.max(0, Date.now() - feedHealthAt);
  const text = feedIndicatorText(h, elapsed);
  // Only a text that changed is written (see setText).
  if (feedHealthText.textContent === text) return;
  // The countdown to the next attempt in a span of its own (the panel and
  // tooltip say it too).
  const at = text.indexOf(' \u21bb ');
  if (at < 0) {
    feedHealthText.textContent = text;
  } else {
    const next = document.createElement('span');
    next.className = 'fh-next';
    next.textContent = text.slice(at);
    feedHealthText.replaceChildren(text.slice(0, at), next);
  }
}

// Only what changed is written: the same text written again is a layout and
// a repaint for nothing (a feed-health payload comes every second).
/**
 * @param {HTMLElement} el
 * @param {string} text
 */
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

/** @returns {number | null} ms until the indicator's text moves on; null: it stands */
function nextFeedTickMs() {
  const h = /** @type {FeedHealth} */ (feedHealth);
  const state = feedState(h);
  if (state === 'reconnecting') return FEED_TICK_MS;
  if (state !== 'quiet') return null;
  const silence = (feedNumber(h.silent_ms) || 0) + Math.max(0, Date.now() - feedHealthAt);
  if (silence < FEED_FINE_MS) return FEED_TICK_MS;
  return 1000 - (Math.floor(silence) % 1000);
}

function feedTick() {
  feedTickTimer = null;
  renderFeedIndicator();
  scheduleFeedTick();
}

function scheduleFeedTick() {
  if (feedTickTimer !== null) return;
  const delay = nextFeedTickMs();
  if (delay !== null) feedTickTimer = setTimeout(feedTick, delay);
}

function renderFeedHealth() {
  const h = /** @type {FeedHealth} */ (feedHealth);
  const state = feedState(h);
  const flashing = feedHealthEl.classList.contains('gap-flash');
  const cls = (state ? 'feed-' + state : 'feed-none') + (flashing ? ' gap-flash' : '');
  if (feedHealthEl.className !== cls) feedHealthEl.className = cls;
  renderFeedIndicator();

  const lines = feedPanelLines(h);
  const tooltip = [];
  for (const id of Object.keys(lines)) {
    const value = byId(id);
    setText(value, lines[id]);
    tooltip.push(/** @type {Element} */ (value.previousElementSibling).textContent + ': ' + lines[id]);
  }
  const title = tooltip.join('\n');
  if (feedHealthEl.title !== title) feedHealthEl.title = title;

  // Frozen: dimmed book with the time of the newest frame it holds.
  const frozen = FEED_FROZEN_STATES.includes(/** @type {string} */ (state));
  const asOf = feedNumber(h.last_frame_at);
  if (asOf !== null) feedBookAsOf = asOf;
  document.body.classList.toggle('feed-frozen', frozen);
  // Not live (a replay plays as recorded): the depth-status text is from before.
  document.body.classList.toggle('feed-not-live', state !== null && state !== 'live' && state !== 'replay');
  setText(bookAsOf, 'book as of ' + (feedBookAsOf === null ? '--:--:--' : fmtClockTime(feedBookAsOf)));
  bookAsOf.classList.toggle('hidden', !frozen);

  const carried = feedNumber(h.carried) || 0;
  setText(carriedCount, carried + ' carried over');
  carriedCount.classList.toggle('hidden', carried === 0);
  clearCarriedBtn.classList.toggle('hidden', carried === 0);
  markCarriedRows();

  // The clock moves on from this payload's figures.
  if (feedTickTimer !== null) {
    clearTimeout(feedTickTimer);
    feedTickTimer = null;
  }
  scheduleFeedTick();
}

/**
 * After a reconnect of the same connection, a marker in the tape where the
 * prints stopped: "feed down 10.2 s", from the drop to the new connection.
 * @param {FeedHealth | null} before
 * @param {FeedHealth} now
 */
function markOutage(before, now) {
  if (!before || before.symbol !== now.symbol) return;
  const epochBefore = feedNumber(before.epoch);
  const epochNow = feedNumber(now.epoch);
  if (epochBefore === null || epochNow === null || epochNow <= epochBefore) return;
  const dropped = feedNumber(now.dropped_at);
  const since = feedNumber(now.connected_since);
  if (dropped === null || since === null || since < dropped) return;
  addTapeMarker('feed down ' + fmtSeconds(since - dropped));
}

function flashFeedGap() {
  feedHealthEl.classList.add('gap-flash');
  clearTimeout(feedFlashTimer);
  feedFlashTimer = setTimeout(() => feedHealthEl.classList.remove('gap-flash'), FEED_GAP_FLASH_MS);
}

/** @param {unknown} h a feed-health payload */
function handleFeedHealth(h) {
  if (!h || typeof h !== 'object') return;
  const before = feedHealth;
  const now = /** @type {FeedHealth} */ (h);
  feedHealth = now;
  feedHealthAt = Date.now();
  // A gap since the previous payload of the same connection flashes the
  // indicator (the count restarts with each connect).
  const gaps = feedNumber(now.gaps) || 0;
  const previousGaps = before && before.symbol === now.symbol ? feedNumber(before.gaps) || 0 : null;
  if (previousGaps !== null && gaps > previousGaps) flashFeedGap();
  markOutage(before, now);
  renderFeedHealth();
}

/**
 * Level key of a price: four decimals, as the backend groups levels.
 * @param {unknown} price
 */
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
  /**
   * @param {string} side
   * @param {import('./payloads.js').Level | undefined} level
   * @param {[string, number] | undefined} venue
   */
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
  if (!feedHealth || !(/** @type {number} */ (feedNumber(feedHealth.carried)) > 0)) return;
  clearCarriedBtn.disabled = true;
  try {
    await invoke('clear_carried');
  } catch (e) {
    console.error('clear_carried failed:', errorText(e));
  }
  clearCarriedBtn.disabled = false;
}

/** @param {boolean} [show] absent: the other way round */
function toggleFeedPanel(show) {
  const shown = show === undefined ? feedHealthPanel.classList.contains('hidden') : show;
  feedHealthPanel.classList.toggle('hidden', !shown);
}

/**
 * Listens to feed-health and, for the carried-over marks, to depth-update:
 * called after the ladder's own depth-update listener, so the marks go on
 * the rows of the new ladder.
 */
export function wireFeedHealth() {
  listen('feed-health', handleFeedHealth);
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
    const target = /** @type {Node | null} */ (e.target);
    if (!feedHealthPanel.contains(target) && !feedHealthEl.contains(target)) toggleFeedPanel(false);
  });
  // Escape closes the panel when it is open, and does nothing else then: the
  // panel is ours, so its Escape comes before the settings dialog's (which
  // keeps Escape whenever no panel of ours is open). Capture phase, ahead of
  // every other keydown listener of the page.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || feedHealthPanel.classList.contains('hidden')) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    toggleFeedPanel(false);
  }, true);
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.shiftKey && !e.altKey && (e.key === 'X' || e.key === 'x')) {
      e.preventDefault();
      clearCarried();
    }
  });
}
