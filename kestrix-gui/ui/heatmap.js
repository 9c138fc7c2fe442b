/*
 * Kestrix liquidity heatmap, big prints and the tape filter.
 *
 * Loaded after main.js and uses its helpers (invoke, send, listen, byId,
 * fmtPrice, fmtVolume, fixed, isNumber). Backend data: the heatmap-column
 * event (the whole book by price level, once per 100 ms, sent only while the
 * view is on: set_heatmap_enabled), trade-update and depth-update. The view
 * preferences (heatmap on/off, fixed big-print size, tape minimum) live in
 * the preferences file through get_prefs and save_prefs.
 *
 * Drawing: stacked layers of the same size. The base holds the heat cells,
 * the overlay the best bid/ask lines and the trade circles, the live layer
 * the newest circles. Base and overlay are two tiles each (see "tiles"):
 * when a column arrives the tiles move left by the pixels the time axis
 * moved and only the new strip is painted; everything is repainted only on
 * zoom, scroll, resize or a change of the colour scale.
 */
'use strict';

// ---- constants ----

const HEAT_COLUMNS_PER_SECOND = 10;
const HEAT_HISTORY_MS = 30 * 60 * 1000;
const HEAT_MAX_COLUMNS = HEAT_HISTORY_MS / 1000 * HEAT_COLUMNS_PER_SECOND; // 18,000
const HEAT_CHUNK_COLUMNS = 600; // one minute a chunk: history is dropped a minute at a time
const HEAT_MIN_SPAN_MS = 60 * 1000;
const HEAT_MAX_SPAN_MS = HEAT_HISTORY_MS;
const HEAT_DEFAULT_SPAN_MS = 5 * 60 * 1000;
const HEAT_ROW_PX = 6; // pixels per price tick at the default vertical scale
const HEAT_GAP_MS = 1000; // a pixel more than this after the last column is left empty
const HEAT_BG = [14, 14, 14]; // --bg-primary
const TRADE_MAX_KEPT = 500000; // 30 minutes at ~250 prints a second, with room
const BIG_PRINT_WINDOW = 500;
const BIG_PRINT_PERCENTILE = 0.95;
const BIG_PRINT_MIN_SAMPLE = 20; // fewer prints than this: no automatic threshold yet
const TAPE_MEMORY = 2000; // prints kept to rebuild the tape when the filter changes

// ---- colour scale ----

// A perceptual dark-to-bright scale (the "inferno" ramp): luminance rises
// monotonically, so brighter always means more resting size.
const HEAT_STOPS = [
  [0, 0, 4], [31, 12, 72], [85, 15, 109], [136, 34, 106], [186, 54, 85],
  [227, 89, 51], [249, 140, 10], [249, 201, 50], [252, 255, 164],
];

function heatRamp(t) {
  const x = Math.min(1, Math.max(0, t)) * (HEAT_STOPS.length - 1);
  const i = Math.min(HEAT_STOPS.length - 2, Math.floor(x));
  const f = x - i;
  const a = HEAT_STOPS[i];
  const b = HEAT_STOPS[i + 1];
  return [0, 1, 2].map((k) => Math.round(a[k] + (b[k] - a[k]) * f));
}

// 256 colours as ImageData words (little-endian RGBA: alpha in the top byte).
const HEAT_LUT = (() => {
  const lut = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    const [r, g, b] = heatRamp(i / 255);
    lut[i] = ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
  }
  return lut;
})();
const HEAT_BG_WORD = ((255 << 24) | (HEAT_BG[2] << 16) | (HEAT_BG[1] << 8) | HEAT_BG[0]) >>> 0;

// The scale spans three decades below its top: a resting size of a
// thousandth of the largest level is as dark as one share. (From one share
// up, a live book's levels of some hundreds to some thousands all landed in
// the ramp's bright third.)
const HEAT_DECADES = 3;

function heatScaleFloor(scaleMax) {
  return Math.max(1, scaleMax / 10 ** HEAT_DECADES);
}

