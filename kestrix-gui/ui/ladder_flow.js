// @ts-check
/*
 * The ladder's traded-flow columns (the option "ladder flow columns", off by
 * default): outside each side's size, the volume traded at the row's price
 * (bought/sold, coloured by the larger) and, outermost, the pulling/stacking
 * of the last 10 s at that price (signed: stacked green, pulled red).
 *
 * Off, the ladder is the ladder as designed: the cells, the header's cells
 * and the columns exist only while the option is on, so turning it off
 * leaves the rows, the header and the column groups as they were built.
 * The figures come from flow-update: its `profile` (changed levels,
 * absolute) and its `bid_pull_stack` / `ask_pull_stack` (the ladder's
 * prices, sent whole when they changed). A row finds them by the price it
 * shows, so the rows of a level's other venues stay empty.
 */
import { byId } from './dom.js';
import { fmtVolume } from './format.js';
import { ladderRows, onLadderRendered } from './ladder.js';

const flow = {
  on: false,
  /** price key -> [bought, sold] at that price this session */
  traded: /** @type {Map<number, [number, number]>} */ (new Map()),
  /** price key -> net resting change (null: the price was off the ladder) */
  bidNet: /** @type {Map<number, number | null>} */ (new Map()),
  askNet: /** @type {Map<number, number | null>} */ (new Map()),
};

/** Rows given the four cells, so that turning off can take them away again. */
const augmented = /** @type {Set<HTMLTableRowElement>} */ (new Set());

/**
 * Prices as the ladder shows them ("10.01"): the key of the figures' maps.
 * @param {number} price
 */
function key(price) {
  return Math.round(price * 1e4);
}

