// @ts-check
/*
 * The heatmap's picture: the history (heatmap_history.js) painted on
 * stacked canvases of the same size, with the depth profile, the price axis
 * and the colour legend beside it.
 *
 * The base layer holds the heat cells, the overlay the trade circles, the
 * live layer the newest circles and the lines layer, above them all, the
 * best bid/ask lines (a circle never hides the touch). Base, overlay and
 * lines are two tiles each (see "tiles"): when a column arrives the tiles move left
 * by the pixels the time axis moved and only the new strip is painted;
 * everything is repainted only on zoom, scroll, resize or a change of the
 * colour scale. The view's state (span, vertical position, following the
 * price) is this module's; heatmap_input.js changes it through the
 * functions at the end.
 */
import { byId } from './dom.js';
import { fmtPrice, fmtVolume, isNumber } from './format.js';
import {
  chunkOf, colTime, columnAtOrBefore, heat, priceKey, sizeBits, tradeIndexFrom, TRADE_MAX_KEPT,
} from './heatmap_history.js';

/**
 * What the painters draw on: a canvas context, or the two tiles of a layer
 * as one (tileTarget).
 * @typedef {Pick<CanvasRenderingContext2D, 'fillRect' | 'clearRect' | 'putImageData'> &
 *   { fillStyle: string | CanvasGradient | CanvasPattern, drawImage(img: HTMLCanvasElement, x: number, y: number): void }} DrawTarget
 */

const HEAT_DEFAULT_SPAN_MS = 5 * 60 * 1000;
const HEAT_ROW_PX = 6; // pixels per price tick before a book is there to fit
const HEAT_ROW_PX_MIN = 1; // a 200-level side on 450 px fits at about 1.1 px a tick
const HEAT_ROW_PX_MAX = 40;
const HEAT_FIT = 0.94; // the book's far side sits this far from the centre to the edge
const HEAT_REFIT = 1.3; // a book that outgrows or shrinks from its fit by this much is fitted again
const HEAT_ZOOM_MIN = 0.25;
const HEAT_ZOOM_MAX = 16;
export const HEAT_TIME_AXIS_PX = 16; // the time axis' strip at the bottom of the picture
const HEAT_GAP_MS = 1000; // a pixel more than this after the last column is left empty
const HEAT_BG = [14, 14, 14]; // --bg-primary

// ---- colour scale ----

// A perceptual dark-to-bright scale (the "inferno" ramp): luminance rises
// monotonically, so brighter always means more resting size.
const HEAT_STOPS = [
  [0, 0, 4], [31, 12, 72], [85, 15, 109], [136, 34, 106], [186, 54, 85],
  [227, 89, 51], [249, 140, 10], [249, 201, 50], [252, 255, 164],
];

/** @param {number} t 0 to 1 @returns {number[]} r, g, b */
function heatRamp(t) {
  const x = Math.min(1, Math.max(0, t)) * (HEAT_STOPS.length - 1);
  const i = Math.min(HEAT_STOPS.length - 2, Math.floor(x));
  const f = x - i;
  const a = HEAT_STOPS[i];
  const b = HEAT_STOPS[i + 1];
  return [0, 1, 2].map((k) => Math.round(a[k] + (b[k] - a[k]) * f));
}

// 256 colours as ImageData words (little-endian RGBA: alpha in the top byte).
export const HEAT_LUT = (() => {
  const lut = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    const [r, g, b] = heatRamp(i / 255);
    lut[i] = ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
  }
  return lut;
})();
export const HEAT_BG_WORD = ((255 << 24) | (HEAT_BG[2] << 16) | (HEAT_BG[1] << 8) | HEAT_BG[0]) >>> 0;

// The scale spans three decades below its top: a resting size of a
// thousandth of the largest level is as dark as one share. (From one share
// up, a live book's levels of some hundreds to some thousands all landed in
// the ramp's bright third.)
const HEAT_DECADES = 3;

/** @param {number} scaleMax */
function heatScaleFloor(scaleMax) {
  return Math.max(1, scaleMax / 10 ** HEAT_DECADES);
}

// Index into HEAT_LUT of a resting size on a logarithmic scale from
// heatScaleFloor(scaleMax) (and below) at 0 to scaleMax (and above) at 255.
// -1: nothing rests.
/**
 * @param {number} size
 * @param {number} scaleMax
 * @returns {number}
 */
export function heatColorIndex(size, scaleMax) {
  if (!(size > 0)) return -1;
  const lo = heatScaleFloor(scaleMax);
  if (!(scaleMax > lo)) return 255;
  const t = Math.log(size / lo) / Math.log(scaleMax / lo);
  return t >= 1 ? 255 : t <= 0 ? 0 : Math.round(t * 255);
}

// A full repaint colours some 350,000 cells (1920x1080, 180 price rows); a
// logarithm each cost 40-60 ms of the redraw. A level's colour is instead
// looked up by the top bits of its size as a 32-bit float: exponent and 11
// bits of mantissa, 2,048 steps an octave, exact for every whole size below
// 4,096 and within 0.05 % above. The table (1 to 2^31 shares, 124 KB) is
// rebuilt only when the top of the scale changes. Codes: 0 nothing rests,
// 1 + the colour index otherwise.
const HEAT_Q_SHIFT = 12;
const HEAT_Q_ONE = 127 << 11; // the quantised 1.0
const HEAT_Q_LEN = 31 << 11;
const heatCodes = { scaleMax: -1, table: new Uint16Array(HEAT_Q_LEN) };
// Code -> ImageData word: the background for 0, then HEAT_LUT.
const HEAT_CODE_WORDS = (() => {
  const words = new Uint32Array(257);
  words[0] = HEAT_BG_WORD;
  words.set(HEAT_LUT, 1);
  return words;
})();

