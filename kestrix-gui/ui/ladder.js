// @ts-check
/*
 * The ladder: the book's levels with their venues, the top of book above it
 * and the spread and update count in the footer, from depth-update.
 *
 * Each level takes one row per venue (at least one); the price shows in the
 * level's first row. The newest lists are kept whole, so that a depth change
 * on the slider shows more or fewer levels before the backend's next update.
 */
import { byId, td } from './dom.js';
import { fixed, fmtPrice, isNumber, plainNumber } from './format.js';

/** @typedef {import('./payloads.js').Level} Level */

const NUM_PRICE_COLORS = 6;

const bookBody = byId('book-body');
const tobBid = byId('tob-bid');
const tobSpread = byId('tob-spread');
const tobAsk = byId('tob-ask');
const spreadDisplay = byId('spread-display');
const updateCount = byId('update-count');

/**
 * Writes the text only when it differs: the top of book mostly keeps its
 * prices from one update to the next.
 * @param {HTMLElement} el
 * @param {string} text
 */
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

/** The newest depth-update's levels, whole (the ladder may show fewer). */
export let lastBids = /** @type {Level[]} */ ([]);
export let lastAsks = /** @type {Level[]} */ ([]);

/**
 * The venues of a level as [venue, size] pairs.
 * @param {Level | undefined} level
 * @returns {Array<[string, number]>}
 */
export function venueList(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

/** @param {[string, number] | undefined} entry */
function venueName(entry) {
  if (!entry) return '';
  const name = entry[0];
  return name === '' || name === null || name === undefined ? 'L1' : String(name);
}

/** @param {[string, number] | undefined} entry */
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

/**
 * A ladder row and what it shows. Cell order in `cells`, `texts` (each
 * cell's one text node) and `shown` (their texts): bid size, bid venue, bid
 * price, ask price, ask venue, ask size.
 * @typedef {{ tr: HTMLTableRowElement, cls: string, cells: HTMLElement[], texts: Text[], shown: string[] }} LadderRow
 */

// The ladder's rows. A ladder of as many rows as the one on the page is
// written into those rows, cell by cell, and only the cells whose text
// changed are touched (a text node's data, so the engine lays out that text
// alone): at 5,000 updates a second most of a depth-10 ladder's cells keep
// their text from one 100 ms update to the next, and rebuilding the body
// ten times a second (every row taken off and put back, every cell laid out
// and painted again) was most of the web process's CPU. A ladder of another
// length is built from spare rows away from the page and swapped in with one
// replacement, so the page lays out once; the rows it replaced become the
// spares. Neither way allocates elements once the ladder has reached its size.
/** The rows on the page, top first (feed_health.js marks their cells). */
export let ladderRows = /** @type {LadderRow[]} */ ([]);
const spareLadderRows = /** @type {LadderRow[]} */ ([]);

/** @returns {LadderRow} */
function newLadderRow() {
  const tr = /** @type {HTMLTableRowElement} */ (ladderRowTemplate.cloneNode(true));
  const c = /** @type {HTMLCollectionOf<HTMLElement>} */ (tr.children);
  const cells = [c[0], c[1], c[2], c[4], c[5], c[6]];
  const texts = cells.map((cell) => /** @type {Text} */ (cell.appendChild(document.createTextNode(''))));
  return { tr, cls: '', cells, texts, shown: ['', '', '', '', '', ''] };
}

/**
 * @param {LadderRow} entry
 * @param {string} cls
 * @param {string[]} texts
 */
function fillLadderRow(entry, cls, texts) {
  if (entry.cls !== cls) {
    entry.tr.className = cls;
    entry.cls = cls;
  }
  for (let k = 0; k < 6; k++) {
    if (entry.shown[k] !== texts[k]) {
      entry.texts[k].data = texts[k];
      entry.shown[k] = texts[k];
    }
  }
}

// The ladder's rows as class and texts, reused from update to update.
/** @type {Array<{ cls: string, texts: string[] }>} */
const wanted = [];

/**
 * The rows a ladder of these levels shows, into `wanted`.
 * @param {Level[]} bids
 * @param {Level[]} asks
 * @returns {number} how many
 */
function ladderTexts(bids, asks) {
  const levels = Math.max(bids.length, asks.length);
  let n = 0;
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidVenues = venueList(bid);
    const askVenues = venueList(ask);
    const count = Math.max(bidVenues.length, askVenues.length, 1);
    const colorClass = 'price-color-' + (i % NUM_PRICE_COLORS);
    const bidPrice = bid ? fmtPrice(bid.price) : '';
    const askPrice = ask ? fmtPrice(ask.price) : '';
    for (let s = 0; s < count; s++, n++) {
      if (n === wanted.length) wanted.push({ cls: '', texts: ['', '', '', '', '', ''] });
      const row = wanted[n];
      const bv = bidVenues[s];
      const av = askVenues[s];
      row.cls = colorClass;
      row.texts[0] = venueSize(bv);
      row.texts[1] = venueName(bv);
      row.texts[2] = s === 0 ? bidPrice : '';
      row.texts[3] = s === 0 ? askPrice : '';
      row.texts[4] = venueName(av);
      row.texts[5] = venueSize(av);
    }
  }
  return n;
}