// Index into HEAT_LUT of a resting size on a logarithmic scale from
// heatScaleFloor(scaleMax) (and below) at 0 to scaleMax (and above) at 255.
// -1: nothing rests.
function heatColorIndex(size, scaleMax) {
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

// ---- trade side ----

// At or above the ask: a buyer lifted it; at or below the bid: a seller hit
// it; between, or without a quote on the side it would need: neutral.
function tradeSide(price, bestBid, bestAsk) {
  if (!isNumber(price)) return 'neutral';
  if (isNumber(bestAsk) && price >= bestAsk) return 'buy';
  if (isNumber(bestBid) && price <= bestBid) return 'sell';
  return 'neutral';
}

const SIDE_CODE = { neutral: 0, buy: 1, sell: 2 };
const SIDE_FILL = ['rgba(200, 200, 200, 0.55)', 'rgba(0, 200, 80, 0.6)', 'rgba(220, 50, 50, 0.6)'];

// ---- big prints ----

// The last 500 sizes in arrival order (a ring) and the same sizes kept
// sorted, so that a percentile is one lookup; each print costs two binary
// searches and two short moves instead of a sort (250 prints a second).
const bigPrints = {
  recent: new Float64Array(BIG_PRINT_WINDOW),
  sorted: new Float64Array(BIG_PRINT_WINDOW),
  count: 0, // prints in the window
  next: 0,
  fixedSize: 0, // from the preferences; 0: automatic
};

function sortedIndex(a, n, v) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function noteBigPrintSample(size) {
  if (!isNumber(size)) return;
  const b = bigPrints;
  if (b.count === BIG_PRINT_WINDOW) {
    const old = b.recent[b.next];
    const at = sortedIndex(b.sorted, b.count, old);
    b.sorted.copyWithin(at, at + 1, b.count);
    b.count--;
  }
  const at = sortedIndex(b.sorted, b.count, size);
  b.sorted.copyWithin(at + 1, at, b.count);
  b.sorted[at] = size;
  b.count++;
  b.recent[b.next] = size;
  b.next = (b.next + 1) % BIG_PRINT_WINDOW;
}

function autoThresholdStats() {
  const n = bigPrints.count;
  if (n < BIG_PRINT_MIN_SAMPLE) return null;
  // Nearest rank: the smallest size that at least 95 % of the window is at or below.
  return {
    p95: bigPrints.sorted[Math.ceil(BIG_PRINT_PERCENTILE * n) - 1],
    median: bigPrints.sorted[Math.ceil(0.5 * n) - 1],
  };
}

// The size from which a print is big: the fixed size when one is set, else
// the 95th percentile of the last 500 prints; null while there is none.
function bigPrintThreshold() {
  if (bigPrints.fixedSize > 0) return bigPrints.fixedSize;
  const s = autoThresholdStats();
  return s ? s.p95 : null;
}

function isBigPrint(size) {
  if (!isNumber(size)) return false;
  if (bigPrints.fixedSize > 0) return size >= bigPrints.fixedSize;
  const s = autoThresholdStats();
  // A tape of equal sizes has its 95th percentile at its median: none of
  // those prints stands out, so a big print must also exceed the median.
  return s !== null && size >= s.p95 && size > s.median;
}

function resetBigPrints() {
  bigPrints.count = 0;
  bigPrints.next = 0;
}

// ---- tape filter ----

const tapeMemory = []; // { trade, cls, big }, newest last

let tapeMinSize = 0;

function tapeShowsPrint(trade) {
  return !(tapeMinSize > 0) || (isNumber(trade.size) && trade.size >= tapeMinSize);
}

// Called by renderTrade for every print, shown or not.
function rememberPrint(trade, cls, big) {
  tapeMemory.push({ trade, cls, big });
  if (tapeMemory.length > TAPE_MEMORY * 1.5) tapeMemory.splice(0, tapeMemory.length - TAPE_MEMORY);
}

function markBigPrintRow(row, big) {
  if (!big) return;
  row.classList.add('tas-big');
  row.cells[2].textContent = '\u25C6 ' + row.cells[2].textContent;
}

// The tape again from the remembered prints, newest first, with the filter
// in force: up to MAX_TAS_ROWS shown rows.
function rebuildTape() {
  const fragment = document.createDocumentFragment();
  let shown = 0;
  for (let i = tapeMemory.length - 1; i >= 0 && shown < MAX_TAS_ROWS; i--) {
    const m = tapeMemory[i];
    if (!tapeShowsPrint(m.trade)) continue;
    fragment.appendChild(tapeRow(m.trade, m.cls, m.big));
    shown++;
  }
  tasBody.replaceChildren(fragment);
}

function clearTapeMemory() {
  tapeMemory.length = 0;
}

// ---- preferences ----

const prefs = { heatmap: false, big_print_size: 0, tape_min_size: 0 };

function applyPrefs(p) {
  if (!p || typeof p !== 'object') return;
  prefs.heatmap = p.heatmap === true;
  prefs.big_print_size = isNumber(p.big_print_size) && p.big_print_size > 0 ? Math.floor(p.big_print_size) : 0;
  prefs.tape_min_size = isNumber(p.tape_min_size) && p.tape_min_size > 0 ? Math.floor(p.tape_min_size) : 0;
  bigPrints.fixedSize = prefs.big_print_size;
  if (tapeMinSize !== prefs.tape_min_size) {
    tapeMinSize = prefs.tape_min_size;
    rebuildTape();
  }
  updateTapeHeader();
  setHeatmapShown(prefs.heatmap, false);
}

function savePrefs() {
  return invoke('save_prefs', {
    heatmap: prefs.heatmap,
    bigPrintSize: prefs.big_print_size,
    tapeMinSize: prefs.tape_min_size,
  });
}

function updateTapeHeader() {
  const tag = byId('tas-filter-tag');
  if (tapeMinSize > 0) {
    tag.textContent = '\u2265 ' + tapeMinSize;
    tag.classList.remove('hidden');
  } else {
    tag.textContent = '';
    tag.classList.add('hidden');
  }
}

// Settings dialog fields: empty or 0 means automatic (big print) or none (filter).
function sizeFieldValue(input) {
  const text = input.value.trim();
  if (text === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : null;
}

function loadPrefsFields() {
  byId('settings-big-print').value = prefs.big_print_size > 0 ? String(prefs.big_print_size) : '';
  byId('settings-tape-min').value = prefs.tape_min_size > 0 ? String(prefs.tape_min_size) : '';
}

// Saves the dialog's preference fields when they changed; rejects with a
// text for a value that is not a size.
async function savePrefsFields() {
  const big = sizeFieldValue(byId('settings-big-print'));
  const min = sizeFieldValue(byId('settings-tape-min'));
  if (big === null) throw 'Big print size must be a whole number of shares (empty: automatic)';
  if (min === null) throw 'Tape minimum size must be a whole number of shares (empty: all prints)';
  if (big === prefs.big_print_size && min === prefs.tape_min_size) return;
  applyPrefs({ ...prefs, big_print_size: big, tape_min_size: min });
  await savePrefs();
}

// ---- column history: chunked typed arrays ----

// A chunk holds HEAT_CHUNK_COLUMNS columns; its levels go into growable
// arrays (level keys as 32-bit integers, sizes as 32-bit floats), bids first
// then asks for each column. 30 minutes plus the chunk being filled are kept.
function newChunk(base) {
  return {
    base,
    n: 0,
    t: new Float64Array(HEAT_CHUNK_COLUMNS),
    bid: new Float64Array(HEAT_CHUNK_COLUMNS),
    ask: new Float64Array(HEAT_CHUNK_COLUMNS),
    off: new Uint32Array(HEAT_CHUNK_COLUMNS + 1),
    nb: new Uint16Array(HEAT_CHUNK_COLUMNS),
    keys: new Int32Array(HEAT_CHUNK_COLUMNS * 32),
    sizes: new Float32Array(HEAT_CHUNK_COLUMNS * 32),
    bits: null, // the sizes' bits as 32-bit integers: their quantised logarithm (see heatCodes)
    used: 0,
  };
}

function sizeBits(c) {
  if (!c.bits || c.bits.buffer !== c.sizes.buffer) c.bits = new Int32Array(c.sizes.buffer, c.sizes.byteOffset, c.sizes.length);
  return c.bits;
}

const heat = {
  chunks: [],
  first: 0, // sequence number of the oldest kept column
  next: 0, // sequence number of the next column
  tick: 0, // smallest level spacing seen, in key units (0: none yet)
  lastMaxSize: 0,
  // trades: typed ring
  tr: {
    t: new Float64Array(TRADE_MAX_KEPT),
    // 32-bit floats: a price keeps its cents (its key is exact below
    // 1,000), a size is exact to 16.7 million; 4 MB less each than doubles.
    price: new Float32Array(TRADE_MAX_KEPT),
    size: new Float32Array(TRADE_MAX_KEPT),
    side: new Uint8Array(TRADE_MAX_KEPT),
    big: new Uint8Array(TRADE_MAX_KEPT),
    venue: new Uint16Array(TRADE_MAX_KEPT),
    time: new Array(TRADE_MAX_KEPT), // the trade's own time text, for hover
    start: 0,
    count: 0,
    total: 0, // prints ever kept: the sequence number of the next one
  },
  venues: [],
  venueIndex: new Map(),
  bestBid: null,
  bestAsk: null,
  clockOffset: null, // column time minus page time at the last column
  // A replay (replay.js): market ms a page ms (its speed; 0 paused or at
  // "max"), and its newest known position. null: live.
  replayRate: null,
  replayPosition: null,
};

function priceKey(price) {
  return Math.round(price * 10000);
}

function heatColumns() {
  return heat.next - heat.first;
}

function chunkOf(seq) {
  return heat.chunks[Math.floor((seq - heat.chunks[0].base) / HEAT_CHUNK_COLUMNS)];
}

function colTime(seq) {
  const c = chunkOf(seq);
  return c.t[seq - c.base];
}

function growChunk(c, need) {
  let cap = c.keys.length;
  while (cap < need) cap *= 2;
  const keys = new Int32Array(cap);
  keys.set(c.keys.subarray(0, c.used));
  const sizes = new Float32Array(cap);
  sizes.set(c.sizes.subarray(0, c.used));
  c.keys = keys;
  c.sizes = sizes;
  c.bits = null;
}

// A full chunk keeps exactly its levels: 8 bytes a level, so 30 minutes at
// 400 levels a column stay at 57.6 MB however the arrays grew while filling.
function sealChunk(c) {
  if (c.keys.length === c.used) return;
  c.keys = c.keys.slice(0, c.used);
  c.sizes = c.sizes.slice(0, c.used);
  c.bits = null;
}

// Appends one column; returns false for a payload that is not a column.
function pushColumn(col, pageNow) {
  if (!col || typeof col !== 'object') return false;
  const bp = Array.isArray(col.bid_prices) ? col.bid_prices : [];
  const bs = Array.isArray(col.bid_sizes) ? col.bid_sizes : [];
  const ap = Array.isArray(col.ask_prices) ? col.ask_prices : [];
  const as = Array.isArray(col.ask_sizes) ? col.ask_sizes : [];
  let t = isNumber(col.time) ? col.time : pageNow;
  if (heat.next > heat.first) {
    const last = colTime(heat.next - 1);
    if (t < last) t = last; // the time axis never runs backwards
  }
  if (heat.chunks.length === 0 || heat.next - heat.chunks[heat.chunks.length - 1].base >= HEAT_CHUNK_COLUMNS) {
    if (heat.chunks.length > 0) sealChunk(heat.chunks[heat.chunks.length - 1]);
    heat.chunks.push(newChunk(heat.next));
    // 30 minutes are whole chunks; one more is being filled.
    while (heat.chunks.length > HEAT_MAX_COLUMNS / HEAT_CHUNK_COLUMNS + 1) {
      heat.chunks.shift();
      heat.first = heat.chunks[0].base;
    }
  }
  const c = heat.chunks[heat.chunks.length - 1];
  const i = heat.next - c.base;
  const nb = Math.min(bp.length, bs.length, 65535);
  const na = Math.min(ap.length, as.length, 65535 - nb);
  if (c.used + nb + na > c.keys.length) growChunk(c, c.used + nb + na);
  let w = c.used;
  let maxSize = 0;
  let minGap = 0;
  let prevKey = null;
  const put = (prices, sizes, n) => {
    prevKey = null;
    for (let k = 0; k < n; k++) {
      const p = prices[k];
      const s = sizes[k];
      if (!isNumber(p) || !isNumber(s)) continue;
      const key = priceKey(p);
      c.keys[w] = key;
      c.sizes[w] = s;
      w++;
      if (s > maxSize) maxSize = s;
      if (prevKey !== null) {
        const gap = Math.abs(key - prevKey);
        if (gap > 0 && (minGap === 0 || gap < minGap)) minGap = gap;
      }
      prevKey = key;
    }
  };
  put(bp, bs, nb);
  const bidsWritten = w - c.used;
  put(ap, as, na);
  c.t[i] = t;
  c.bid[i] = isNumber(col.best_bid) ? col.best_bid : NaN;
  c.ask[i] = isNumber(col.best_ask) ? col.best_ask : NaN;
  c.off[i] = c.used;
  c.nb[i] = bidsWritten;
  c.off[i + 1] = w;
  c.used = w;
  c.n = i + 1;
  heat.next++;
  if (minGap > 0 && (heat.tick === 0 || minGap < heat.tick)) heat.tick = minGap;
  heat.lastMaxSize = maxSize;
  if (isNumber(col.best_bid)) heat.bestBid = col.best_bid;
  if (isNumber(col.best_ask)) heat.bestAsk = col.best_ask;
  heat.clockOffset = t - pageNow;
  return true;
}

function clearHeatHistory() {
  heat.chunks = [];
  heat.first = 0;
  heat.next = 0;
  heat.tick = 0;
  heat.tr.start = 0;
  heat.tr.count = 0;
  heat.tr.total = 0;
  view.paintedSeq = -1;
  view.committed = 0;
  heat.clockOffset = null;
}

// The latest column at or before time t, as a sequence number, or -1.
function columnAtOrBefore(t) {
  let lo = heat.first;
  let hi = heat.next - 1;
  if (hi < lo || colTime(lo) > t) return -1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (colTime(mid) <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// ---- trades ----

function venueId(name) {
  const key = typeof name === 'string' ? name : '';
  let id = heat.venueIndex.get(key);
  if (id === undefined) {
    if (heat.venues.length >= 65535) return 0;
    id = heat.venues.length;
    heat.venues.push(key);
    heat.venueIndex.set(key, id);
  }
  return id;
}

function pushTrade(trade, t, big) {
  const tr = heat.tr;
  const i = (tr.start + tr.count) % TRADE_MAX_KEPT;
  tr.t[i] = t;
  tr.price[i] = trade.price;
  tr.size[i] = trade.size;
  tr.side[i] = SIDE_CODE[tradeSide(trade.price, heat.bestBid, heat.bestAsk)];
  tr.big[i] = big ? 1 : 0;
  tr.venue[i] = venueId(trade.exchange);
  tr.time[i] = typeof trade.time === 'string' ? trade.time : '';
  tr.total++;
  if (tr.count < TRADE_MAX_KEPT) tr.count++;
  else tr.start = (tr.start + 1) % TRADE_MAX_KEPT;
  // Older than the history: dropped with it.
  const oldest = heat.next > heat.first ? colTime(heat.first) : -Infinity;
  while (tr.count > 0 && tr.t[tr.start] < oldest) {
    tr.start = (tr.start + 1) % TRADE_MAX_KEPT;
    tr.count--;
  }
}

// First kept trade (as an offset from the oldest) at or after time t.
function tradeIndexFrom(t) {
  const tr = heat.tr;
  let lo = 0;
  let hi = tr.count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tr.t[(tr.start + mid) % TRADE_MAX_KEPT] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function tradeRadius(size) {
  // Area grows with size; small prints stay visible, huge ones stay on screen.
  return Math.max(1.5, Math.min(22, Math.sqrt(size) * 0.35));
}

// ---- the view ----

const view = {
  shown: false,
  w: 0,
  h: 0,
  spanMs: HEAT_DEFAULT_SPAN_MS,
  follow: true,
  centerKey: null, // price key at the vertical centre
  rowPx: HEAT_ROW_PX,
  scaleMax: 0, // size at the top of the colour scale
  right: 0, // time at the right edge, as painted
  paintedSeq: -1, // last column painted
  committed: 0, // prints (by sequence number) before this one are on the overlay
  liveCtx: null,
  fraction: 0, // sub-pixel shift carried to the next column
  needFull: true,
  frame: 0,
  heatCtx: null, // the first tile of each layer (see tiles)
  overlayCtx: null,
  origin: 0, // strip column of view pixel 0 (see tiles)
  profileCtx: null,
  strip: null, // reusable ImageData for the incremental strip
  codes: null, // paintHeatColumns' colour codes by price row and pixel column
  keep: null, // paintTrades' largest print a band
  heatImage: null, // fullRedraw's images and their words
  overlayImage: null,
  heatWords: null,
  overlayWords: null,
};

function pxPerKey() {
  return view.rowPx / (heat.tick || 100);
}

function msPerPx() {
  return view.spanMs / Math.max(1, view.w);
}

function keyToY(key) {
  return view.h / 2 - (key - view.centerKey) * pxPerKey();
}

function yToKey(y) {
  return view.centerKey + (view.h / 2 - y) / pxPerKey();
}

function timeToX(t) {
  return view.w - (view.right - t) / msPerPx();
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

const LINE_SIDES = [['bid', 'rgb(0, 240, 120)', 0xff78f000], ['ask', 'rgb(255, 90, 90)', 0xff5a5aff]];
const LINE_EDGE_WORD = 0xbf000000; // rgba(0, 0, 0, 0.75)

// Best bid and ask lines for pixels [x0, x1) and the circles of the kept
// prints from offset `first` (from the oldest kept) on, on the overlay.
// With `words` (the overlay's pixels, cleared, as ImageData words) the lines
// are written there, for the caller to put at once: a full repaint drew
// them as some 8,000 one-pixel rectangles, 30-50 ms of software rendering.
function paintOverlay(ctx, x0, x1, first, words) {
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
          for (let y = e0, p = e0 * w + x; y < e1; y++, p += w) {
            // Over the other line the edge darkens it, as the rectangle did.
            const under = words[p];
            words[p] = under === 0 ? LINE_EDGE_WORD
              : ((under & 0xff000000) | (((under & 0xfcfcfc) >>> 2) & 0xffffff)) >>> 0;
          }
          const l0 = Math.max(0, top - 1);
          const l1 = Math.min(h, bottom + 1);
          for (let y = l0, p = l0 * w + x; y < l1; y++, p += w) words[p] = word;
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
  if (words) ctx.putImageData(view.overlayImage, 0, 0);
  return paintTrades(ctx, first, x1 - x0 > 2, view.w - COMMIT_MARGIN_PX);
}

// A print goes onto the overlay (which is shifted, never repainted) only once
// its whole circle is inside the canvas; until then it is drawn on the live
// layer, whose right-hand band is cleared and drawn again every column.
// (Drawn at once onto the overlay, the newest circles lost their right
// halves beyond the edge, and the shift never brought them back.)
const THIN_PX = 4;
const COMMIT_MARGIN_PX = 28; // half the largest circle image, and a little
const LIVE_BAND_PX = 2 * COMMIT_MARGIN_PX + 4;

// Circles of the kept prints from offset `first` on whose centre is at or
// left of `limitX`; returns the offset of the first print not drawn.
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
  const best = perPixel ? null : new Map();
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
    if (keep[band] < 0 || tr.size[keep[band]] < tr.size[j]) keep[band] = j;
  }
  if (perPixel) {
    for (const j of keep) if (j >= 0) add(j);
  } else {
    for (const j of best.values()) add(j);
  }
  return k;
}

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
const tradeSprites = new Map();

function tradeSprite(side, r, big) {
  const id = side * 1000 + r * 2 + (big ? 1 : 0);
  let sprite = tradeSprites.get(id);
  if (sprite) return sprite;
  sprite = document.createElement('canvas');
  sprite.width = sprite.height = 2 * r + 5;
  const g = sprite.getContext('2d');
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
  heat: [], // contexts of #heatmap-canvas, #heatmap-canvas-2
  overlay: [], // of #heatmap-overlay, #heatmap-overlay-2
  left: 0, // which of the two is on the left
  start: 0, // strip column of the left tile's first pixel
};

// View x of tile k's first pixel.
function tileX(k) {
  return (k === tiles.left ? tiles.start : tiles.start + view.w) - view.origin;
}

function placeTiles() {
  for (let k = 0; k < 2; k++) {
    const t = 'translateX(' + tileX(k) + 'px)';
    tiles.heat[k].canvas.style.transform = t;
    tiles.overlay[k].canvas.style.transform = t;
  }
}

function clearTile(k) {
  const heatCtx = tiles.heat[k];
  heatCtx.fillStyle = 'rgb(' + HEAT_BG.join(',') + ')';
  heatCtx.fillRect(0, 0, view.w, view.h);
  tiles.overlay[k].clearRect(0, 0, view.w, view.h);
}

// The view at the first tile's first pixel, the other tile blank beside it.
function resetTiles() {
  view.origin = 0;
  tiles.left = 0;
  tiles.start = 0;
  clearTile(1);
  placeTiles();
}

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
function tileTarget(layer) {
  const each = (x, width, fn) => {
    for (let k = 0; k < 2; k++) {
      const tx = tileX(k);
      if (x + width > tx && x < tx + view.w) fn(tiles[layer][k], tx);
    }
  };
  return {
    fillStyle: '#000',
    fillRect(x, y, w, h) {
      each(x, w, (ctx, tx) => {
        ctx.fillStyle = this.fillStyle;
        ctx.fillRect(x - tx, y, w, h);
      });
    },
    clearRect(x, y, w, h) {
      each(x, w, (ctx, tx) => ctx.clearRect(x - tx, y, w, h));
    },
    drawImage(img, x, y) {
      each(x, img.width, (ctx, tx) => ctx.drawImage(img, x - tx, y));
    },
    putImageData(img, x, y) {
      each(x, img.width, (ctx, tx) => ctx.putImageData(img, x - tx, y));
    },
  };
}

const heatTarget = tileTarget('heat');
const overlayTarget = tileTarget('overlay');

// RGBA of view pixel (x, y) of a layer ('heat' or 'overlay') as drawn, from
// the tile that shows it.
function tilePixel(layer, x, y) {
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

function recenter() {
  if (!isNumber(heat.bestBid) && !isNumber(heat.bestAsk)) return false;
  const mid = isNumber(heat.bestBid) && isNumber(heat.bestAsk)
    ? (heat.bestBid + heat.bestAsk) / 2 : (isNumber(heat.bestBid) ? heat.bestBid : heat.bestAsk);
  const key = priceKey(mid);
  if (view.centerKey === null) {
    view.centerKey = key;
    return true;
  }
  // Follow the mid with a dead band: recentre only when it leaves the middle
  // half of the view, so steady markets never cost a full repaint.
  const offPx = Math.abs(key - view.centerKey) * pxPerKey();
  if (offPx > view.h / 4) {
    view.centerKey = key;
    return true;
  }
  return false;
}

function fullRedraw() {
  if (!view.heatCtx || view.w <= 0 || view.h <= 0) return;
  if (heat.next > heat.first && view.follow) view.right = colTime(heat.next - 1);
  chooseScale();
  // Both whole-canvas images are kept for the next repaint (8 MB each at
  // 1920x1080: made anew every time, they were garbage for the collector).
  if (!view.heatImage || view.heatImage.width !== view.w || view.heatImage.height !== view.h) {
    view.heatImage = view.heatCtx.createImageData(view.w, view.h);
    view.overlayImage = view.overlayCtx.createImageData(view.w, view.h);
    view.heatWords = new Uint32Array(view.heatImage.data.buffer);
    view.overlayWords = new Uint32Array(view.overlayImage.data.buffer);
  }
  resetTiles();
  paintHeatColumns(view.heatWords, view.w, 0, view.w);
  heatTarget.putImageData(view.heatImage, 0, 0);
  view.overlayWords.fill(0);
  const tr = heat.tr;
  const stop = paintOverlay(overlayTarget, 0, view.w, tradeIndexFrom(view.right - view.spanMs - 30000), view.overlayWords);
  if (stop === undefined) overlayTarget.clearRect(0, 0, view.w, view.h);
  view.committed = tr.total - tr.count + (stop === undefined ? 0 : stop);
  paintLive(true);
  view.paintedSeq = heat.next - 1;
  view.fraction = 0;
  view.needFull = false;
  drawProfile();
  drawLegend();
}

// The newest columns and trades: move the tiles by the pixels the time
// axis moved and paint only the uncovered strip (at least the last pixel).
function drawIncrement() {
  if (heat.next === heat.first) return;
  const newest = colTime(heat.next - 1);
  if (view.needFull || view.paintedSeq < heat.first) {
    fullRedraw();
    return;
  }
  if (!view.follow) return; // scrolled away: the picture stays until the trader comes back
  if (heat.lastMaxSize > view.scaleMax * 2 || heat.lastMaxSize < view.scaleMax / 8 || recenter()) {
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
  const stop = paintOverlay(overlayTarget, x0, view.w, Math.max(0, view.committed - (tr.total - tr.count)));
  if (stop !== undefined) view.committed = tr.total - tr.count + stop;
  paintLive(false);
  view.paintedSeq = heat.next - 1;
  drawProfile();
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
const axisCache = { canvas: null, id: '' };

function priceAxis(w, h) {
  const tick = heat.tick || 100;
  const id = [w, h, tick, view.rowPx, view.centerKey].join(' ');
  if (axisCache.id === id) return axisCache.canvas;
  if (!axisCache.canvas) axisCache.canvas = document.createElement('canvas');
  const canvas = axisCache.canvas;
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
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

function drawLegend() {
  const legend = byId('heatmap-legend');
  const ctx = legend.getContext('2d');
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

function spanLabel() {
  byId('heatmap-span').textContent = Math.round(view.spanMs / 60000) + ' min';
}

// ---- canvas sizing and the draw loop ----

function sizeCanvases() {
  const stack = byId('heatmap-stack');
  const w = Math.max(0, Math.floor(stack.clientWidth));
  const h = Math.max(0, Math.floor(stack.clientHeight));
  const profile = byId('depth-profile');
  const pw = Math.max(0, Math.floor(profile.clientWidth));
  if (w === view.w && h === view.h && profile.width === pw && profile.height === h) return false;
  view.w = w;
  view.h = h;
  for (const id of ['heatmap-canvas', 'heatmap-canvas-2', 'heatmap-overlay', 'heatmap-overlay-2', 'heatmap-live']) {
    const canvas = byId(id);
    canvas.width = w;
    canvas.height = h;
  }
  profile.width = pw;
  profile.height = h;
  view.strip = null;
  view.needFull = true;
  return true;
}

function scheduleHeatDraw() {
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

// ---- event handlers ----

function handleHeatmapColumn(col) {
  if (!view.shown) return;
  if (pushColumn(col, Date.now())) scheduleHeatDraw();
}

function handleHeatTrade(trade) {
  if (!trade || typeof trade !== 'object') return;
  // renderTrade (registered first) has classified this print against the
  // window before it; now it joins the window.
  const big = isBigPrint(trade.size);
  noteBigPrintSample(trade.size);
  if (!view.shown || !isNumber(trade.price) || !isNumber(trade.size)) return;
  pushTrade(trade, heatTradeTime(Date.now()), big);
}

// The market time of a print that arrives now. Live, the page's clock set
// to the columns' clock. In a replay the page's clock runs at the replay's
// speed, and at "max" hundreds of columns go by in a page millisecond: the
// print goes after the newest column, by the page time since it scaled by the
// speed, and at most one column's 100 ms (it is sent before the next).
function heatTradeTime(pageNow) {
  if (heat.replayRate === null) return heat.clockOffset === null ? pageNow : pageNow + heat.clockOffset;
  if (heat.clockOffset === null) return isNumber(heat.replayPosition) ? heat.replayPosition : pageNow;
  const last = colTime(heat.next - 1);
  const since = (pageNow + heat.clockOffset - last) * heat.replayRate;
  return last + Math.min(1000 / HEAT_COLUMNS_PER_SECOND, Math.max(0, since));
}

function handleHeatDepth(d) {
  if (!d || typeof d !== 'object') return;
  if (isNumber(d.best_bid)) heat.bestBid = d.best_bid;
  if (isNumber(d.best_ask)) heat.bestAsk = d.best_ask;
}

let heatSymbol = null;

// Starts the view over: no history, no big-print sample, following the mid.
function resetHeatView() {
  clearHeatHistory();
  resetBigPrints();
  view.centerKey = null;
  view.follow = true;
  view.needFull = true;
  byId('heatmap-follow').classList.add('hidden');
  scheduleHeatDraw();
}

function handleHeatConnection(s) {
  if (!s || typeof s !== 'object' || s.connected !== true) return;
  const symbol = typeof s.symbol === 'string' ? s.symbol : null;
  if (symbol !== heatSymbol) {
    heatSymbol = symbol;
    resetHeatView();
  }
}

// ---- showing and hiding ----

function setHeatmapShown(on, save) {
  const checkbox = byId('heatmap-checkbox');
  checkbox.checked = on;
  document.body.classList.toggle('heatmap-on', on);
  byId('heatmap-panel').classList.toggle('hidden', !on);
  if (view.shown !== on) {
    view.shown = on;
    send('set_heatmap_enabled', { enabled: on });
    if (!on) {
      // Nothing arrives while off, so the history would have a hole: start afresh.
      clearHeatHistory();
      view.centerKey = null;
    } else {
      view.needFull = true;
      view.follow = true;
      scheduleHeatDraw();
    }
  }
  if (save && prefs.heatmap !== on) {
    prefs.heatmap = on;
    savePrefs().catch((e) => console.error('save_prefs failed:', errorText(e)));
  }
}

function toggleHeatmap() {
  setHeatmapShown(!view.shown, true);
}

// ---- hover, zoom and scroll ----

function hoverText(x, y) {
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
    return 'Trade ' + (tr.time[best] || clockText(tr.t[best])) + '  ' + fmtPrice(tr.price[best]) +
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
  return fmtPrice(levelKey / 10000) + '  ' + clockText(c.t[i]) + '  size ' + size;
}

function clockText(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function onHeatMouseMove(e) {
  const tip = byId('heatmap-tip');
  const rect = e.currentTarget.getBoundingClientRect();
  const x = e.clientX - rect.left;
  const y = e.clientY - rect.top;
  if (drag) {
    const dy = y - drag.y;
    view.centerKey = drag.key + dy / pxPerKey();
    view.follow = false;
    byId('heatmap-follow').classList.remove('hidden');
    fullRedraw();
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

let drag = null;

function onHeatMouseDown(e) {
  if (e.button !== 0 || view.centerKey === null) return;
  const rect = e.currentTarget.getBoundingClientRect();
  drag = { y: e.clientY - rect.top, key: view.centerKey };
}

function onHeatWheel(e) {
  e.preventDefault();
  const factor = e.deltaY > 0 ? 1.25 : 0.8;
  const next = Math.min(HEAT_MAX_SPAN_MS, Math.max(HEAT_MIN_SPAN_MS, Math.round(view.spanMs * factor / 60000) * 60000));
  const span = next === view.spanMs ? Math.min(HEAT_MAX_SPAN_MS, Math.max(HEAT_MIN_SPAN_MS, view.spanMs + (e.deltaY > 0 ? 60000 : -60000))) : next;
  if (span === view.spanMs) return;
  view.spanMs = span;
  spanLabel();
  fullRedraw();
}

function followAgain() {
  view.follow = true;
  view.centerKey = null;
  recenter();
  byId('heatmap-follow').classList.add('hidden');
  fullRedraw();
}

// ---- wiring ----

function wireHeatmap() {
  byId('heatmap-checkbox').addEventListener('change', (e) => setHeatmapShown(e.target.checked, true));
  document.addEventListener('keydown', (e) => {
    if ((e.key === 'h' || e.key === 'H') && !e.ctrlKey && !e.altKey && !e.metaKey &&
        e.target !== symbolInput && !isTextEntry(e.target) && !settingsShown()) {
      toggleHeatmap();
    }
  });
  const overlay = byId('heatmap-live'); // the tiles below it move; it does not
  overlay.addEventListener('mousemove', onHeatMouseMove);
  overlay.addEventListener('mousedown', onHeatMouseDown);
  window.addEventListener('mouseup', () => { drag = null; });
  overlay.addEventListener('mouseleave', () => byId('heatmap-tip').classList.add('hidden'));
  overlay.addEventListener('wheel', onHeatWheel, { passive: false });
  overlay.addEventListener('dblclick', followAgain);
  byId('heatmap-follow').addEventListener('click', followAgain);
  tiles.heat = ['heatmap-canvas', 'heatmap-canvas-2'].map((id) => byId(id).getContext('2d', { alpha: false }));
  tiles.overlay = ['heatmap-overlay', 'heatmap-overlay-2'].map((id) => byId(id).getContext('2d'));
  for (const ctx of [...tiles.heat, ...tiles.overlay]) ctx.canvas.classList.add('heat-tile');
  view.heatCtx = tiles.heat[0];
  view.overlayCtx = tiles.overlay[0];
  view.liveCtx = byId('heatmap-live').getContext('2d');
  view.profileCtx = byId('depth-profile').getContext('2d', { alpha: false });
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => { if (view.shown && sizeCanvases()) scheduleHeatDraw(); }).observe(byId('heatmap-stack'));
  }
  // The settings dialog also carries the big-print size and the tape filter.
  settingsBtn.addEventListener('click', loadPrefsFields);
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey && e.key === ',') || e.key === 'Escape') loadPrefsFields();
  }, true);

  listen('heatmap-column', handleHeatmapColumn);
  listen('trade-update', handleHeatTrade);
  listen('depth-update', handleHeatDepth);
  listen('connection-status', handleHeatConnection);
  spanLabel();
  drawLegend();
  invoke('get_prefs').then(applyPrefs, (e) => console.error('get_prefs failed:', errorText(e)));
}

wireHeatmap();
