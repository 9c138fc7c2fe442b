// @ts-check
/*
 * The heatmap's events and controls: the backend's columns and prints go
 * into the history and the picture is drawn; the check box and the H key
 * show and hide it; the pointer shows what is under it, drags the picture
 * (up and down the prices, back and forth in time), zooms the time axis with
 * the wheel and the prices with Shift+wheel; a double click, the Follow
 * button or the End key follow the price and the newest column again.
 *
 * The columns are asked for once the page is wired and kept whether the
 * view is shown or not (10 a second cost the backend 0.16 % of a core), so
 * showing the view shows the session so far, within the history's 30 minutes.
 */
import { listen, send } from './backend.js';
import { byId, isTextEntry } from './dom.js';
import { settingsShown } from './settings.js';
import { fmtClockTime, fmtPrice, isNumber } from './format.js';
import {
  chunkOf, clearHeatHistory, columnAtOrBefore, heat, heatTradeTime, HEAT_MAX_SPAN_MS, noteBestPrices,
  priceKey, pushColumn, pushTrade, tradeIndexFrom, TRADE_MAX_KEPT,
} from './heatmap_history.js';
import {
  drawLegend, followPrice, holdAt, keyToY, msPerPx, pxPerKey, restartView, scheduleHeatDraw, scrollTo, setCanvases,
  setSpan, setViewShown, sizeCanvases, spanLabel, tradeRadius, view, yToKey, zoomPrice,
} from './heatmap_paint.js';

const HEAT_MIN_SPAN_MS = 60 * 1000;

const followBtn = byId('heatmap-follow');
const tip = byId('heatmap-tip');

let onShownChange = /** @type {(on: boolean) => void} */ (() => {});

// ---- event handlers ----

/** @param {unknown} col a heatmap-column payload */
function handleHeatmapColumn(col) {
  if (pushColumn(col, Date.now())) {
    scheduleHeatDraw();
    showHeatTopOfBook(/** @type {import('./payloads.js').HeatmapColumn} */ (col));
  }
}

const tobBid = byId('heatmap-tob-bid');
const tobAsk = byId('heatmap-tob-ask');
const tobSpread = byId('heatmap-tob-spread');

/**
 * Best bid, spread and best ask of the newest column in the header: in a
 * narrow window the heatmap hides the ladder and its top-of-book row.
 * @param {import('./payloads.js').HeatmapColumn} col
 */
function showHeatTopOfBook(col) {
  const bid = isNumber(col.best_bid) ? col.best_bid : null;
  const ask = isNumber(col.best_ask) ? col.best_ask : null;
  tobBid.textContent = bid === null ? '--' : fmtPrice(bid);
  tobAsk.textContent = ask === null ? '--' : fmtPrice(ask);
  tobSpread.textContent = bid === null || ask === null ? '--' : (ask - bid).toFixed(bid < 1 ? 4 : 2);
}

/**
 * A print for the picture, classified by the tape before it joined the
 * big-print window.
 * @param {import('./payloads.js').TradeUpdate} trade a trade-update payload (an object)
 * @param {boolean} big
 */
export function addHeatTrade(trade, big) {
  if (!isNumber(trade.price) || !isNumber(trade.size)) return;
  pushTrade(trade, heatTradeTime(Date.now()), big);
}

/** @param {unknown} d a depth-update payload */
function handleHeatDepth(d) {
  if (!d || typeof d !== 'object') return;
  noteBestPrices(/** @type {import('./payloads.js').DepthUpdate} */ (d));
}

/** Starts the view over: no history, following the mid. */
export function resetHeatView() {
  clearHeatHistory();
  restartView();
  followBtn.classList.add('hidden');
}

// ---- showing and hiding ----

/**
 * @param {boolean} on
 * @param {boolean} save whether the trader did it (the preference is saved)
 */
export function setHeatmapShown(on, save) {
  const checkbox = /** @type {HTMLInputElement} */ (byId('heatmap-checkbox'));
  checkbox.checked = on;
  document.body.classList.toggle('heatmap-on', on);
  byId('heatmap-panel').classList.toggle('hidden', !on);
  if (view.shown !== on) setViewShown(on);
  if (save) onShownChange(on);
}

