// @ts-check
/*
 * The heatmap's history: the columns of the heatmap-column event (the whole
 * book by price level, once per 100 ms, sent only while the view is on) and
 * the prints of trade-update, 30 minutes of each, in typed arrays.
 *
 * Columns go into chunks of a minute, so that history is dropped a minute at
 * a time; prints into a ring. Times are market time (ms since 1970 UTC): a
 * column's own time, and for a print the page's clock set to the columns'
 * clock (in a replay, the replay's clock; see heatTradeTime).
 */
import { isNumber } from './format.js';

export const HEAT_COLUMNS_PER_SECOND = 10;
const HEAT_HISTORY_MS = 30 * 60 * 1000;
const HEAT_MAX_COLUMNS = HEAT_HISTORY_MS / 1000 * HEAT_COLUMNS_PER_SECOND; // 18,000
const HEAT_CHUNK_COLUMNS = 600; // one minute a chunk: history is dropped a minute at a time
export const HEAT_MAX_SPAN_MS = HEAT_HISTORY_MS;
export const TRADE_MAX_KEPT = 500000; // 30 minutes at ~250 prints a second, with room

/**
 * Columns [base, base + n) of the history. Their levels go into growable
 * arrays (level keys as 32-bit integers, sizes as 32-bit floats), bids first
 * then asks for each column: column i's levels are [off[i], off[i + 1]),
 * its bids the first nb[i] of them.
 * @typedef {{
 *   base: number, n: number,
 *   t: Float64Array, bid: Float64Array, ask: Float64Array,
 *   off: Uint32Array, nb: Uint16Array,
 *   keys: Int32Array, sizes: Float32Array,
 *   bits: Int32Array | null,
 *   used: number,
 * }} Chunk
 */

/**
 * @param {number} base
 * @returns {Chunk}
 */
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

/**
 * The chunk's sizes as their 32-bit patterns.
 * @param {Chunk} c
 * @returns {Int32Array}
 */
export function sizeBits(c) {
  if (!c.bits || c.bits.buffer !== c.sizes.buffer) c.bits = new Int32Array(c.sizes.buffer, c.sizes.byteOffset, c.sizes.length);
  return c.bits;
}

export const heat = {
  chunks: /** @type {Chunk[]} */ ([]),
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
    time: /** @type {string[]} */ (new Array(TRADE_MAX_KEPT)), // the trade's own time text, for hover
    start: 0,
    count: 0,
    total: 0, // prints ever kept: the sequence number of the next one
  },
  venues: /** @type {string[]} */ ([]),
  venueIndex: /** @type {Map<string, number>} */ (new Map()),
  bestBid: /** @type {number | null} */ (null),
  bestAsk: /** @type {number | null} */ (null),
  clockOffset: /** @type {number | null} */ (null), // column time minus page time at the last column
  // A replay (replay.js): market ms a page ms (its speed; 0 paused or at
  // "max"), and its newest known position. null: live.
  replayRate: /** @type {number | null} */ (null),
  replayPosition: /** @type {number | null} */ (null),
};

/**
 * A price's level key: four decimals, as the backend groups levels.
 * @param {number} price
 */
export function priceKey(price) {
  return Math.round(price * 10000);
}

export function heatColumns() {
  return heat.next - heat.first;
}

/** @param {number} seq a kept column */
export function chunkOf(seq) {
  return heat.chunks[Math.floor((seq - heat.chunks[0].base) / HEAT_CHUNK_COLUMNS)];
}

/** @param {number} seq a kept column */
export function colTime(seq) {
  const c = chunkOf(seq);
  return c.t[seq - c.base];
}

/**
 * @param {Chunk} c
 * @param {number} need levels
 */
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
/** @param {Chunk} c */
function sealChunk(c) {
  if (c.keys.length === c.used) return;
  c.keys = c.keys.slice(0, c.used);
  c.sizes = c.sizes.slice(0, c.used);
  c.bits = null;
}