/** @param {number} scaleMax */
function heatCodeTable(scaleMax) {
  const hc = heatCodes;
  if (hc.scaleMax === scaleMax) return hc.table;
  const lo = heatScaleFloor(scaleMax);
  const f = new Float32Array(1);
  const bits = new Int32Array(f.buffer);
  // Below the floor everything is index 0, from the top on 255: only the
  // octaves between take a logarithm.
  bits[0] = 0;
  f[0] = lo;
  const qLo = Math.max(0, (bits[0] >> HEAT_Q_SHIFT) - HEAT_Q_ONE);
  f[0] = scaleMax;
  const qHi = Math.min(HEAT_Q_LEN, Math.max(qLo, (bits[0] >> HEAT_Q_SHIFT) - HEAT_Q_ONE + 1));
  hc.table.fill(1, 0, qLo);
  hc.table.fill(256, qHi);
  for (let q = qLo; q < qHi; q++) {
    bits[0] = (q + HEAT_Q_ONE) << HEAT_Q_SHIFT;
    hc.table[q] = 1 + Math.max(0, heatColorIndex(f[0], scaleMax));
  }
  hc.scaleMax = scaleMax;
  return hc.table;
}

const SIDE_FILL = ['rgba(200, 200, 200, 0.45)', 'rgba(0, 200, 80, 0.5)', 'rgba(220, 50, 50, 0.5)'];

// Area grows with size up to a cap: at 22 px a print of 4,000 shares covered
// 7 price rows either side of the touch at 760x450 (the lines and the cells
// around them); at 10 px a large print still stands out at 20 px across.
export const TRADE_RADIUS_MAX = 10;

/** @param {number} size */
export function tradeRadius(size) {
  return Math.max(1.5, Math.min(TRADE_RADIUS_MAX, Math.sqrt(size) * 0.35));
}

// ---- the view ----

// The canvases' contexts are set by setCanvases when the page is wired,
// before anything is drawn.
const NO_CONTEXT = /** @type {CanvasRenderingContext2D} */ (/** @type {unknown} */ (null));

export const view = {
  shown: false,
  w: 0,
  h: 0,
  spanMs: HEAT_DEFAULT_SPAN_MS,
  follow: true,
  centerKey: /** @type {number | null} */ (null), // price key at the vertical centre
  rowPx: HEAT_ROW_PX,
  fitPx: 0, // rowPx that fits the book (0: not fitted yet); rowPx is fitPx * zoom
  zoom: 1, // the trader's price zoom (Shift+wheel) over the fit
  scaleMax: 0, // size at the top of the colour scale
  right: 0, // time at the right edge, as painted
  paintedSeq: -1, // last column painted
  committed: 0, // prints (by sequence number) before this one are on the overlay
  liveCtx: NO_CONTEXT,
  fraction: 0, // sub-pixel shift carried to the next column
  needFull: true,
  frame: 0,
  heatCtx: NO_CONTEXT, // the first tile of each layer (see tiles)
  overlayCtx: NO_CONTEXT,
  timeCtx: NO_CONTEXT, // the time axis (null until wired)
  timeId: '', // what the time axis shows, to draw it only when that changes
  origin: 0, // strip column of view pixel 0 (see tiles)
  profileCtx: NO_CONTEXT,
  strip: /** @type {ImageData | null} */ (null), // reusable ImageData for the incremental strip
  codes: /** @type {Uint16Array | null} */ (null), // paintHeatColumns' colour codes by price row and pixel column
  keep: /** @type {Int32Array | null} */ (null), // paintTrades' largest print a band
  heatImage: /** @type {ImageData | null} */ (null), // fullRedraw's images and their words
  overlayImage: /** @type {ImageData | null} */ (null),
  heatWords: /** @type {Uint32Array | null} */ (null),
  overlayWords: /** @type {Uint32Array | null} */ (null),
};

export function pxPerKey() {
  return view.rowPx / (heat.tick || 100);
}

export function msPerPx() {
  return view.spanMs / Math.max(1, view.w);
}

/** @param {number} key */
export function keyToY(key) {
  return view.h / 2 - (key - /** @type {number} */ (view.centerKey)) * pxPerKey();
}

/** @param {number} y */
export function yToKey(y) {
  return /** @type {number} */ (view.centerKey) + (view.h / 2 - y) / pxPerKey();
}

// The time axis' mapping, shared with panes drawn under the picture on the
// same time axis: view x (0 at the left edge, view.w at the right) of
// market time t (ms since 1970 UTC) and back. view.right is the time at the
// right edge, view.spanMs the time the width spans.
/** @param {number} t */
export function timeToX(t) {
  return view.w - (view.right - t) / msPerPx();
}

/** @param {number} x */
export function xToTime(x) {
  return view.right - (view.w - x) * msPerPx();
}

// Steps of the time axis' ticks: the first that leaves room for a label.
const TIME_STEPS_MS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600].map((s) => s * 1000);
const TIME_LABEL_PX = 70; // "09:35:00" at 10 px and room either side

// Labels in New York time: the market's clock, whatever the machine's zone.
// (Its offset from UTC is whole hours, so ticks on round UTC multiples of a
// step up to an hour are round in New York too.)
const nyTime = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'America/New_York', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
});
const nyMinute = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'America/New_York', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
});

/**
 * The time axis' ticks for a view: right edge time, span and width.
 * @param {number} right
 * @param {number} spanMs
 * @param {number} w
 * @returns {{ step: number, ticks: Array<{ t: number, x: number, label: string }> }}
 */
export function timeAxisTicks(right, spanMs, w) {
  const mpp = spanMs / Math.max(1, w);
  const step = TIME_STEPS_MS.find((s) => s / mpp >= TIME_LABEL_PX) ?? TIME_STEPS_MS[TIME_STEPS_MS.length - 1];
  const fmt = step < 60000 ? nyTime : nyMinute;
  const ticks = [];
  const left = right - spanMs;
  for (let t = Math.ceil(left / step) * step; t <= right; t += step) {
    ticks.push({ t, x: w - (right - t) / mpp, label: fmt.format(t) });
  }
  return { step, ticks };
}