function toggleHeatmap() {
  setHeatmapShown(!view.shown, true);
}

// ---- hover, zoom and scroll ----

/**
 * What is under the pointer: a print's time, price, size and venue, or the
 * level's price, the column's time and the resting size; null over nothing.
 * @param {number} x
 * @param {number} y
 * @returns {string | null}
 */
export function hoverText(x, y) {
  if (heat.next === heat.first || view.centerKey === null) return null;
  const mpp = msPerPx();
  const t = view.right - (view.w - x) * mpp;
  // A trade circle under the pointer wins over the cell.
  const tr = heat.tr;
  let best = -1;
  let bestD = Infinity;
  const from = tradeIndexFrom(t - 25 * mpp);
  for (let k = from; k < tr.count; k++) {
    const j = (tr.start + k) % TRADE_MAX_KEPT;
    if (tr.t[j] > t + 25 * mpp) break;
    const dx = (tr.t[j] - t) / mpp;
    const dy = keyToY(priceKey(tr.price[j])) - y;
    const d = Math.hypot(dx, dy);
    if (d <= tradeRadius(tr.size[j]) + 1 && d < bestD) {
      best = j;
      bestD = d;
    }
  }
  if (best >= 0) {
    const venue = heat.venues[tr.venue[best]];
    return 'Trade ' + (tr.time[best] || fmtClockTime(tr.t[best])) + '  ' + fmtPrice(tr.price[best]) +
      '  ' + tr.size[best] + (venue ? '  ' + venue : '') + (tr.big[best] ? '  (big)' : '');
  }
  const seq = columnAtOrBefore(t);
  if (seq < 0) return null;
  const c = chunkOf(seq);
  const i = seq - c.base;
  const key = yToKey(y);
  const half = (heat.tick || 100) / 2;
  let size = 0;
  let levelKey = Math.round(key / (heat.tick || 100)) * (heat.tick || 100);
  for (let k = c.off[i]; k < c.off[i + 1]; k++) {
    if (Math.abs(c.keys[k] - key) <= half) {
      size = c.sizes[k];
      levelKey = c.keys[k];
      break;
    }
  }
  return fmtPrice(levelKey / 10000) + '  ' + fmtClockTime(c.t[i]) + '  size ' + size;
}

let drag = /** @type {{ x: number, y: number, key: number, right: number, follow: boolean, moved: boolean } | null} */ (null);
const DRAG_SLOP_PX = 3; // a click that wobbles is not a drag

/** @param {MouseEvent} e */
function onHeatMouseMove(e) {
  const rect = /** @type {HTMLElement} */ (e.currentTarget).getBoundingClientRect();
  const x = e.clientX - rect.left;
  const y = e.clientY - rect.top;
  if (drag) {
    const dx = x - drag.x;
    const dy = y - drag.y;
    if (drag.moved || Math.abs(dx) > DRAG_SLOP_PX || Math.abs(dy) > DRAG_SLOP_PX) {
      drag.moved = true;
      followBtn.classList.remove('hidden');
      view.centerKey = drag.key + dy / pxPerKey();
      // Dragged right, the picture shows earlier times.
      if (Math.abs(dx) > DRAG_SLOP_PX || !drag.follow) scrollTo(drag.right - dx * msPerPx());
      else holdAt(view.centerKey);
    }
  }
  const text = hoverText(x, y);
  if (text === null) {
    tip.classList.add('hidden');
    return;
  }
  tip.textContent = text;
  tip.classList.remove('hidden');
  const left = Math.min(x + 12, Math.max(0, view.w - tip.offsetWidth - 2));
  tip.style.left = left + 'px';
  tip.style.top = Math.max(0, y - 24) + 'px';
}