/**
 * Appends one column; returns false for a payload that is not a column.
 * @param {unknown} payload a heatmap-column payload (checked here)
 * @param {number} pageNow Date.now() at its arrival
 * @returns {boolean}
 */
export function pushColumn(payload, pageNow) {
  if (!payload || typeof payload !== 'object') return false;
  const col = /** @type {import('./payloads.js').HeatmapColumn} */ (payload);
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
  let prevKey = /** @type {number | null} */ (null);
  /**
   * @param {unknown[]} prices
   * @param {unknown[]} sizes
   * @param {number} n
   */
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

/** No columns and no prints (the painted picture is the paint's to forget). */
export function clearHeatHistory() {
  heat.chunks = [];
  heat.first = 0;
  heat.next = 0;
  heat.tick = 0;
  heat.tr.start = 0;
  heat.tr.count = 0;
  heat.tr.total = 0;
  heat.clockOffset = null;
}

/**
 * The latest column at or before time t, as a sequence number, or -1.
 * @param {number} t
 */
export function columnAtOrBefore(t) {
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

/**
 * At or above the ask: a buyer lifted it; at or below the bid: a seller hit
 * it; between, or without a quote on the side it would need: neutral.
 * @param {unknown} price
 * @param {unknown} bestBid
 * @param {unknown} bestAsk
 * @returns {'buy' | 'sell' | 'neutral'}
 */
export function tradeSide(price, bestBid, bestAsk) {
  if (!isNumber(price)) return 'neutral';
  if (isNumber(bestAsk) && price >= bestAsk) return 'buy';
  if (isNumber(bestBid) && price <= bestBid) return 'sell';
  return 'neutral';
}

const SIDE_CODE = { neutral: 0, buy: 1, sell: 2 };

/** @param {unknown} name */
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

/**
 * Keeps a print at market time t.
 * @param {import('./payloads.js').TradeUpdate} trade with a numeric price and size
 * @param {number} t
 * @param {boolean} big
 */
export function pushTrade(trade, t, big) {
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

/**
 * First kept trade (as an offset from the oldest) at or after time t.
 * @param {number} t
 */
export function tradeIndexFrom(t) {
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

/**
 * The market time of a print that arrives now. Live, the page's clock set
 * to the columns' clock. In a replay the page's clock runs at the replay's
 * speed, and at "max" hundreds of columns go by in a page millisecond: the
 * print goes after the newest column, by the page time since it scaled by the
 * speed, and at most one column's 100 ms (it is sent before the next).
 * @param {number} pageNow
 */
export function heatTradeTime(pageNow) {
  if (heat.replayRate === null) return heat.clockOffset === null ? pageNow : pageNow + heat.clockOffset;
  if (heat.clockOffset === null) return isNumber(heat.replayPosition) ? heat.replayPosition : pageNow;
  const last = colTime(heat.next - 1);
  const since = (pageNow + heat.clockOffset - last) * heat.replayRate;
  return last + Math.min(1000 / HEAT_COLUMNS_PER_SECOND, Math.max(0, since));
}

/**
 * The best bid and ask of a depth-update, for the side of the next prints.
 * @param {import('./payloads.js').DepthUpdate} d
 */
export function noteBestPrices(d) {
  if (isNumber(d.best_bid)) heat.bestBid = d.best_bid;
  if (isNumber(d.best_ask)) heat.bestAsk = d.best_ask;
}

/**
 * The replay's clock for the prints: its speed in market ms a page ms (0
 * paused or at "max") and its position; (null, null) live.
 * @param {number | null} rate
 * @param {number | null} position
 */
export function setReplayClock(rate, position) {
  heat.replayRate = rate;
  heat.replayPosition = position;
}

/**
 * The replay's position after a seek (the speed stays).
 * @param {number} position
 */
export function setReplayPosition(position) {
  heat.replayPosition = position;
}