/**
 * Shows the levels on the ladder.
 * @param {unknown} bids
 * @param {unknown} asks
 */
function renderBook(bids, asks) {
  const n = ladderTexts(Array.isArray(bids) ? bids : [], Array.isArray(asks) ? asks : []);
  if (n === ladderRows.length) {
    for (let i = 0; i < n; i++) fillLadderRow(ladderRows[i], wanted[i].cls, wanted[i].texts);
    afterRender();
    return;
  }
  const fragment = document.createDocumentFragment();
  const rows = [];
  for (let i = 0; i < n; i++) {
    const entry = spareLadderRows.pop() || newLadderRow();
    fillLadderRow(entry, wanted[i].cls, wanted[i].texts);
    fragment.appendChild(entry.tr);
    rows.push(entry);
  }
  // One replacement, so the page lays out once per update.
  bookBody.replaceChildren(fragment);
  // Rows left over in the spare set stay there for a longer ladder later.
  for (const entry of ladderRows) spareLadderRows.push(entry);
  ladderRows = rows;
  afterRender();
}

/** Who adds to the rows once they show a ladder (ladder_flow.js). */
let afterRender = () => {};

/** @param {() => void} fn called after every ladder shown */
export function onLadderRendered(fn) {
  afterRender = fn;
}

/**
 * The ladder, the top of book, the spread and the update count of a
 * depth-update.
 * @param {import('./payloads.js').DepthUpdate} d a depth-update payload (an object)
 */
export function showDepthUpdate(d) {
  lastBids = Array.isArray(d.bids) ? d.bids : [];
  lastAsks = Array.isArray(d.asks) ? d.asks : [];
  renderBook(lastBids, lastAsks);

  setText(tobBid, isNumber(d.best_bid) ? fmtPrice(d.best_bid) : '--');
  setText(tobAsk, isNumber(d.best_ask) ? fmtPrice(d.best_ask) : '--');
  setText(tobSpread, isNumber(d.spread) ? fixed(d.spread, 4) : '--');

  setText(updateCount, 'Updates: ' + plainNumber(d.update_count));
  setText(spreadDisplay, isNumber(d.spread) ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --');
}

/**
 * The newest levels cut to a depth the slider now shows.
 * @param {number} depth
 */
export function showLadderDepth(depth) {
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
}

/** An empty ladder and top of book (a replay moved to another time, or ended). */
export function clearLadder() {
  lastBids = [];
  lastAsks = [];
  renderBook(lastBids, lastAsks);
  tobBid.textContent = '--';
  tobAsk.textContent = '--';
  tobSpread.textContent = '--';
  spreadDisplay.textContent = 'Spread: --';
}