// Paints pixel columns [x0, x1) of the heat into a word buffer of width
// `bufW` whose column 0 is pixel x0. Each pixel shows the latest column at
// or before its right edge; a pixel more than HEAT_GAP_MS (or one pixel's
// time) after that column stays empty.
//
// Two passes, so that the buffer is written row by row: first each pixel
// column's colour code per price row into a small row-major table (about
// 180 rows by the width), then each price row's first pixel row from it and
// the rest of its band copied (one copyWithin). Writing each cell's band
// straight into the pixels went down the buffer's columns, a cache line a
// pixel: 40 ms of a 1920x1080 repaint.
/**
 * @param {Uint32Array} buf
 * @param {number} bufW
 * @param {number} x0
 * @param {number} x1
 */
function paintHeatColumns(buf, bufW, x0, x1) {
  const h = view.h;
  if (heat.next === heat.first || view.centerKey === null || h <= 0) {
    buf.fill(HEAT_BG_WORD);
    return;
  }
  const mpp = msPerPx();
  const tick = heat.tick || 100;
  const ppk = pxPerKey();
  const half = tick / 2;
  const gap = Math.max(HEAT_GAP_MS, mpp);
  const table = heatCodeTable(view.scaleMax);
  const cy = h / 2;
  const centre = view.centerKey;
  // Price rows on the tick grid, the first one reaching over the top edge.
  const topKey = Math.ceil(yToKey(0) / tick) * tick;
  const rows = Math.ceil(h / Math.max(1, view.rowPx)) + 2;
  const need = rows * bufW;
  if (!view.codes || view.codes.length < need) view.codes = new Uint16Array(need);
  const codes = view.codes;
  codes.fill(0, 0, need);
  let seq = columnAtOrBefore(view.right - (view.w - x0 - 1) * mpp);
  for (let x = x0; x < x1; x++) {
    const edge = view.right - (view.w - x - 1) * mpp;
    if (seq < heat.first) seq = heat.first;
    while (seq + 1 < heat.next && colTime(seq + 1) <= edge) seq++;
    if (seq < heat.first || seq >= heat.next) continue;
    const c = chunkOf(seq);
    const i = seq - c.base;
    const t = c.t[i];
    if (t > edge || edge - t > gap) continue;
    const col = x - x0;
    const keys = c.keys;
    const bits = sizeBits(c);
    const mid = c.off[i] + c.nb[i];
    for (let k = c.off[i], end = c.off[i + 1]; k < end; k++) {
      const r = Math.round((topKey - keys[k]) / tick);
      // Bids come best (highest) first, asks lowest first: past the view's
      // edge the rest of the side is off it too.
      if (r >= rows) {
        if (k < mid) {
          k = mid - 1;
          continue;
        }
        continue;
      }
      if (r < 0) {
        if (k < mid) continue;
        break;
      }
      const b = bits[k];
      if (b <= 0) continue; // nothing (0) or a negative size
      const q = (b >> HEAT_Q_SHIFT) - HEAT_Q_ONE;
      codes[r * bufW + col] = q < 0 ? table[0] : q >= HEAT_Q_LEN ? 256 : table[q];
    }
  }
  const width = x1 - x0;
  let filled = 0; // pixel rows above this one are painted
  for (let r = 0; r < rows; r++) {
    const key = topKey - r * tick;
    let y0 = Math.round(cy - (key + half - centre) * ppk);
    let y1 = Math.round(cy - (key - half - centre) * ppk);
    if (y0 < filled) y0 = filled;
    if (y1 > h) y1 = h;
    if (y1 <= y0) continue;
    if (y0 > filled) buf.fill(HEAT_BG_WORD, filled * bufW, y0 * bufW);
    const row = y0 * bufW;
    for (let x = 0, src = r * bufW; x < width; x++) buf[row + x] = HEAT_CODE_WORDS[codes[src + x]];
    if (width < bufW) buf.fill(HEAT_BG_WORD, row + width, row + bufW);
    for (let y = y0 + 1; y < y1; y++) buf.copyWithin(y * bufW, row, row + bufW);
    filled = y1;
  }
  if (filled < h) buf.fill(HEAT_BG_WORD, filled * bufW, h * bufW);
}

/** @type {Array<['bid' | 'ask', string, number]>} */
const LINE_SIDES = [['bid', 'rgb(0, 240, 120)', 0xff78f000], ['ask', 'rgb(255, 90, 90)', 0xff5a5aff]];
const LINE_EDGE_WORD = 0xbf000000; // rgba(0, 0, 0, 0.75)

// Best bid and ask lines for pixels [x0, x1) on the lines layer, and the
// circles of the kept prints from offset `first` (from the oldest kept) on,
// on the overlay. With `words` (the lines layer's pixels, cleared, as
// ImageData words) the lines are written there and put at once: a full
// repaint drew them as some 8,000 one-pixel rectangles, 30-50 ms of
// software rendering.
/**
 * @param {DrawTarget} overlay
 * @param {DrawTarget} ctx the lines layer
 * @param {number} x0
 * @param {number} x1
 * @param {number} first
 * @param {Uint32Array} [words]
 * @returns {number | undefined} as paintTrades; undefined when nothing is painted
 */
