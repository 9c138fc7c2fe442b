// @ts-check
/*
 * Time and sales: the tape of prints from trade-update, newest on top, with
 * big prints marked and the filter that hides prints below a size.
 *
 * A print is big from a fixed size (the preferences' big_print_size) or,
 * without one, from the 95th percentile of the last 500 prints' sizes. Each
 * print is classified against the prints before it, then joins them. The
 * filter (tape_min_size) shows only prints of at least that size; the tape
 * remembers the last prints, so a change of the filter rebuilds it.
 *
 * By default a print is coloured by tick (up, down, flat against the print
 * before). The option "tape by aggressor" colours it by the side the backend
 * gave it instead (bought green, sold red, unknown plain). The sides come in
 * flow-update's `sides`, one letter a print in the order of the prints, at
 * the 100 ms tick after the print's trade-update: a print waits in a queue,
 * plain, until its letter comes, then its row takes the colour.
 */
import { byId, td } from './dom.js';
import { fmtPrice, isNumber, plainNumber } from './format.js';

const MAX_TAS_ROWS = 200;
const BIG_PRINT_WINDOW = 500;
const BIG_PRINT_PERCENTILE = 0.95;
const BIG_PRINT_MIN_SAMPLE = 20; // fewer prints than this: no automatic threshold yet
const TAPE_MEMORY = 2000; // prints kept to rebuild the tape when the filter changes
// Prints waiting for their side: a tick's worth is at most a few hundred
// (relay-sim at 50,000 updates/s gives ~270 prints a tick); without a flow
// the queue would grow for ever, so the oldest go uncoloured past this.
const MAX_AWAITING_SIDE = 5000;

const tasBody = /** @type {HTMLTableSectionElement} */ (byId('tas-body'));

let lastTradePrice = /** @type {number | null} */ (null);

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

/**
 * @param {Float64Array} a sorted
 * @param {number} n the used length
 * @param {number} v
 * @returns {number} the first index whose value is not below v
 */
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

/** @param {unknown} size */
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

/**
 * The size from which a print is big: the fixed size when one is set, else
 * the 95th percentile of the last 500 prints; null while there is none.
 * @returns {number | null}
 */
export function bigPrintThreshold() {
  if (bigPrints.fixedSize > 0) return bigPrints.fixedSize;
  const s = autoThresholdStats();
  return s ? s.p95 : null;
}

/**
 * @param {unknown} size
 * @returns {boolean}
 */
function isBigPrint(size) {
  if (!isNumber(size)) return false;
  if (bigPrints.fixedSize > 0) return size >= bigPrints.fixedSize;
  const s = autoThresholdStats();
  // A tape of equal sizes has its 95th percentile at its median: none of
  // those prints stands out, so a big print must also exceed the median.
  return s !== null && size >= s.p95 && size > s.median;
}

/** Forgets the sizes of the automatic threshold (another symbol, another time). */
export function resetBigPrints() {
  bigPrints.count = 0;
  bigPrints.next = 0;
}

// ---- tape filter ----

/** @typedef {import('./payloads.js').TradeUpdate} TradeUpdate */
/**
 * A print as the tape keeps it: its tick class, whether it is big, its
 * aggressor side ('b', 's', 'u'; '' until flow-update tells) and its row
 * while one is shown and the side is not yet known.
 * @typedef {{ trade: TradeUpdate, cls: string, big: boolean, side: string,
 *   row: HTMLTableRowElement | null }} RememberedPrint
 */
/** @typedef {{ marker: string }} TapeMarker a row of ours in the tape, not a print */

/** The last prints, shown or not, newest last. */
export const tapeMemory = /** @type {Array<RememberedPrint | TapeMarker>} */ ([]);

let tapeMinSize = 0;

/** @param {TradeUpdate} trade */
function tapeShowsPrint(trade) {
  return !(tapeMinSize > 0) || (isNumber(trade.size) && trade.size >= tapeMinSize);
}

// ---- aggressor sides ----

let colourBySide = false;
/** Prints whose side has not come yet, oldest first (a queue read from `awaitingHead`). */
let awaiting = /** @type {RememberedPrint[]} */ ([]);
let awaitingHead = 0;

/**
 * The class of a print's row and of its price and size cells.
 * @param {RememberedPrint} m
 * @returns {string}
 */
function printClass(m) {
  if (!colourBySide) return m.cls;
  return m.side === 'b' ? 'tas-buy' : m.side === 's' ? 'tas-sell' : 'tas-flat';
}

/**
 * @param {HTMLTableRowElement} row
 * @param {string} cls
 */
function setRowClass(row, cls) {
  row.classList.remove('tas-up', 'tas-down', 'tas-flat', 'tas-buy', 'tas-sell');
  row.classList.add(cls);
  row.cells[1].className = cls;
  row.cells[2].className = cls;
}

/**
 * The sides of the prints since the last flow-update, in their order: each
 * letter goes to the oldest print still waiting. A reset update (a seek, a
 * new session) starts over: prints before it keep no side.
 * @param {unknown} sides
 * @param {boolean} reset
 */
