// @ts-check
/*
 * Replay controls.
 *
 * The backend's replay state comes in the reply of get_replay_state (at
 * load), in the replay-state event and in the reply of every replay command:
 *   { active, file, symbol, start_ms, end_ms, position_ms, playing,
 *     speed: number | "max", finished, link, error: string | null }
 * (link: the recorded connection at the position, false after a disconnect).
 * Times are ms since 1970 UTC (the recording's market time). While active is
 * true the window is a replay: a REPLAY badge and a tinted toolbar, the
 * replay bar under the toolbar, and no connect, symbol or settings. A
 * replay-seek event comes before the view is rebuilt at a new time: the
 * tape, the ladder and the heatmap history are cleared and refilled by the
 * events that follow.
 *
 * This module keeps the replay bar; what the rest of the page does when a
 * replay starts, ends or seeks is the page's (main.js), told through the
 * functions given to wireReplay.
 */
import { errorText, invoke, listen } from './backend.js';
import { byId, isTextEntry } from './dom.js';
import { isNumber } from './format.js';
import { setReplayClock, setReplayPosition } from './heatmap_history.js';
import { settingsShown } from './settings.js';

/**
 * What the page does for a replay.
 * @typedef {object} ReplayPage
 * @property {() => void} enter a recording plays: no connect, symbol or settings
 * @property {() => void} leave the recording is over: an idle viewer again
 * @property {(link: boolean) => void} showLink the recorded connection at the position: up or down
 * @property {() => void} resetView what the page shows is of another time: clear it
 */

const REPLAY_SPEEDS = ['0.25', '0.5', '1', '2', '5', '10', '25', '100', 'max'];
// While playing, the backend sends its position once per second of market
// time; between two, the clock and the slider move on by themselves at the
// known speed (a repaint every 100 ms), never more than that second past the
// last position and never past the end.
const REPLAY_STATE_INTERVAL_MS = 1000;
const REPLAY_TICK_MS = 100;
const REPLAY_TIME_ZONE = 'America/New_York';
const REPLAY_SLIDER_STEP_MS = 100;

const replayBar = byId('replay-bar');
const replayBadge = byId('replay-badge');
const replaySymbol = byId('replay-symbol');
const replayPlay = byId('replay-play');
const replayStep = /** @type {HTMLButtonElement} */ (byId('replay-step'));
const replaySpeed = /** @type {HTMLSelectElement} */ (byId('replay-speed'));
const replaySlider = /** @type {HTMLInputElement} */ (byId('replay-slider'));
const replayClock = byId('replay-clock');
const replayDate = byId('replay-date');
const replayStart = byId('replay-start');
const replayEnd = byId('replay-end');
const replayClose = byId('replay-close');
const replayError = byId('replay-error');

/** @type {ReplayPage} */
let page = { enter() {}, leave() {}, showLink() {}, resetView() {} };

/**
 * A replay-state payload with its numbers checked (replayState).
 * @typedef {{ file: string, symbol: string, start: number, end: number, pos: number,
 *             speed: number | 'max', playing: boolean, finished: boolean, link: boolean,
 *             error: string | null }} ReplayShown
 */

const replay = {
  active: false,
  state: /** @type {ReplayShown | null} */ (null), // the newest state, its numbers checked (see replayState)
  at: 0, // Date.now() when it arrived
  dragging: false, // the slider is held: its value is the trader's, not the replay's
  seeking: false, // a seek from the slider waits for its reply
  timer: /** @type {ReturnType<typeof setInterval> | null} */ (null),
};

// ---- the exchange's clock ----

/**
 * @param {Intl.DateTimeFormatOptions} options
 * @returns {Intl.DateTimeFormat | null}
 */
function replayFormatter(options) {
  try {
    return new Intl.DateTimeFormat('en-US', { timeZone: REPLAY_TIME_ZONE, ...options });
  } catch (e) {
    // An engine without time zone data: UTC, and the label says so.
    return null;
  }
}

const replayTimeFormat = replayFormatter({ hourCycle: 'h23', hour: '2-digit', minute: '2-digit', second: '2-digit' });
const replayDateFormat = replayFormatter({ year: 'numeric', month: '2-digit', day: '2-digit', weekday: 'short' });

/**
 * @param {Intl.DateTimeFormat} format
 * @param {number} ms
 * @returns {Record<string, string>}
 */
function replayParts(format, ms) {
  /** @type {Record<string, string>} */
  const parts = {};
  for (const p of format.formatToParts(new Date(ms))) parts[p.type] = p.value;
  return parts;
}

/**
 * "09:31:07.4 ET": the time at the exchange, to the tenth of a second.
 * @param {unknown} ms
 * @returns {string}
 */
export function replayClockText(ms) {
  if (!isNumber(ms)) return '--:--:--.- ET';
  const tenths = Math.floor((((ms % 1000) + 1000) % 1000) / 100);
  if (!replayTimeFormat) {
    const d = new Date(ms);
    /** @param {number} n */
    const two = (n) => String(n).padStart(2, '0');
    return two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + '.' + tenths + ' UTC';
  }
  const p = replayParts(replayTimeFormat, ms);
  return p.hour + ':' + p.minute + ':' + p.second + '.' + tenths + ' ET';
}