function paintOverlay(overlay, ctx, x0, x1, first, words) {
  if (heat.next === heat.first || view.centerKey === null) return;
  const mpp = msPerPx();
  const h = view.h;
  const w = view.w;
  // Drawn as one-pixel-wide rectangles, each confined to its own pixel
  // column: a repaint of the newest pixel never paints over older ones.
  for (const [field, colour, word] of LINE_SIDES) {
    let prevY = null;
    let seq = columnAtOrBefore(view.right - (view.w - x0) * mpp);
    for (let x = x0 - 1; x < x1; x++) {
      const edge = view.right - (view.w - x - 1) * mpp;
      if (seq < heat.first) seq = heat.first;
      while (seq + 1 < heat.next && colTime(seq + 1) <= edge) seq++;
      if (seq >= heat.next || colTime(seq) > edge || edge - colTime(seq) > Math.max(HEAT_GAP_MS, mpp)) {
        prevY = null;
        continue;
      }
      const c = chunkOf(seq);
      const price = c[field][seq - c.base];
      if (!isNumber(price)) {
        prevY = null;
        continue;
      }
      const y = Math.round(keyToY(priceKey(price)));
      if (x >= x0) {
        const top = prevY === null ? y : Math.min(prevY, y);
        const bottom = prevY === null ? y : Math.max(prevY, y);
        // A dark edge keeps the line readable over bright cells.
        if (words) {
          const e0 = Math.max(0, top - 2);
          const e1 = Math.min(h, bottom + 2);
          for (let py = e0, p = e0 * w + x; py < e1; py++, p += w) {
            // Over the other line the edge darkens it, as the rectangle did.
            const under = words[p];
            words[p] = under === 0 ? LINE_EDGE_WORD
              : ((under & 0xff000000) | (((under & 0xfcfcfc) >>> 2) & 0xffffff)) >>> 0;
          }
          const l0 = Math.max(0, top - 1);
          const l1 = Math.min(h, bottom + 1);
          for (let py = l0, p = l0 * w + x; py < l1; py++, p += w) words[p] = word;
        } else {
          ctx.fillStyle = 'rgba(0, 0, 0, 0.75)';
          ctx.fillRect(x, top - 2, 1, bottom - top + 4);
          ctx.fillStyle = colour;
          ctx.fillRect(x, top - 1, 1, bottom - top + 2);
        }
      }
      prevY = y;
    }
  }
  if (words) ctx.putImageData(/** @type {ImageData} */ (view.overlayImage), 0, 0);
  return paintTrades(overlay, first, x1 - x0 > 2, view.w - COMMIT_MARGIN_PX);
}

// A print goes onto the overlay (which is shifted, never repainted) only once
// its whole circle is inside the canvas; until then it is drawn on the live
// layer, whose right-hand band is cleared and drawn again every column.
// (Drawn at once onto the overlay, the newest circles lost their right
// halves beyond the edge, and the shift never brought them back.)
const THIN_PX = 4;
const COMMIT_MARGIN_PX = TRADE_RADIUS_MAX + 6; // half the largest circle image, and a little
const LIVE_BAND_PX = 2 * COMMIT_MARGIN_PX + 4;

// Circles of the kept prints from offset `first` on whose centre is at or
// left of `limitX`; returns the offset of the first print not drawn.
/**
 * @param {DrawTarget} ctx
 * @param {number} first
 * @param {boolean} thin
 * @param {number} limitX
 * @returns {number}
 */
function paintTrades(ctx, first, thin, limitX) {
  const tr = heat.tr;
  const n = tr.count;
  const mpp = msPerPx();
  // Many prints a pixel (a full repaint of a long span): per band of
  // THIN_PX pixel columns only its largest print, whose circle covers the
  // smaller ones there anyway. (One a pixel column, a 30-minute repaint at
  // 1920x1080 stamped 1,920 circles of up to 45 pixels across, nearly all on
  // top of their neighbours: 50 ms of the repaint.)
  const perPixel = thin && (n - first) > view.w;
  let keep = null;
  if (perPixel) {
    const bands = Math.ceil(view.w / THIN_PX);
    if (!view.keep || view.keep.length < bands) view.keep = new Int32Array(bands);
    keep = view.keep.subarray(0, bands).fill(-1);
  }
  /** @param {number} j */
  const add = (j) => {
    const x = Math.round(view.w - (view.right - tr.t[j]) / mpp);
    const y = Math.round(keyToY(priceKey(tr.price[j])));
    const sprite = tradeSprite(tr.side[j], Math.round(tradeRadius(tr.size[j])), tr.big[j]);
    const half = sprite.width >> 1;
    if (y < -half || y > view.h + half || x < -half) return;
    ctx.drawImage(sprite, x - half, y - half);
  };
  // Otherwise one circle per pixel column, price row and side: the largest
  // (at 250 prints a second some dozens share a pixel column, most of them
  // at the same few prices, exactly on top of each other).
  const best = /** @type {Map<number, number>} */ (new Map());
  let k = first;
  for (; k < n; k++) {
    const j = (tr.start + k) % TRADE_MAX_KEPT;
    const xf = view.w - (view.right - tr.t[j]) / mpp;
    if (xf > limitX) break;
    if (!perPixel) {
      const key = (Math.round(xf) * 8192 + Math.round(keyToY(priceKey(tr.price[j])))) * 4 + tr.side[j];
      const held = best.get(key);
      if (held === undefined || tr.size[held] < tr.size[j] || (tr.size[held] === tr.size[j] && tr.big[j])) best.set(key, j);
      continue;
    }
    const x = Math.floor(xf);
    if (x < 0 || x >= view.w) continue;
    const band = (x / THIN_PX) | 0;
    const kept = /** @type {Int32Array} */ (keep);
    if (kept[band] < 0 || tr.size[kept[band]] < tr.size[j]) kept[band] = j;
  }
  if (perPixel) {
    for (const j of /** @type {Int32Array} */ (keep)) if (j >= 0) add(j);
  } else {
    for (const j of best.values()) add(j);
  }
  return k;
}

/** @param {boolean} clearAll */
function paintLive(clearAll) {
  const ctx = view.liveCtx;
  if (clearAll) ctx.clearRect(0, 0, view.w, view.h);
  else ctx.clearRect(view.w - LIVE_BAND_PX, 0, LIVE_BAND_PX, view.h);
  const tr = heat.tr;
  paintTrades(ctx, Math.max(0, view.committed - (tr.total - tr.count)), false, Infinity);
}

