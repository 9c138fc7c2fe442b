/*
 * Kestrix traded flow on the page: the session's cumulative volume delta in
 * the volume bar, and the footprint view (the F key or the Foot box), a third
 * view beside the ladder and the heatmap.
 *
 * The backend classifies every print and sends flow-update at its 100 ms
 * tick while something changed (connection/flow_feed.hpp): the deltas, the
 * profile's changed levels and the changed cells of the current 15-second
 * bar, all as absolute figures. This module keeps the 15-second bars and
 * merges runs of them into 1- or 5-minute bars on demand (15 s divides both,
 * so a merged bar is exactly the prints of its minutes). A flow-update with
 * "reset" (a seek's view) starts the bars over.
 *
 * The footprint: bars as columns (newest right), prices as rows, each cell
 * "bid x ask" (volume that hit the bid, volume that lifted the ask), its
 * background green where buyers took more, red where sellers did, stronger
 * with the cell's share of the busiest cell on show; the bar's POC cell is
 * outlined; under each bar its delta (ask minus bid) and total.
 */
import { listen } from './backend.js';
import { byId, isTextEntry } from './dom.js';
import { fmtPrice } from './format.js';
import { settingsShown } from './settings.js';

export const FOOTPRINT_PERIODS = [15, 60, 300];
const MAX_BASE_BARS = 2000; // 15-second bars kept: over 8 hours
const ROW_H = 15;
const FOOT_H = 34; // delta and total under the bars
const AXIS_W = 56; // the price column at the right
const MIN_COL_W = 64;

/**
 * @typedef {{ bid: number, ask: number, total: number }} Cell
 * @typedef {{ start: number, cells: Map<number, Cell>, delta: number, total: number }} BaseBar
 * @typedef {{ start: number, cells: [number, Cell][], delta: number, total: number, poc: number | null }} Bar
 */

/** The figures of the flow as the last flow-update left them. */
export const flowFigures = {
  cvd: /** @type {number | null} */ (null),
  cvdBig: /** @type {number | null} */ (null),
  bigSize: /** @type {number | null} */ (null),
};

/** @type {Map<number, BaseBar>} */
const bases = new Map();

export const footprint = {
  shown: false,
  periodSec: 15,
  drawScheduled: false,
  lastDrawMs: 0,
};

const cvdText = () => byId('stat-cvd');

/** Compact volume for a cell: 950, 1.2k, 45k, 1.3M. @param {number} v */
export function cellVolume(v) {
  const a = Math.abs(v);
  if (a >= 1e6) return (v / 1e6).toFixed(a >= 1e7 ? 0 : 1) + 'M';
  if (a >= 1e4) return (v / 1e3).toFixed(0) + 'k';
  if (a >= 1e3) return (v / 1e3).toFixed(1) + 'k';
  return String(v);
}

/** @param {number} v */
function signedVolume(v) {
  return (v > 0 ? '+' : '') + cellVolume(v);
}

// ---- the flow's events ----

/** @param {unknown} payload a flow-update payload */
export function handleFlowUpdate(payload) {
  if (!payload || typeof payload !== 'object') return;
  const u = /** @type {any} */ (payload);
  if (u.reset === true) bases.clear();
  if (typeof u.cvd === 'number') flowFigures.cvd = u.cvd;
  if (typeof u.cvd_big === 'number') flowFigures.cvdBig = u.cvd_big;
  flowFigures.bigSize = typeof u.big_size === 'number' ? u.big_size : null;
  // A snapshot (a seek) brings the finished bars before the current one.
  if (u.reset === true && Array.isArray(u.bars)) {
    for (const b of u.bars) takeBar(b);
  }
  takeBar(u.bar);
  showCvd();
  scheduleFootprintDraw();
}

/** @param {any} b a flow-update bar: cells as absolute figures */
function takeBar(b) {
  if (b && typeof b === 'object' && typeof b.start_ms === 'number' && Array.isArray(b.prices)) {
    let bar = bases.get(b.start_ms);
    if (!bar) {
      bar = { start: b.start_ms, cells: new Map(), delta: 0, total: 0 };
      bases.set(b.start_ms, bar);
      if (bases.size > MAX_BASE_BARS) {
        const oldest = bases.keys().next().value;
        if (oldest !== undefined) bases.delete(oldest);
      }
    }
    for (let i = 0; i < b.prices.length; i++) {
      const price = b.prices[i];
      if (typeof price !== 'number' || !isFinite(price)) continue;
      bar.cells.set(price, { bid: Number(b.bid[i]) || 0, ask: Number(b.ask[i]) || 0, total: Number(b.total_at[i]) || 0 });
    }
    if (typeof b.delta === 'number') bar.delta = b.delta;
    if (typeof b.total === 'number') bar.total = b.total;
  }
}