/**
 * "Tue 2026-12-15": the trading day at the exchange.
 * @param {unknown} ms
 */
function replayDateText(ms) {
  if (!isNumber(ms)) return '';
  if (!replayDateFormat) return new Date(ms).toISOString().slice(0, 10);
  const p = replayParts(replayDateFormat, ms);
  return p.weekday + ' ' + p.year + '-' + p.month + '-' + p.day;
}

/**
 * "09:30:00": the ends of the slider.
 * @param {number} ms
 */
function replayShortTime(ms) {
  return replayClockText(ms).slice(0, 8);
}

// ---- state ----

/**
 * The payload with its numbers made safe: times ordered, the position
 * inside [start, end], the speed one of the choices or a number.
 * @param {import('./payloads.js').ReplayState} s
 * @returns {ReplayShown}
 */
function replayState(s) {
  const start = isNumber(s.start_ms) ? s.start_ms : 0;
  const end = isNumber(s.end_ms) && s.end_ms >= start ? s.end_ms : start;
  const pos = isNumber(s.position_ms) ? Math.min(end, Math.max(start, s.position_ms)) : start;
  const speed = s.speed === 'max' || (isNumber(s.speed) && s.speed > 0) ? s.speed : 1;
  return {
    file: typeof s.file === 'string' ? s.file : '',
    symbol: typeof s.symbol === 'string' ? s.symbol : '',
    start, end, pos, speed,
    playing: s.playing === true,
    finished: s.finished === true,
    // The recorded connection at the position (absent: up).
    link: s.link !== false,
    error: typeof s.error === 'string' && s.error !== '' ? s.error : null,
  };
}

// Market time shown now: the last position, moved on at the speed while
// playing (see REPLAY_STATE_INTERVAL_MS).
function replayShownPosition() {
  const s = /** @type {ReplayShown} */ (replay.state);
  if (!s.playing || s.speed === 'max') return s.pos;
  const ahead = Math.min(REPLAY_STATE_INTERVAL_MS, Math.max(0, (Date.now() - replay.at) * s.speed));
  return Math.min(s.end, s.pos + ahead);
}

function renderReplayPosition() {
  if (!replay.active) return;
  const pos = replay.dragging ? Number(replaySlider.value) : replayShownPosition();
  replayClock.textContent = replayClockText(pos);
  replayDate.textContent = replayDateText(pos);
  if (!replay.dragging) replaySlider.value = String(pos);
}

/** @param {boolean} on */
function setReplayTimer(on) {
  if (on && replay.timer === null) replay.timer = setInterval(renderReplayPosition, REPLAY_TICK_MS);
  if (!on && replay.timer !== null) {
    clearInterval(replay.timer);
    replay.timer = null;
  }
}

/** @param {number | 'max'} speed */
function speedValue(speed) {
  return speed === 'max' ? 'max' : String(speed);
}

/** @param {number | 'max'} speed */
function renderReplaySpeed(speed) {
  const value = speedValue(speed);
  // A speed from the command line that is not one of the choices (3x) is
  // shown as one more choice.
  let extra = /** @type {HTMLOptionElement | null} */ (replaySpeed.querySelector('option.replay-speed-extra'));
  if (!REPLAY_SPEEDS.includes(value)) {
    if (!extra) {
      extra = document.createElement('option');
      extra.className = 'replay-speed-extra';
      replaySpeed.appendChild(extra);
    }
    extra.value = value;
    extra.textContent = value + 'x';
  } else if (extra) {
    extra.remove();
  }
  replaySpeed.value = value;
}

/** @param {unknown} payload a replay-state payload */
function renderReplay(payload) {
  const active = !!(payload && typeof payload === 'object' && /** @type {import('./payloads.js').ReplayState} */ (payload).active === true);
  if (!active) {
    if (replay.active) leaveReplay();
    return;
  }
  const s = replayState(/** @type {import('./payloads.js').ReplayState} */ (payload));
  replay.state = s;
  replay.at = Date.now();
  if (!replay.active) enterReplay();

  replaySymbol.textContent = s.symbol;
  replayBadge.title = s.file;
  replayBar.classList.toggle('replay-finished', s.finished);
  replayBar.classList.toggle('replay-playing', s.playing);
  replayPlay.textContent = s.playing ? 'Pause' : s.finished ? 'Restart' : 'Play';
  replayPlay.title = s.playing ? 'Pause (Space)' : s.finished ? 'Play again from the start (Space)' : 'Play (Space)';
  replayStep.disabled = s.playing || s.finished;
  renderReplaySpeed(s.speed);

  replaySlider.min = String(s.start);
  // The last step reaches the end even when the length is not whole steps.
  replaySlider.max = String(s.start + Math.ceil((s.end - s.start) / REPLAY_SLIDER_STEP_MS) * REPLAY_SLIDER_STEP_MS);
  replayStart.textContent = replayShortTime(s.start);
  replayEnd.textContent = replayShortTime(s.end);
  renderReplayPosition();

  // A recorded disconnect shows as the live one did: the dot off, and why.
  page.showLink(s.link);

  replayError.textContent = s.error === null ? '' : s.error;
  replayError.title = s.error === null ? '' : s.error;
  replayError.classList.toggle('hidden', s.error === null);

  // The heatmap places prints between two columns at the replay's pace.
  setReplayClock(s.playing && s.speed !== 'max' ? s.speed : 0, s.pos);
  setReplayTimer(s.playing && s.speed !== 'max');
}