// Circles are stamped from small pre-drawn images (one per side, radius and
// outline): a blit each, where drawing arcs cost software rendering about a
// tenth of a millisecond a circle.
const tradeSprites = /** @type {Map<number, HTMLCanvasElement>} */ (new Map());

/**
 * @param {number} side
 * @param {number} r
 * @param {number} big 1 for a big print
 * @returns {HTMLCanvasElement}
 */
function tradeSprite(side, r, big) {
  const id = side * 1000 + r * 2 + (big ? 1 : 0);
  let sprite = tradeSprites.get(id);
  if (sprite) return sprite;
  sprite = document.createElement('canvas');
  sprite.width = sprite.height = 2 * r + 5;
  const g = /** @type {CanvasRenderingContext2D} */ (sprite.getContext('2d'));
  const c = r + 2.5;
  g.beginPath();
  g.arc(c, c, r, 0, 2 * Math.PI);
  g.fillStyle = SIDE_FILL[side];
  g.fill();
  if (big) {
    g.lineWidth = 1.5;
    g.strokeStyle = '#ffffff';
    g.stroke();
  }
  tradeSprites.set(id, sprite);
  return sprite;
}

// ---- tiles ----

// The heat and the overlay are each two canvases the width of the view, side
// by side on an endless strip of pixel columns: view pixel x is strip column
// view.origin + x. A new column moves the origin and the tiles' CSS position;
// only the new pixels are painted. When the left tile has gone out of view it
// is cleared and becomes the right one. (Shifting one canvas by drawing it
// onto itself, as before, copied the whole canvas twice a layer: 5 ms at
// 1099x1000 on an idle core, 25-60 ms on a loaded one, at every column that
// moved the time axis by a pixel: the draw's tail.)
const tiles = {
  heat: /** @type {CanvasRenderingContext2D[]} */ ([]), // contexts of #heatmap-canvas, #heatmap-canvas-2
  overlay: /** @type {CanvasRenderingContext2D[]} */ ([]), // of #heatmap-overlay, #heatmap-overlay-2
  lines: /** @type {CanvasRenderingContext2D[]} */ ([]), // of #heatmap-lines, #heatmap-lines-2
  left: 0, // which of the two is on the left
  start: 0, // strip column of the left tile's first pixel
};

// View x of tile k's first pixel.
/** @param {number} k */
function tileX(k) {
  return (k === tiles.left ? tiles.start : tiles.start + view.w) - view.origin;
}

function placeTiles() {
  for (let k = 0; k < 2; k++) {
    const t = 'translateX(' + tileX(k) + 'px)';
    tiles.heat[k].canvas.style.transform = t;
    tiles.overlay[k].canvas.style.transform = t;
    tiles.lines[k].canvas.style.transform = t;
  }
}

/** @param {number} k */
function clearTile(k) {
  const heatCtx = tiles.heat[k];
  heatCtx.fillStyle = 'rgb(' + HEAT_BG.join(',') + ')';
  heatCtx.fillRect(0, 0, view.w, view.h);
  tiles.overlay[k].clearRect(0, 0, view.w, view.h);
  tiles.lines[k].clearRect(0, 0, view.w, view.h);
}

// The view at the first tile's first pixel, the other tile blank beside it.
function resetTiles() {
  view.origin = 0;
  tiles.left = 0;
  tiles.start = 0;
  clearTile(1);
  placeTiles();
}

/** @param {number} shift */
function advanceTiles(shift) {
  view.origin += shift;
  while (view.origin >= tiles.start + view.w) {
    const gone = tiles.left;
    tiles.left = 1 - gone;
    tiles.start += view.w;
    clearTile(gone);
  }
  placeTiles();
}

// A drawing target in view coordinates over the two tiles of a layer: each
// call goes to the tiles it reaches (in tile coordinates).
/**
 * @param {'heat' | 'overlay' | 'lines'} layer
 * @returns {DrawTarget}
 */
function tileTarget(layer) {
  /**
   * @param {number} x
   * @param {number} width
   * @param {(ctx: CanvasRenderingContext2D, tx: number) => void} fn
   */
  const each = (x, width, fn) => {
    for (let k = 0; k < 2; k++) {
      const tx = tileX(k);
      if (x + width > tx && x < tx + view.w) fn(tiles[layer][k], tx);
    }
  };
  return {
    fillStyle: '#000',
    /** @param {number} x @param {number} y @param {number} w @param {number} h */
    fillRect(x, y, w, h) {
      each(x, w, (ctx, tx) => {
        ctx.fillStyle = this.fillStyle;
        ctx.fillRect(x - tx, y, w, h);
      });
    },
    /** @param {number} x @param {number} y @param {number} w @param {number} h */
    clearRect(x, y, w, h) {
      each(x, w, (ctx, tx) => ctx.clearRect(x - tx, y, w, h));
    },
    /** @param {HTMLCanvasElement} img @param {number} x @param {number} y */
    drawImage(img, x, y) {
      each(x, img.width, (ctx, tx) => ctx.drawImage(img, x - tx, y));
    },
    /** @param {ImageData} img @param {number} x @param {number} y */
    putImageData(img, x, y) {
      each(x, img.width, (ctx, tx) => ctx.putImageData(img, x - tx, y));
    },
  };
}

const heatTarget = tileTarget('heat');
const overlayTarget = tileTarget('overlay');
const linesTarget = tileTarget('lines');

// RGBA of view pixel (x, y) of a layer ('heat', 'overlay' or 'lines') as
// drawn, from the tile that shows it.
/**
 * @param {'heat' | 'overlay' | 'lines'} layer
 * @param {number} x
 * @param {number} y
 * @returns {number[]}
 */
