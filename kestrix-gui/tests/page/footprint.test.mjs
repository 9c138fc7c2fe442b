// The traded flow on the page: the delta in the volume bar, 15-second bars
// merged into 1- and 5-minute bars, the footprint view's toggle and what its
// canvas shows (cell colours by imbalance, the POC outline, delta and total
// under a bar) and a reset. The draw time is bench/page's (footprint_bench.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

// A flow-update with one 15-second bar's cells: [price, bid, ask].
function update(start, cells, extra = {}) {
  const bid = cells.map((c) => c[1]);
  const ask = cells.map((c) => c[2]);
  const total = cells.map((c) => c[1] + c[2]);
  const delta = ask.reduce((a, b) => a + b, 0) - bid.reduce((a, b) => a + b, 0);
  return {
    time: start + 100, reset: false, sides: '', cvd: 0, cvd_big: 0, big_size: null, buy_volume: 0, sell_volume: 0,
    volume: 0, poc: null, vah: null, val: null, profile: { prices: [], buy: [], sell: [], total: [] }, profile_more: false,
    bar: { start_ms: start, seconds: 15, delta, total: total.reduce((a, b) => a + b, 0), poc: null,
      prices: cells.map((c) => c[0]), bid, ask, total_at: total },
    bid_pull_stack: null, ask_pull_stack: null, ...extra,
  };
}