function showCvd() {
  const el = cvdText();
  const { cvd, cvdBig } = flowFigures;
  if (cvd === null) {
    el.textContent = '--';
    el.className = 'stat-value';
    return;
  }
  el.textContent = signedVolume(cvd) + (cvdBig === null ? '' : ' / ' + signedVolume(cvdBig));
  el.title = 'Cumulative volume delta: all prints / prints of at least ' +
    (flowFigures.bigSize === null ? 'the big-print size (none yet)' : flowFigures.bigSize);
  el.className = 'stat-value' + (cvd > 0 ? ' stat-bull' : cvd < 0 ? ' stat-bear' : '');
}

/** A new session or another time: no bars, no delta. */
export function resetFlow() {
  bases.clear();
  flowFigures.cvd = null;
  flowFigures.cvdBig = null;
  flowFigures.bigSize = null;
  showCvd();
  scheduleFootprintDraw();
}

/**
 * The bars of `periodSec` seconds, oldest first: runs of 15-second bars
 * merged, each with its cells by price (highest first) and its POC (the
 * price with the most volume; the lower one on a tie).
 * @param {number} periodSec
 * @returns {Bar[]}
 */
export function footprintBars(periodSec) {
  const ms = periodSec * 1000;
  /** @type {Map<number, { start: number, cells: Map<number, Cell>, delta: number, total: number }>} */
  const merged = new Map();
  const starts = Array.from(bases.keys()).sort((a, b) => a - b);
  for (const s of starts) {
    const base = /** @type {BaseBar} */ (bases.get(s));
    const start = Math.floor(s / ms) * ms;
    let bar = merged.get(start);
    if (!bar) {
      bar = { start, cells: new Map(), delta: 0, total: 0 };
      merged.set(start, bar);
    }
    for (const [price, c] of base.cells) {
      const have = bar.cells.get(price);
      if (have) {
        have.bid += c.bid;
        have.ask += c.ask;
        have.total += c.total;
      } else {
        bar.cells.set(price, { ...c });
      }
    }
    bar.delta += base.delta;
    bar.total += base.total;
  }
  return Array.from(merged.values(), (bar) => {
    const cells = Array.from(bar.cells.entries()).sort((a, b) => b[0] - a[0]);
    let poc = null;
    let most = -1;
    for (const [price, c] of cells) {
      if (c.total > most || (c.total === most && poc !== null && price < poc)) {
        most = c.total;
        poc = price;
      }
    }
    return { start: bar.start, cells, delta: bar.delta, total: bar.total, poc };
  });
}

// ---- drawing ----

export function scheduleFootprintDraw() {
  if (!footprint.shown || footprint.drawScheduled) return;
  footprint.drawScheduled = true;
  requestAnimationFrame(() => {
    footprint.drawScheduled = false;
    drawFootprint();
  });
}

/**
 * The price step of the bars on show: the smallest gap between two of their
 * prices (a cent when there is none).
 * @param {Bar[]} bars
 */
function priceStep(bars) {
  let step = Infinity;
  for (const bar of bars) {
    for (let i = 1; i < bar.cells.length; i++) step = Math.min(step, bar.cells[i - 1][0] - bar.cells[i][0]);
  }
  if (!isFinite(step) || step <= 0) return 0.01;
  return Math.max(0.0001, Math.round(step * 10000) / 10000);
}

/**
 * The colour of a cell: green where the ask side took more, red where the
 * bid side did, grey when even; opacity by the cell's volume against the
 * busiest cell on show.
 * @param {Cell} c
 * @param {number} busiest
 */
export function cellColor(c, busiest) {
  const sum = c.bid + c.ask;
  const alpha = (0.15 + 0.6 * Math.min(1, c.total / (busiest || 1))).toFixed(3);
  if (sum === 0 || c.bid === c.ask) return `rgba(140, 140, 140, ${alpha})`;
  return c.ask > c.bid ? `rgba(0, 200, 80, ${alpha})` : `rgba(220, 50, 50, ${alpha})`;
}