export function tilePixel(layer, x, y) {
  for (let k = 0; k < 2; k++) {
    const tx = tileX(k);
    if (x >= tx && x < tx + view.w) return Array.from(tiles[layer][k].getImageData(x - tx, y, 1, 1).data);
  }
  return [0, 0, 0, 0];
}

// ---- repaint and incremental draw ----

function chooseScale() {
  // The top of the colour scale: the largest level of the newest column,
  // kept until a level outgrows it twice over (then everything is repainted).
  view.scaleMax = Math.max(heat.lastMaxSize, 100);
}

/** @param {number} v @param {number} lo @param {number} hi */
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// The vertical scale that fits the newest column's book: its farthest level
// from the centre, on either side, lands HEAT_FIT of the way to the edge.
// (A fixed 6 px a tick showed some 35 levels a side at 760x450, a third of
// a 100-level book, and three times a thin one.) 0: nothing to fit.
export function bookFitPx() {
  if (heat.next === heat.first || view.centerKey === null || view.h <= 0) return 0;
  const c = chunkOf(heat.next - 1);
  const i = heat.next - 1 - c.base;
  const start = c.off[i];
  const mid = start + c.nb[i];
  const end = c.off[i + 1];
  let lo = Infinity;
  let hi = -Infinity;
  // Each side's first and last levels are its ends (bids best first, asks lowest first).
  for (const k of [start, mid - 1, mid, end - 1]) {
    if (k < start || k >= end) continue;
    lo = Math.min(lo, c.keys[k]);
    hi = Math.max(hi, c.keys[k]);
  }
  const half = Math.max(hi - view.centerKey, view.centerKey - lo);
  if (!(half > 0) || !Number.isFinite(half)) return 0;
  const tick = heat.tick || 100;
  return clamp((view.h / 2) * HEAT_FIT / (half / tick + 0.5), HEAT_ROW_PX_MIN, HEAT_ROW_PX_MAX);
}

/** @param {number} fit */
function applyScale(fit) {
  if (fit > 0) view.fitPx = fit;
  view.rowPx = clamp((view.fitPx || HEAT_ROW_PX) * view.zoom, HEAT_ROW_PX_MIN, HEAT_ROW_PX_MAX);
}

// Whether the book has outgrown (or shrunk from) the scale it was fitted at.
function refitDue() {
  const fit = bookFitPx();
  if (fit <= 0) return false;
  if (view.fitPx > 0 && fit / view.fitPx < HEAT_REFIT && view.fitPx / fit < HEAT_REFIT) return false;
  applyScale(fit);
  return true;
}

export function recenter() {
  if (!isNumber(heat.bestBid) && !isNumber(heat.bestAsk)) return false;
  const mid = isNumber(heat.bestBid) && isNumber(heat.bestAsk)
    ? (heat.bestBid + heat.bestAsk) / 2 : /** @type {number} */ (isNumber(heat.bestBid) ? heat.bestBid : heat.bestAsk);
  const key = priceKey(mid);
  if (view.centerKey === null) {
    view.centerKey = key;
    applyScale(bookFitPx());
    return true;
  }
  // Follow the mid with a dead band: recentre only when it leaves the middle
  // half of the view, so steady markets never cost a full repaint.
  const offPx = Math.abs(key - view.centerKey) * pxPerKey();
  if (offPx > view.h / 4) {
    view.centerKey = key;
    applyScale(bookFitPx());
    return true;
  }
  return false;
}

export function fullRedraw() {
  if (!view.heatCtx || view.w <= 0 || view.h <= 0) return;
  if (heat.next > heat.first && view.follow) {
    view.right = colTime(heat.next - 1);
    applyScale(bookFitPx()); // following, the scale fits the book as it is now
  }
  chooseScale();
  // Both whole-canvas images are kept for the next repaint (8 MB each at
  // 1920x1080: made anew every time, they were garbage for the collector).
  if (!view.heatImage || view.heatImage.width !== view.w || view.heatImage.height !== view.h) {
    view.heatImage = view.heatCtx.createImageData(view.w, view.h);
    view.overlayImage = view.overlayCtx.createImageData(view.w, view.h);
    view.heatWords = new Uint32Array(view.heatImage.data.buffer);
    view.overlayWords = new Uint32Array(view.overlayImage.data.buffer);
  }
  const overlayWords = /** @type {Uint32Array} */ (view.overlayWords);
  resetTiles();
  paintHeatColumns(/** @type {Uint32Array} */ (view.heatWords), view.w, 0, view.w);
  heatTarget.putImageData(view.heatImage, 0, 0);
  overlayWords.fill(0);
  const tr = heat.tr;
  overlayTarget.clearRect(0, 0, view.w, view.h);
  const stop = paintOverlay(overlayTarget, linesTarget, 0, view.w, tradeIndexFrom(view.right - view.spanMs - 30000), overlayWords);
  if (stop === undefined) linesTarget.clearRect(0, 0, view.w, view.h);
  view.committed = tr.total - tr.count + (stop === undefined ? 0 : stop);
  paintLive(true);
  view.paintedSeq = heat.next - 1;
  view.fraction = 0;
  view.needFull = false;
  drawProfile();
  drawLegend();
  drawTimeAxis();
}

