// The ladder's flow columns (an option, off by default): off, the ladder's
// DOM is the ladder as designed, also after turning the option on and off;
// on, traded bought/sold and pulling/stacking by the row's price, coloured.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload, level } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const PREFS = { heatmap: false, big_print_size: 0, tape_min_size: 0 };
const BOOK = depthPayload({
  bids: [level(10, [['NSDQ', 100], ['ARCA', 50]]), level(9.99, [['IEX', 300]])],
  asks: [level(10.01, [['ARCA', 200]]), level(10.02, [['BATS', 400]])],
  best_bid: 10, best_ask: 10.01, spread: 0.01,
});
const FLOW = {
  reset: false, sides: '',
  profile: { prices: [9.99, 10, 10.01], buy: [0, 1200, 500], sell: [300, 800, 500], total: [300, 2000, 1000] },
  bid_pull_stack: { prices: [10, 9.99], net: [-250, null] },
  ask_pull_stack: { prices: [10.01, 10.02], net: [0, 1500] },
};

const ladderDom = (p) => p.page.evaluate(() => document.querySelector('#book-fixed-table').outerHTML +
  document.querySelector('#book-table').outerHTML);

test('off by default and after on-then-off: the ladder as designed, byte for byte', async () => {
  const p = await env.open({ replies: { get_prefs: { resolve: PREFS } } });
  await p.fire('depth-update', BOOK);
  await p.fire('flow-update', FLOW);
  const designed = await ladderDom(p);
  assert.doesNotMatch(designed, /flow/);
  await p.page.evaluate(() => setLadderFlowShown(true));
  assert.notEqual(await ladderDom(p), designed);
  await p.page.evaluate(() => setLadderFlowShown(false));
  assert.equal(await ladderDom(p), designed);
  // Rows made while on and kept as spares come back without the cells.
  await p.page.evaluate(() => setLadderFlowShown(true));
  await p.fire('depth-update', depthPayload({ bids: [level(10, [['NSDQ', 100]])], asks: [] }));
  await p.page.evaluate(() => setLadderFlowShown(false));
  await p.fire('depth-update', BOOK);
  assert.equal(await ladderDom(p), designed);
});

test('on: bought/sold and pulling/stacking at each price, coloured; a reset clears', async () => {
  const p = await env.open({ replies: { get_prefs: { resolve: { ...PREFS, ladder_flow: true } } } });
  await p.fire('depth-update', BOOK);
  await p.fire('flow-update', FLOW);
  const rows = () => p.page.evaluate(() => Array.from(document.querySelectorAll('#book-body tr'), (r) => {
    const c = r.cells;
    const look = (td) => [td.textContent, getComputedStyle(td).color];
    return { n: c.length, bidPs: look(c[0]), bidVol: look(c[1]), price: c[4].textContent + '|' + c[6].textContent,
      venue: getComputedStyle(c[3]).fontSize, askVol: look(c[9]), askPs: look(c[10]) };
  }));
  const GREEN = 'rgb(0, 200, 80)';
  const RED = 'rgb(220, 50, 50)';
  const got = await rows();
  assert.equal(got.length, 3);
  for (const r of got) assert.equal(r.n, 11);
  // Level 10 / 10.01: bought 1.2K > sold 800 (green), pulled 250 (red); 10.01 even (muted), 0 net.
  assert.equal(got[0].price, '10.00|10.01');
  assert.deepEqual(got[0].bidVol, ['1K/800', GREEN]);
  assert.deepEqual(got[0].bidPs, ['-250', RED]);
  assert.equal(got[0].askVol[0], '500/500');
  assert.equal(got[0].askPs[0], '0');
  assert.equal(got[0].venue, '11px', 'the venue cell keeps its look');
  // The level's second venue row: empty flow cells.
  assert.deepEqual([got[1].bidVol[0], got[1].bidPs[0], got[1].askVol[0], got[1].askPs[0]], ['', '', '', '']);
  // 9.99: sold only (red), off the ladder 10 s ago (empty); 10.02 stacked 1.5K (green).
  assert.deepEqual(got[2].bidVol, ['0/300', RED]);
  assert.equal(got[2].bidPs[0], '');
  assert.deepEqual(got[2].askPs, ['+2K', GREEN]);
  const head = await p.page.evaluate(() => Array.from(document.querySelectorAll('#book-fixed-table th'), (h) => h.textContent));
  assert.deepEqual(head, ['P/S', 'B/S', 'Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', 'B/S', 'P/S']);
  // The header's columns and the rows' columns line up.
  const lefts = await p.page.evaluate(() => [document.querySelector('#book-fixed-table th:nth-child(5)').getBoundingClientRect().left,
    document.querySelector('#book-body tr td:nth-child(5)').getBoundingClientRect().left]);
  assert.ok(Math.abs(lefts[0] - lefts[1]) < 1, String(lefts));
  await p.fire('flow-update', { reset: true, sides: '', profile: { prices: [], buy: [], sell: [], total: [] } });
  assert.equal((await rows())[0].bidVol[0], '');
  assert.deepEqual(p.pageErrors, []);
});