/** @param {MouseEvent} e */
function onHeatMouseDown(e) {
  if (e.button !== 0 || view.centerKey === null) return;
  const rect = /** @type {HTMLElement} */ (e.currentTarget).getBoundingClientRect();
  drag = { x: e.clientX - rect.left, y: e.clientY - rect.top, key: view.centerKey, right: view.right, follow: view.follow, moved: false };
}

/** @param {WheelEvent} e */
function onHeatWheel(e) {
  e.preventDefault();
  if (e.shiftKey) {
    // Shift turns a vertical wheel into a horizontal one in some engines.
    const d = e.deltaY || e.deltaX;
    if (d === 0) return;
    zoomPrice(d > 0 ? 0.8 : 1.25);
    return;
  }
  const factor = e.deltaY > 0 ? 1.25 : 0.8;
  const next = Math.min(HEAT_MAX_SPAN_MS, Math.max(HEAT_MIN_SPAN_MS, Math.round(view.spanMs * factor / 60000) * 60000));
  const span = next === view.spanMs ? Math.min(HEAT_MAX_SPAN_MS, Math.max(HEAT_MIN_SPAN_MS, view.spanMs + (e.deltaY > 0 ? 60000 : -60000))) : next;
  if (span === view.spanMs) return;
  setSpan(span);
}

function followAgain() {
  followBtn.classList.add('hidden');
  followPrice();
}

// ---- wiring ----

/**
 * Wires the controls and listens to heatmap-column and depth-update (prints
 * come through addHeatTrade).
 * @param {(on: boolean) => void} shownChanged called when the trader shows or hides the view
 */
export function wireHeatmap(shownChanged) {
  onShownChange = shownChanged;
  const checkbox = /** @type {HTMLInputElement} */ (byId('heatmap-checkbox'));
  checkbox.addEventListener('change', () => setHeatmapShown(checkbox.checked, true));
  document.addEventListener('keydown', (e) => {
    if ((e.key === 'h' || e.key === 'H') && !e.ctrlKey && !e.altKey && !e.metaKey &&
        !isTextEntry(e.target) && !settingsShown()) {
      toggleHeatmap();
    }
    if (e.key === 'End' && view.shown && !view.follow && !isTextEntry(e.target) && !settingsShown()) {
      followAgain();
    }
  });
  const overlay = byId('heatmap-live'); // the tiles below it move; it does not
  overlay.addEventListener('mousemove', onHeatMouseMove);
  overlay.addEventListener('mousedown', onHeatMouseDown);
  window.addEventListener('mouseup', () => { drag = null; });
  overlay.addEventListener('mouseleave', () => tip.classList.add('hidden'));
  overlay.addEventListener('wheel', onHeatWheel, { passive: false });
  overlay.addEventListener('dblclick', followAgain);
  followBtn.addEventListener('click', followAgain);
  /** @param {string} id */
  const canvas = (id) => /** @type {HTMLCanvasElement} */ (byId(id));
  /** @param {string} id @param {CanvasRenderingContext2DSettings} [options] */
  const context = (id, options) => /** @type {CanvasRenderingContext2D} */ (canvas(id).getContext('2d', options));
  const tiles = {
    heat: ['heatmap-canvas', 'heatmap-canvas-2'].map((id) => context(id, { alpha: false })),
    overlay: ['heatmap-overlay', 'heatmap-overlay-2'].map((id) => context(id)),
    lines: ['heatmap-lines', 'heatmap-lines-2'].map((id) => context(id)),
  };
  for (const ctx of [...tiles.heat, ...tiles.overlay, ...tiles.lines]) ctx.canvas.classList.add('heat-tile');
  setCanvases({
    ...tiles, live: context('heatmap-live'), profile: context('depth-profile', { alpha: false }), time: context('heatmap-time'),
  });
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => { if (view.shown && sizeCanvases()) scheduleHeatDraw(); }).observe(byId('heatmap-stack'));
  }
  listen('heatmap-column', handleHeatmapColumn);
  listen('depth-update', handleHeatDepth);
  // The columns from the start, whether the view is on or not (see above).
  send('set_heatmap_enabled', { enabled: true });
  spanLabel();
  drawLegend();
}