// (Exported for the benchmark.) The newest columns and trades: move the tiles by the pixels the time
// axis moved and paint only the uncovered strip (at least the last pixel).
export function drawIncrement() {
  if (heat.next === heat.first) return;
  const newest = colTime(heat.next - 1);
  if (view.needFull || view.paintedSeq < heat.first) {
    fullRedraw();
    return;
  }
  if (!view.follow) return; // scrolled away: the picture stays until the trader comes back
  if (heat.lastMaxSize > view.scaleMax * 2 || heat.lastMaxSize < view.scaleMax / 8 || recenter() || refitDue()) {
    fullRedraw();
    return;
  }
  const moved = (newest - view.right) / msPerPx() + view.fraction;
  const shift = Math.min(view.w, Math.floor(moved));
  view.fraction = moved - shift;
  view.right = newest;
  if (shift > 0) advanceTiles(shift);
  const width = Math.max(1, shift);
  const x0 = view.w - width;
  if (!view.strip || view.strip.width !== width || view.strip.height !== view.h) {
    view.strip = view.heatCtx.createImageData(width, view.h);
  }
  paintHeatColumns(new Uint32Array(view.strip.data.buffer), width, x0, view.w);
  heatTarget.putImageData(view.strip, x0, 0);
  const tr = heat.tr;
  const stop = paintOverlay(overlayTarget, linesTarget, x0, view.w, Math.max(0, view.committed - (tr.total - tr.count)));
  if (stop !== undefined) view.committed = tr.total - tr.count + stop;
  paintLive(false);
  view.paintedSeq = heat.next - 1;
  drawProfile();
  drawTimeAxis();
}

// ---- time axis ----

// Ticks and New York times along the bottom edge, live and in a replay (the
// replay's market time). Drawn again only when the axis moved by a pixel.
function drawTimeAxis() {
  const ctx = view.timeCtx;
  if (!ctx || view.w <= 0) return;
  const canvas = ctx.canvas;
  const h = HEAT_TIME_AXIS_PX;
  const id = [view.w, view.spanMs, Math.floor(view.right / msPerPx())].join(' ');
  if (canvas.width !== view.w || canvas.height !== h) {
    canvas.width = view.w;
    canvas.height = h;
  } else if (view.timeId === id) {
    return;
  }
  view.timeId = id;
  ctx.clearRect(0, 0, view.w, h);
  if (heat.next === heat.first) return;
  ctx.fillStyle = 'rgba(14, 14, 14, 0.75)';
  ctx.fillRect(0, 0, view.w, h);
  ctx.font = '10px monospace';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'bottom';
  for (const { x, label } of timeAxisTicks(view.right, view.spanMs, view.w).ticks) {
    const px = Math.round(x);
    ctx.fillStyle = '#666';
    ctx.fillRect(px, 0, 1, 4);
    if (px < 24 || px > view.w - 24) continue; // a label cut by the edge is left out
    ctx.fillStyle = '#999';
    ctx.fillText(label, px, h - 1);
  }
}

// ---- cumulative depth profile and price axis ----

function drawProfile() {
  const ctx = view.profileCtx;
  if (!ctx) return;
  const w = ctx.canvas.width;
  const h = ctx.canvas.height;
  ctx.fillStyle = '#141414';
  ctx.fillRect(0, 0, w, h);
  if (heat.next === heat.first || view.centerKey === null) return;
  const seq = heat.next - 1;
  const c = chunkOf(seq);
  const i = seq - c.base;
  const start = c.off[i];
  const nb = c.nb[i];
  const end = c.off[i + 1];
  // Cumulative sizes outward from the touch, to the edge of the view.
  let bidTotal = 0;
  let askTotal = 0;
  const bidPts = [];
  const askPts = [];
  for (let k = start; k < start + nb; k++) {
    const y = keyToY(c.keys[k]);
    bidTotal += c.sizes[k];
    bidPts.push(y, bidTotal);
    if (y > h) break;
  }
  for (let k = start + nb; k < end; k++) {
    const y = keyToY(c.keys[k]);
    askTotal += c.sizes[k];
    askPts.push(y, askTotal);
    if (y < 0) break;
  }
  const axis = 48; // price labels on the right
  const span = Math.max(bidTotal, askTotal, 1);
  const width = w - axis - 4;
  /**
   * @param {number[]} pts y, total pairs
   * @param {string} colour
   * @param {string} stroke
   */
  const fill = (pts, colour, stroke) => {
    if (pts.length === 0) return;
    ctx.beginPath();
    ctx.moveTo(0, pts[0]);
    for (let k = 0; k < pts.length; k += 2) {
      const x = (pts[k + 1] / span) * width;
      ctx.lineTo(x, pts[k] - (k === 0 ? 0 : 0));
      if (k + 2 < pts.length) ctx.lineTo(x, pts[k + 2]);
    }
    ctx.lineTo(0, pts[pts.length - 2]);
    ctx.closePath();
    ctx.fillStyle = colour;
    ctx.fill();
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 1;
    ctx.stroke();
  };
  fill(bidPts, 'rgba(0, 200, 80, 0.35)', 'rgba(0, 200, 80, 0.9)');
  fill(askPts, 'rgba(220, 50, 50, 0.35)', 'rgba(220, 50, 50, 0.9)');
  ctx.drawImage(priceAxis(w, h), 0, 0);
}

// Price axis: a label about every 40 pixels, on round multiples of the tick.
// Drawn once for a vertical position and kept: some 25 texts drawn again
// with every column were most of the profile's cost, and text is the
// slowest thing software rendering draws.
const axisCache = { canvas: /** @type {HTMLCanvasElement | null} */ (null), id: '' };

/**
 * @param {number} w
 * @param {number} h
 * @returns {HTMLCanvasElement}
 */
function priceAxis(w, h) {
  const tick = heat.tick || 100;
  const id = [w, h, tick, view.rowPx, view.centerKey].join(' ');
  if (axisCache.id === id && axisCache.canvas) return axisCache.canvas;
  if (!axisCache.canvas) axisCache.canvas = document.createElement('canvas');
  const canvas = axisCache.canvas;
  canvas.width = w;
  canvas.height = h;
  const ctx = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'));
  ctx.clearRect(0, 0, w, h);
  const ticksPer = Math.max(1, Math.ceil(40 / view.rowPx));
  const step = tick * ticksPer;
  const topKey = yToKey(0);
  ctx.fillStyle = '#888';
  ctx.font = '10px monospace';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let key = Math.floor(topKey / step) * step; ; key -= step) {
    const y = keyToY(key);
    if (y > h) break;
    if (y < 6) continue;
    ctx.fillText(fmtPrice(key / 10000), w - 2, y);
  }
  axisCache.id = id;
  return canvas;
}