function enterReplay() {
  replay.active = true;
  document.body.classList.add('replay-mode');
  replayBar.classList.remove('hidden');
  replayBadge.classList.remove('hidden');
  replaySymbol.classList.remove('hidden');
  page.enter();
}

function leaveReplay() {
  replay.active = false;
  replay.state = null;
  replay.dragging = false;
  replay.seeking = false;
  setReplayTimer(false);
  document.body.classList.remove('replay-mode');
  for (const el of [replayBar, replayBadge, replaySymbol, replayError]) el.classList.add('hidden');
  setReplayClock(null, null);
  page.leave();
}

/** @param {unknown} payload a replay-seek payload */
function handleReplaySeek(payload) {
  if (!replay.active || !payload || typeof payload !== 'object') return;
  const seek = /** @type {import('./payloads.js').ReplaySeek} */ (payload);
  page.resetView();
  if (isNumber(seek.time_ms)) setReplayPosition(seek.time_ms);
}

// ---- commands ----

/**
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 */
async function replayCommand(cmd, args) {
  try {
    renderReplay(await invoke(cmd, args || {}));
  } catch (e) {
    console.error(cmd + ' failed:', errorText(e));
  }
}

function toggleReplayPlay() {
  if (!replay.active) return;
  replayCommand(/** @type {ReplayShown} */ (replay.state).playing ? 'replay_pause' : 'replay_play');
}

// The slider keeps the trader's time until the seek's reply has come.
async function onReplaySliderChange() {
  if (!replay.active) return;
  const s = /** @type {ReplayShown} */ (replay.state);
  const t = Math.min(s.end, Math.max(s.start, Number(replaySlider.value)));
  replay.dragging = true;
  replay.seeking = true;
  await replayCommand('replay_seek', { time_ms: t });
  replay.seeking = false;
  replay.dragging = false;
  renderReplayPosition();
}

// Space plays and pauses anywhere but in a text field or a list (where it is
// typed or opens the list), and instead of a focused button's or check box's
// own press, so it always means the same.
/** @param {KeyboardEvent} e */
function isReplaySpace(e) {
  return replay.active && e.key === ' ' && !e.ctrlKey && !e.altKey && !e.metaKey &&
    !isTextEntry(e.target) &&
    !(e.target instanceof HTMLSelectElement) && !settingsShown();
}

/**
 * Wires the replay bar and its keys, listens to replay-state and
 * replay-seek and asks for the state once.
 * @param {ReplayPage} replayPage
 */
export function wireReplay(replayPage) {
  page = replayPage;
  replayPlay.addEventListener('click', toggleReplayPlay);
  replayStep.addEventListener('click', () => replayCommand('replay_step'));
  replayClose.addEventListener('click', () => replayCommand('replay_close'));
  replaySpeed.addEventListener('change', () => {
    const v = replaySpeed.value;
    replayCommand('replay_set_speed', { speed: v === 'max' ? 'max' : Number(v) });
  });
  // The slider seeks where it is let go, not at every pixel of the drag.
  replaySlider.addEventListener('pointerdown', () => { replay.dragging = true; });
  replaySlider.addEventListener('input', () => {
    replay.dragging = true;
    renderReplayPosition();
  });
  replaySlider.addEventListener('change', onReplaySliderChange);
  window.addEventListener('pointerup', () => {
    if (!replay.dragging) return;
    // Let go where it was taken (no change event): the replay's position again.
    setTimeout(() => {
      if (replay.seeking) return;
      replay.dragging = false;
      renderReplayPosition();
    }, 0);
  });
  // The bar's buttons do not keep the focus from a click, so Space afterwards
  // is the play key and not a second click.
  for (const el of [replayPlay, replayStep, replayClose]) {
    el.addEventListener('mousedown', (e) => e.preventDefault());
  }
  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || !isReplaySpace(e)) return;
    e.preventDefault();
    if (!e.repeat) toggleReplayPlay();
  });
  document.addEventListener('keyup', (e) => {
    if (isReplaySpace(e)) e.preventDefault();
  });

  listen('replay-state', renderReplay);
  listen('replay-seek', handleReplaySeek);
  invoke('get_replay_state', {}).then(renderReplay, (e) =>
    console.error('get_replay_state failed:', errorText(e)));
}