/** Draws the whole view; returns the milliseconds it took. */
export function drawFootprint() {
  const t0 = performance.now();
  const canvas = /** @type {HTMLCanvasElement} */ (byId('footprint-canvas'));
  const box = canvas.parentElement;
  if (!box) return 0;
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, box.clientWidth);
  const h = Math.max(1, box.clientHeight);
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
  }
  const ctx = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'));
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = '#0d1117';
  ctx.fillRect(0, 0, w, h);

  const all = footprintBars(footprint.periodSec);
  const colW = Math.max(MIN_COL_W, Math.min(120, Math.floor((w - AXIS_W) / 8)));
  const fit = Math.max(1, Math.floor((w - AXIS_W) / colW));
  const bars = all.slice(-fit);
  const rows = Math.max(1, Math.floor((h - FOOT_H) / ROW_H));
  if (bars.length === 0) {
    ctx.fillStyle = '#8b949e';
    ctx.font = '12px sans-serif';
    ctx.fillText('No prints yet', 10, 20);
    footprint.lastDrawMs = performance.now() - t0;
    return footprint.lastDrawMs;
  }
  const step = priceStep(bars);
  // Centred on the newest bar's POC, so the trading stays in view.
  const last = bars[bars.length - 1];
  const centre = last.poc ?? last.cells[0]?.[0] ?? 0;
  const topPrice = centre + Math.floor(rows / 2) * step;
  const rowOf = (/** @type {number} */ price) => Math.round((topPrice - price) / step);
  let busiest = 0;
  for (const bar of bars) for (const [, c] of bar.cells) busiest = Math.max(busiest, c.total);

  ctx.font = '11px monospace';
  ctx.textBaseline = 'middle';
  const x0 = w - AXIS_W - bars.length * colW;
  bars.forEach((bar, i) => {
    const x = x0 + i * colW;
    for (const [price, c] of bar.cells) {
      const r = rowOf(price);
      if (r < 0 || r >= rows) continue;
      const y = r * ROW_H;
      ctx.fillStyle = cellColor(c, busiest);
      ctx.fillRect(x + 1, y + 1, colW - 2, ROW_H - 1);
      if (price === bar.poc) {
        ctx.strokeStyle = '#e3b341';
        ctx.lineWidth = 1;
        ctx.strokeRect(x + 1.5, y + 1.5, colW - 3, ROW_H - 2);
      }
      ctx.fillStyle = '#e6edf3';
      ctx.textAlign = 'center';
      ctx.fillText(cellVolume(c.bid) + ' x ' + cellVolume(c.ask), x + colW / 2, y + ROW_H / 2 + 0.5, colW - 4);
    }
    // The bar's delta and total.
    const fy = h - FOOT_H;
    ctx.fillStyle = '#161b22';
    ctx.fillRect(x + 1, fy + 1, colW - 2, FOOT_H - 2);
    ctx.textAlign = 'center';
    ctx.fillStyle = bar.delta > 0 ? '#3fb950' : bar.delta < 0 ? '#f85149' : '#e6edf3';
    ctx.fillText(signedVolume(bar.delta), x + colW / 2, fy + 9, colW - 4);
    ctx.fillStyle = '#8b949e';
    ctx.fillText(cellVolume(bar.total), x + colW / 2, fy + 24, colW - 4);
  });
  // The price column.
  ctx.textAlign = 'right';
  ctx.fillStyle = '#8b949e';
  for (let r = 0; r < rows; r += 1) {
    const price = topPrice - r * step;
    ctx.fillText(fmtPrice(Math.round(price * 10000) / 10000), w - 4, r * ROW_H + ROW_H / 2 + 0.5);
  }
  footprint.lastDrawMs = performance.now() - t0;
  return footprint.lastDrawMs;
}

// ---- showing, the period ----

/** @param {boolean} on */
export function setFootprintShown(on) {
  footprint.shown = on;
  const checkbox = /** @type {HTMLInputElement} */ (byId('footprint-checkbox'));
  checkbox.checked = on;
  document.body.classList.toggle('footprint-on', on);
  byId('footprint-panel').classList.toggle('hidden', !on);
  if (on) scheduleFootprintDraw();
}

/** @param {number} sec one of FOOTPRINT_PERIODS */
export function setFootprintPeriod(sec) {
  if (!FOOTPRINT_PERIODS.includes(sec)) return;
  footprint.periodSec = sec;
  for (const b of document.querySelectorAll('#footprint-periods button')) {
    b.classList.toggle('active', Number(/** @type {HTMLElement} */ (b).dataset.sec) === sec);
  }
  scheduleFootprintDraw();
}

export function wireFootprint() {
  const checkbox = /** @type {HTMLInputElement} */ (byId('footprint-checkbox'));
  checkbox.addEventListener('change', () => setFootprintShown(checkbox.checked));
  document.addEventListener('keydown', (e) => {
    if ((e.key === 'f' || e.key === 'F') && !e.ctrlKey && !e.altKey && !e.metaKey &&
        !isTextEntry(e.target) && !settingsShown()) {
      setFootprintShown(!footprint.shown);
    }
  });
  for (const b of document.querySelectorAll('#footprint-periods button')) {
    b.addEventListener('click', () => setFootprintPeriod(Number(/** @type {HTMLElement} */ (b).dataset.sec)));
  }
  window.addEventListener('resize', scheduleFootprintDraw);
  listen('flow-update', handleFlowUpdate);
  setFootprintPeriod(footprint.periodSec);
}
