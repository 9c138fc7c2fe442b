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
 * A ladder row and what it shows. Cell order in `cells` and `texts`: bid
 * size, bid venue, bid price, ask price, ask venue, ask size.
 * @typedef {{ tr: HTMLTableRowElement, cls: string, cells: HTMLElement[], texts: string[] }} LadderRow
 */

// Ladder rows are recycled: the rows of the ladder on the page, and a spare
// set that the previous redraw took off the page. A redraw fills spare rows
// (whole: class and all six texts) away from the page and swaps them in with
// one replacement; the rows it replaced become the spares. Ten redraws a
// second thus allocate no elements once the ladder has reached its size.
// Each entry remembers the texts it shows, so unchanged cells are not touched.
/** The rows on the page, top first (feed_health.js marks their cells). */
export let ladderRows = /** @type {LadderRow[]} */ ([]);
const spareLadderRows = /** @type {LadderRow[]} */ ([]);

/** @returns {LadderRow} */
function newLadderRow() {
  const tr = /** @type {HTMLTableRowElement} */ (ladderRowTemplate.cloneNode(true));
  const c = /** @type {HTMLCollectionOf<HTMLElement>} */ (tr.children);
  return { tr, cls: '', cells: [c[0], c[1], c[2], c[4], c[5], c[6]], texts: ['', '', '', '', '', ''] };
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
    if (entry.texts[k] !== texts[k]) {
      entry.cells[k].textContent = texts[k];
      entry.texts[k] = texts[k];
    }
  }
}

/**
 * Shows the levels on the ladder.
 * @param {unknown} bids
 * @param {unknown} asks
 */
function renderBook(bids, asks) {
  const bidList = Array.isArray(bids) ? bids : [];
  const askList = Array.isArray(asks) ? asks : [];
  const levels = Math.max(bidList.length, askList.length);
  const fragment = document.createDocumentFragment();
  const rows = [];
  const texts = ['', '', '', '', '', ''];
  for (let i = 0; i < levels; i++) {
    const bid = bidList[i];
    const ask = askList[i];
    const bidVenues = venueList(bid);
    const askVenues = venueList(ask);
    const count = Math.max(bidVenues.length, askVenues.length, 1);
    const colorClass = 'price-color-' + (i % NUM_PRICE_COLORS);
    const bidPrice = bid ? fmtPrice(bid.price) : '';
    const askPrice = ask ? fmtPrice(ask.price) : '';
    for (let s = 0; s < count; s++) {
      const entry = spareLadderRows.pop() || newLadderRow();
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

/**
 * The ladder, the top of book, the spread and the update count of a
 * depth-update.
 * @param {import('./payloads.js').DepthUpdate} d a depth-update payload (an object)
 */
export function showDepthUpdate(d) {
  lastBids = Array.isArray(d.bids) ? d.bids : [];
  lastAsks = Array.isArray(d.asks) ? d.asks : [];
  renderBook(lastBids, lastAsks);

  tobBid.textContent = isNumber(d.best_bid) ? fmtPrice(d.best_bid) : '--';
  tobAsk.textContent = isNumber(d.best_ask) ? fmtPrice(d.best_ask) : '--';
  tobSpread.textContent = isNumber(d.spread) ? fixed(d.spread, 4) : '--';

  updateCount.textContent = 'Updates: ' + plainNumber(d.update_count);
  spreadDisplay.textContent = isNumber(d.spread) ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --';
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