async function frames(p) {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

test('the delta in the volume bar: all prints / the size filter, coloured by sign; a new connection clears it', async () => {
  const p = await env.open();
  assert.equal(await p.text('#stat-cvd'), '--');
  await p.fire('flow-update', update(0, [], { cvd: 12500, cvd_big: -950, big_size: 200, bar: null }));
  assert.equal(await p.text('#stat-cvd'), '+13k / -950');
  assert.equal(await p.page.getAttribute('#stat-cvd', 'class'), 'stat-value stat-bull');
  assert.match(await p.page.getAttribute('#stat-cvd', 'title'), /at least 200/);
  await p.fire('flow-update', update(0, [], { cvd: -3, cvd_big: 0, bar: null }));
  assert.equal(await p.page.getAttribute('#stat-cvd', 'class'), 'stat-value stat-bear');
  await p.fire('connection-status', { connected: true, symbol: 'OTHER', ibkr_rows: 10, protocol: 'websocket' });
  assert.equal(await p.text('#stat-cvd'), '--');
});

test('bars: 15-second bars merge into minutes cell by cell; a later update of a cell replaces it; reset starts over', async () => {
  const p = await env.open();
  const t0 = 1797000000000; // on a 5-minute mark
  await p.fire('flow-update', update(t0, [[10.0, 100, 0], [10.01, 0, 200]]));
  await p.fire('flow-update', update(t0, [[10.01, 50, 300]])); // the same bar later: 10.01 now 50 x 300
  await p.fire('flow-update', update(t0 + 15000, [[10.01, 0, 100], [10.02, 400, 0]]));
  await p.fire('flow-update', update(t0 + 60000, [[10.03, 10, 20]]));
  const got = await p.page.evaluate(() => [15, 60, 300].map((s) => footprintBars(s).map((b) => ({
    start: b.start, cells: b.cells.map(([price, c]) => [price, c.bid, c.ask]), delta: b.delta, total: b.total, poc: b.poc,
  }))));
  const [b15, b60, b300] = got;
  assert.equal(b15.length, 3);
  assert.deepEqual(b15[0].cells, [[10.01, 50, 300], [10.0, 100, 0]]);
  assert.deepEqual(b60.map((b) => b.start), [t0, t0 + 60000]);
  assert.deepEqual(b60[0].cells, [[10.02, 400, 0], [10.01, 50, 400], [10.0, 100, 0]]);
  // Delta and total are the bars' own as their last updates sent them (the
  // second update of the first bar said 250 and 350).
  assert.equal(b60[0].delta, 250 + (100 - 400));
  assert.equal(b60[0].total, 350 + 500);
  assert.equal(b60[0].poc, 10.01); // 450 against 400 and 100
  assert.equal(b300.length, 1);
  assert.deepEqual(b300[0].cells.map((c) => c[0]), [10.03, 10.02, 10.01, 10.0]);
  // A tie goes to the lower price.
  await p.fire('flow-update', update(t0 + 120000, [[10.05, 100, 0], [10.04, 0, 100]]));
  assert.equal(await p.page.evaluate(() => footprintBars(60).at(-1).poc), 10.04);
  await p.fire('flow-update', update(t0 + 135000, [[9.0, 1, 1]], { reset: true }));
  assert.deepEqual(await p.page.evaluate(() => footprintBars(15).map((b) => b.start)), [t0 + 135000]);
  // A seek's snapshot brings the finished bars before the current one; they
  // merge into the minute as playing through them did.
  const finished = [update(t0, [[10.0, 100, 0]]).bar, update(t0 + 15000, [[10.0, 5, 7], [10.01, 0, 3]]).bar];
  await p.fire('flow-update', update(t0 + 30000, [[10.01, 1, 0]], { reset: true, bars: finished }));
  const after = await p.page.evaluate(() => [footprintBars(15).map((b) => b.start),
    footprintBars(60).map((b) => b.cells.map(([price, c]) => [price, c.bid, c.ask]))]);
  assert.deepEqual(after[0], [t0, t0 + 15000, t0 + 30000]);
  assert.deepEqual(after[1], [[[10.01, 1, 3], [10.0, 105, 7]]]);
});

test('F and the toolbar toggle the view; cells coloured by imbalance, the POC outlined, delta under the bar', async () => {
  const p = await env.open();
  assert.equal(await p.isVisible('#footprint-panel'), false);
  await p.page.click('#footer');
  await p.page.keyboard.press('f');
  assert.equal(await p.isVisible('#footprint-panel'), true);
  assert.equal(await p.isVisible('#book-side'), false); // 760 px: it takes the ladder's place
  // F typed into the symbol is a letter.
  await p.page.click('#symbol-input');
  await p.page.keyboard.press('f');
  assert.equal(await p.isVisible('#footprint-panel'), true);

  const t0 = 1797000000000;
  // One 1-minute bar: 10.02 bought (green), 10.01 the POC and even (grey),
  // 10.00 sold (red).
  await p.fire('flow-update', update(t0, [[10.02, 100, 900], [10.01, 600, 600], [10.0, 800, 100]]));
  await frames(p);
  const got = await p.page.evaluate(() => {
    const canvas = document.getElementById('footprint-canvas');
    const ctx = canvas.getContext('2d');
    const dpr = window.devicePixelRatio || 1;
    const w = canvas.width / dpr, h = canvas.height / dpr;
    const colW = Math.max(64, Math.min(120, Math.floor((w - 56) / 8)));
    const rows = Math.floor((h - 34) / 15);
    const top = Math.floor(rows / 2); // the newest bar's POC row is the middle
    const x = w - 56 - colW;
    const at = (px, py) => Array.from(ctx.getImageData(Math.round(px * dpr), Math.round(py * dpr), 1, 1).data);
    return {
      buy: at(x + 4, (top - 1) * 15 + 4), even: at(x + 4, top * 15 + 4), sell: at(x + 4, (top + 1) * 15 + 4),
      pocEdge: at(x + 1, top * 15 + 8), gapAbove: at(x + 4, (top - 3) * 15 + 7),
      delta: at(x + 2, h - 34 + 3),
    };
  });
  const green = (c) => c[1] > c[0] + 40 && c[1] > c[2] + 40;
  const red = (c) => c[0] > c[1] + 40 && c[0] > c[2] + 40;
  assert.ok(green(got.buy), `bought cell ${got.buy}`);
  assert.ok(red(got.sell), `sold cell ${got.sell}`);
  assert.ok(!green(got.even) && !red(got.even), `even cell ${got.even}`);
  assert.ok(got.pocEdge[0] > 180 && got.pocEdge[1] > 140 && got.pocEdge[2] < 120, `POC outline ${got.pocEdge}`);
  assert.deepEqual(got.gapAbove.slice(0, 3), [13, 17, 23], 'no cell where nothing traded');
  assert.deepEqual(got.delta.slice(0, 3), [22, 27, 34], 'the delta and total box');

  // The period buttons: 15 s shows the same bar alone.
  await p.page.click('#footprint-periods button[data-sec="15"]');
  assert.equal(await p.page.evaluate(() => footprint.periodSec), 15);
  await p.page.click('#footprint-checkbox');
  assert.equal(await p.isVisible('#footprint-panel'), false);
  assert.equal(await p.isVisible('#book-side'), true);
});