export function drawLegend() {
  const legend = /** @type {HTMLCanvasElement} */ (byId('heatmap-legend'));
  const ctx = /** @type {CanvasRenderingContext2D} */ (legend.getContext('2d'));
  const w = legend.width;
  const h = legend.height;
  const img = ctx.createImageData(w, h);
  const words = new Uint32Array(img.data.buffer);
  for (let x = 0; x < w; x++) {
    const word = HEAT_LUT[Math.round((x / Math.max(1, w - 1)) * 255)];
    for (let y = 0; y < h; y++) words[y * w + x] = word;
  }
  ctx.putImageData(img, 0, 0);
  byId('heatmap-legend-min').textContent = fmtVolume(heatScaleFloor(view.scaleMax));
  byId('heatmap-legend-max').textContent = fmtVolume(view.scaleMax);
}

export function spanLabel() {
  byId('heatmap-span').textContent = Math.round(view.spanMs / 60000) + ' min';
}

// ---- canvas sizing and the draw loop ----

export function sizeCanvases() {
  const stack = byId('heatmap-stack');
  const w = Math.max(0, Math.floor(stack.clientWidth));
  const h = Math.max(0, Math.floor(stack.clientHeight));
  const profile = /** @type {HTMLCanvasElement} */ (byId('depth-profile'));
  const pw = Math.max(0, Math.floor(profile.clientWidth));
  if (w === view.w && h === view.h && profile.width === pw && profile.height === h) return false;
  view.w = w;
  view.h = h;
  for (const id of ['heatmap-canvas', 'heatmap-canvas-2', 'heatmap-overlay', 'heatmap-overlay-2', 'heatmap-lines',
    'heatmap-lines-2', 'heatmap-live']) {
    const canvas = /** @type {HTMLCanvasElement} */ (byId(id));
    canvas.width = w;
    canvas.height = h;
  }
  profile.width = pw;
  profile.height = h;
  view.strip = null;
  view.fitPx = 0; // fitted again to the new height
  view.needFull = true;
  return true;
}

export function scheduleHeatDraw() {
  if (view.frame || !view.shown) return;
  view.frame = requestAnimationFrame(() => {
    view.frame = 0;
    if (!view.shown) return;
    sizeCanvases();
    if (view.centerKey === null && recenter()) view.needFull = true;
    if (view.needFull) fullRedraw();
    else drawIncrement();
  });
}

// ---- changes of the view (heatmap_input.js) ----

/**
 * Shows or hides the picture (the history is kept either way).
 * @param {boolean} on
 */
export function setViewShown(on) {
  if (view.shown === on) return;
  view.shown = on;
  if (!on) {
    view.centerKey = null;
    forgetPainted();
  } else {
    view.needFull = true;
    view.follow = true;
    scheduleHeatDraw();
  }
}

/** Nothing is painted any more (the history was cleared). */
export function forgetPainted() {
  view.paintedSeq = -1;
  view.committed = 0;
}

/** Starts the picture over, following the mid (the history was cleared). */
export function restartView() {
  forgetPainted();
  view.centerKey = null;
  view.follow = true;
  view.needFull = true;
  scheduleHeatDraw();
}

/**
 * Holds the picture at a vertical position (dragged): it no longer follows
 * the price.
 * @param {number} centerKey the price key at the vertical centre
 */
export function holdAt(centerKey) {
  view.centerKey = centerKey;
  view.follow = false;
  fullRedraw();
}

/**
 * Holds the picture at a time (scrolled back): the right edge shows
 * `right`, kept between the oldest column's time plus a span and the newest.
 * @param {number} right
 */
export function scrollTo(right) {
  if (heat.next === heat.first) return;
  const newest = colTime(heat.next - 1);
  const oldest = colTime(heat.first);
  view.right = clamp(right, Math.min(newest, oldest + view.spanMs / 2), newest);
  view.follow = false;
  fullRedraw();
}

/**
 * The price zoom over the fit to the book (Shift+wheel): a factor, kept
 * between a quarter and 16 times the fit.
 * @param {number} factor
 */
export function zoomPrice(factor) {
  const zoom = clamp(view.zoom * factor, HEAT_ZOOM_MIN, HEAT_ZOOM_MAX);
  if (zoom === view.zoom) return;
  view.zoom = zoom;
  applyScale(0);
  fullRedraw();
}

/**
 * The time the picture spans.
 * @param {number} spanMs
 */
export function setSpan(spanMs) {
  view.spanMs = spanMs;
  spanLabel();
  fullRedraw();
}

/** Follows the price and the newest column again, fitted to the book. */
export function followPrice() {
  view.follow = true;
  view.centerKey = null;
  view.zoom = 1;
  recenter();
  fullRedraw();
}

/**
 * The canvases the picture is drawn on.
 * @param {{ heat: CanvasRenderingContext2D[], overlay: CanvasRenderingContext2D[],
 *           lines: CanvasRenderingContext2D[], live: CanvasRenderingContext2D,
 *           profile: CanvasRenderingContext2D, time: CanvasRenderingContext2D }} contexts
 */
export function setCanvases(contexts) {
  tiles.heat = contexts.heat;
  tiles.overlay = contexts.overlay;
  tiles.lines = contexts.lines;
  view.timeCtx = contexts.time;
  view.heatCtx = tiles.heat[0];
  view.overlayCtx = tiles.overlay[0];
  view.liveCtx = contexts.live;
  view.profileCtx = contexts.profile;
}

// The inner steps, for the heatmap benchmark's breakdown of a repaint.
export const benchHooks = { paintHeatColumns, paintOverlay, paintTrades, overlayTarget, linesTarget, COMMIT_MARGIN_PX };