/** @param {string} text a shown price, '' on a venue's extra row */
function keyOfText(text) {
  if (text === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? key(n) : null;
}

/** @param {number} v */
function signedVolume(v) {
  return (v > 0 ? '+' : v < 0 ? '-' : '') + fmtVolume(Math.abs(v));
}

/**
 * @param {string} cls
 * @returns {HTMLTableCellElement}
 */
function cell(cls) {
  const c = document.createElement('td');
  c.className = cls;
  return c;
}

/**
 * @param {HTMLTableCellElement} c
 * @param {string} text
 * @param {string} cls
 */
function setCell(c, text, cls) {
  if (c.textContent !== text) c.textContent = text;
  if (c.className !== cls) c.className = cls;
}

/**
 * @param {HTMLTableCellElement} c
 * @param {number | null} k
 */
function fillTraded(c, k) {
  const t = k === null ? undefined : flow.traded.get(k);
  if (!t || t[0] + t[1] === 0) return setCell(c, '', 'flow-vol');
  setCell(c, fmtVolume(t[0]) + '/' + fmtVolume(t[1]),
    'flow-vol' + (t[0] > t[1] ? ' flow-buy' : t[1] > t[0] ? ' flow-sell' : ''));
}

/**
 * @param {HTMLTableCellElement} c
 * @param {Map<number, number | null>} nets
 * @param {number | null} k
 */
function fillNet(c, nets, k) {
  const v = k === null ? null : nets.get(k);
  if (v === null || v === undefined) return setCell(c, '', 'flow-ps');
  setCell(c, signedVolume(v), 'flow-ps' + (v > 0 ? ' flow-stack' : v < 0 ? ' flow-pull' : ''));
}

// Cell order in a row with the columns: bid pull/stack, bid traded, the
// seven cells of the ladder, ask traded, ask pull/stack.
function fillRows() {
  if (!flow.on) return;
  for (const entry of ladderRows) {
    const tr = entry.tr;
    if (!augmented.has(tr)) {
      tr.insertBefore(cell('flow-vol'), tr.firstChild);
      tr.insertBefore(cell('flow-ps'), tr.firstChild);
      tr.appendChild(cell('flow-vol'));
      tr.appendChild(cell('flow-ps'));
      augmented.add(tr);
    }
    const c = /** @type {HTMLCollectionOf<HTMLTableCellElement>} */ (tr.cells);
    const bidKey = keyOfText(entry.shown[2]);
    const askKey = keyOfText(entry.shown[3]);
    fillNet(c[0], flow.bidNet, bidKey);
    fillTraded(c[1], bidKey);
    fillTraded(c[9], askKey);
    fillNet(c[10], flow.askNet, askKey);
  }
}

/**
 * The header's cells and the two tables' columns, added or taken away.
 * @param {boolean} on
 */
function setColumns(on) {
  const headRow = /** @type {HTMLTableRowElement} */ (byId('book-fixed-table').querySelector('thead tr'));
  if (on) {
    /** @type {(text: string, title: string) => HTMLTableCellElement} */
    const th = (text, title) => {
      const h = document.createElement('th');
      h.className = 'flow-head';
      h.textContent = text;
      h.title = title;
      return h;
    };
    const psTitle = 'Pulling (-) and stacking (+): the change of resting size at the price over the last 10 s, net of what traded there';
    const volTitle = 'Traded at the price this session: bought / sold';
    headRow.insertBefore(th('B/S', volTitle), headRow.firstChild);
    headRow.insertBefore(th('P/S', psTitle), headRow.firstChild);
    headRow.appendChild(th('B/S', volTitle));
    headRow.appendChild(th('P/S', psTitle));
  } else {
    for (const h of Array.from(headRow.querySelectorAll('th.flow-head'))) h.remove();
  }
  for (const group of document.querySelectorAll('#book-fixed-table colgroup, #book-table colgroup')) {
    if (on) {
      for (const at of ['first', 'first', 'last', 'last']) {
        const col = document.createElement('col');
        col.className = 'cg-flow';
        if (at === 'first') group.insertBefore(col, group.firstChild);
        else group.appendChild(col);
      }
    } else {
      for (const col of Array.from(group.querySelectorAll('col.cg-flow'))) col.remove();
    }
  }
}

/**
 * The option (preferences file): on, the four columns; off, the ladder as designed.
 * @param {boolean} on
 */
export function setLadderFlowShown(on) {
  if (flow.on === on) return;
  flow.on = on;
  document.body.classList.toggle('ladder-flow', on);
  setColumns(on);
  if (on) {
    fillRows();
    return;
  }
  for (const tr of augmented) {
    tr.firstElementChild?.remove();
    tr.firstElementChild?.remove();
    tr.lastElementChild?.remove();
    tr.lastElementChild?.remove();
  }
  augmented.clear();
}

/**
 * @param {Map<number, number | null>} nets
 * @param {unknown} side a flow-update's bid_pull_stack or ask_pull_stack
 */
function takeNets(nets, side) {
  if (!side || typeof side !== 'object') return;
  const s = /** @type {{ prices?: unknown, net?: unknown }} */ (side);
  if (!Array.isArray(s.prices) || !Array.isArray(s.net)) return;
  nets.clear();
  for (let i = 0; i < s.prices.length; i++) {
    const p = s.prices[i];
    const v = s.net[i];
    if (typeof p === 'number' && Number.isFinite(p)) nets.set(key(p), typeof v === 'number' && Number.isFinite(v) ? v : null);
  }
}

/** @param {unknown} payload a flow-update payload */
export function handleLadderFlow(payload) {
  if (!payload || typeof payload !== 'object') return;
  const u = /** @type {any} */ (payload);
  if (u.reset === true) flow.traded.clear();
  const p = u.profile;
  if (p && typeof p === 'object' && Array.isArray(p.prices) && Array.isArray(p.buy) && Array.isArray(p.sell)) {
    for (let i = 0; i < p.prices.length; i++) {
      const price = p.prices[i];
      if (typeof price !== 'number' || !Number.isFinite(price)) continue;
      flow.traded.set(key(price), [Number(p.buy[i]) || 0, Number(p.sell[i]) || 0]);
    }
  }
  takeNets(flow.bidNet, u.bid_pull_stack);
  takeNets(flow.askNet, u.ask_pull_stack);
  fillRows();
}

/** A new session or another time: no figures. */
export function resetLadderFlow() {
  flow.traded.clear();
  flow.bidNet.clear();
  flow.askNet.clear();
  fillRows();
}

export function wireLadderFlow() {
  onLadderRendered(fillRows);
}