export function addPrintSides(sides, reset) {
  if (reset) {
    awaiting = [];
    awaitingHead = 0;
  }
  if (typeof sides !== 'string') return;
  for (let i = 0; i < sides.length && awaitingHead < awaiting.length; i++) {
    const m = awaiting[awaitingHead++];
    m.side = sides[i];
    if (m.row && colourBySide) setRowClass(m.row, printClass(m));
    m.row = null;
  }
  if (awaitingHead === awaiting.length) {
    awaiting = [];
    awaitingHead = 0;
  } else if (awaitingHead > 1024) {
    awaiting = awaiting.slice(awaitingHead);
    awaitingHead = 0;
  }
}

/**
 * The option "tape by aggressor" (preferences file): the shown rows change
 * colour at once.
 * @param {boolean} on
 */
export function setTapeColourBySide(on) {
  if (colourBySide === on) return;
  colourBySide = on;
  rebuildTape();
}

/**
 * @param {TradeUpdate} trade
 * @param {string} cls
 * @param {boolean} big
 * @returns {RememberedPrint}
 */
function rememberPrint(trade, cls, big) {
  const m = { trade, cls, big, side: '', row: /** @type {HTMLTableRowElement | null} */ (null) };
  remember(m);
  awaiting.push(m);
  if (awaiting.length - awaitingHead > MAX_AWAITING_SIDE) {
    const old = awaiting[awaitingHead++];
    old.row = null;
  }
  return m;
}

/** @param {RememberedPrint | TapeMarker} item */
function remember(item) {
  tapeMemory.push(item);
  if (tapeMemory.length > TAPE_MEMORY * 1.5) tapeMemory.splice(0, tapeMemory.length - TAPE_MEMORY);
}

/**
 * @param {HTMLTableRowElement} row
 * @param {boolean} big
 */
function markBigPrintRow(row, big) {
  if (!big) return;
  row.classList.add('tas-big');
  row.cells[2].textContent = '\u25C6 ' + row.cells[2].textContent;
}

/**
 * @param {RememberedPrint} m
 * @returns {HTMLTableRowElement}
 */
function tapeRow(m) {
  const { trade, big } = m;
  const cls = printClass(m);
  const row = document.createElement('tr');
  if (m.side === '') m.row = row;
  row.className = cls;
  td(row, plainNumber(trade.time), '');
  td(row, fmtPrice(trade.price), cls);
  td(row, plainNumber(trade.size), cls);
  td(row, plainNumber(trade.exchange), '');
  markBigPrintRow(row, big);
  return row;
}

/**
 * @param {string} text
 * @returns {HTMLTableRowElement}
 */
function markerRow(text) {
  const row = document.createElement('tr');
  row.className = 'tas-marker';
  const cell = document.createElement('td');
  cell.colSpan = 4;
  cell.textContent = text;
  row.appendChild(cell);
  return row;
}

/**
 * A row of ours between the prints (a hole in the feed: "feed down 10.2 s");
 * shown whatever the filter, never counted as a print. The next print is
 * classified against the last one before the hole, as the relay's prints are.
 * @param {string} text
 */
export function addTapeMarker(text) {
  remember({ marker: text });
  tasBody.insertBefore(markerRow(text), tasBody.firstChild);
  while (tasBody.rows.length > MAX_TAS_ROWS) tasBody.deleteRow(tasBody.rows.length - 1);
}

// The tape again from the remembered prints, newest first, with the filter
// in force: up to MAX_TAS_ROWS shown rows.
function rebuildTape() {
  const fragment = document.createDocumentFragment();
  let shown = 0;
  for (let i = tapeMemory.length - 1; i >= 0 && shown < MAX_TAS_ROWS; i--) {
    const m = tapeMemory[i];
    if ('marker' in m) {
      fragment.appendChild(markerRow(m.marker));
      shown++;
      continue;
    }
    if (!tapeShowsPrint(m.trade)) continue;
    fragment.appendChild(tapeRow(m));
    shown++;
  }
  tasBody.replaceChildren(fragment);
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

/**
 * The preferences of the tape: the fixed big-print size and the filter's
 * minimum (0: automatic, no filter).
 * @param {number} bigPrintSize
 * @param {number} minSize
 */
export function setTapePrefs(bigPrintSize, minSize) {
  bigPrints.fixedSize = bigPrintSize;
  if (tapeMinSize !== minSize) {
    tapeMinSize = minSize;
    rebuildTape();
  }
  updateTapeHeader();
}

// ---- the tape ----

/**
 * A print from trade-update: classified, remembered, shown when the filter
 * lets it, and then counted into the big-print window.
 * @param {TradeUpdate} trade a trade-update payload (an object)
 * @returns {boolean} whether the print is big
 */
export function addPrint(trade) {
  const price = trade.price;
  let cls = 'tas-flat';
  if (lastTradePrice !== null && price !== lastTradePrice) {
    cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
  }
  lastTradePrice = price;

  // Every print is remembered, only those at or above the filter's size get
  // a row, so the row cap counts shown rows.
  const big = isBigPrint(trade.size);
  const m = rememberPrint(trade, cls, big);
  if (tapeShowsPrint(trade)) {
    tasBody.insertBefore(tapeRow(m), tasBody.firstChild);
    while (tasBody.rows.length > MAX_TAS_ROWS) {
      tasBody.deleteRow(tasBody.rows.length - 1);
    }
  }
  noteBigPrintSample(trade.size);
  return big;
}

/** An empty tape that starts over (a new connection, a replay's new time). */
export function clearTape() {
  lastTradePrice = null;
  tasBody.replaceChildren();
  tapeMemory.length = 0;
  awaiting = [];
  awaitingHead = 0;
}
