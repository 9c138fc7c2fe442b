// Liquidity heatmap, big prints and the tape filter: the colour scale, the
// trade-side rule, the big-print threshold (automatic and fixed), the tape
// filter and its row cap, the view's toggle and preferences, and what the
// canvases show for a few columns and a print.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const PREFS = { heatmap: false, big_print_size: 0, tape_min_size: 0 };

function openWith(prefs = {}) {
  return env.open({ replies: { get_prefs: { resolve: { ...PREFS, ...prefs } } } });
}

async function firePrints(p, sizes, price = 10) {
  await p.page.evaluate(([list, px]) => {
    list.forEach((size, i) => window.__fire('trade-update', JSON.stringify({ time: 't' + i, price: px, size, exchange: 'X' })));
  }, [sizes, price]);
}

// The tape's rows newest first: [size text, big?].
function tape(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll('#tas-body tr'),
    (r) => [r.cells[2].textContent, r.classList.contains('tas-big')]));
}

test('colour scale: logarithmic from the first share to the scale top, dark to bright', async () => {
  const p = await openWith();
  const got = await p.page.evaluate(() => {
    const cases = [[0, 1000], [-5, 1000], [NaN, 1000], [1, 1000], [31, 1000], [1000, 1000], [5000, 1000], [1, 0]];
    const lum = Array.from(HEAT_LUT, (w) => 0.2126 * (w & 255) + 0.7152 * ((w >> 8) & 255) + 0.0722 * ((w >> 16) & 255));
    const ramp = [];
    for (let s = 1; s <= 1000; s++) ramp.push(heatColorIndex(s, 1000));
    // A higher top: a thousandth of it is the bottom, a tenth of it 2/3 up.
    const high = [heatColorIndex(20, 100000), heatColorIndex(100, 100000), heatColorIndex(10000, 100000)];
    return { idx: cases.map(([s, m]) => heatColorIndex(s, m)), lum, ramp, high };
  });
  // Nothing resting has no colour; one share is the bottom of a scale topped
  // at 1000 (three decades); the top and beyond are 255; 31 sits half-way
  // (log 31 / log 1000); a scale with no room is all top.
  assert.deepEqual(got.idx, [-1, -1, -1, 0, 127, 255, 255, 255]);
  for (let i = 1; i < got.ramp.length; i++) assert.ok(got.ramp[i] >= got.ramp[i - 1], 'monotonic at ' + i);
  for (let i = 1; i < 256; i++) assert.ok(got.lum[i] >= got.lum[i - 1], 'luminance rises at ' + i);
  assert.ok(got.lum[0] < 5 && got.lum[255] > 200, `from ${got.lum[0]} to ${got.lum[255]}`);
  assert.deepEqual(got.high, [0, 0, 170]);
});

test('trade side: at or above the ask buys, at or below the bid sells, between is neutral', async () => {
  const p = await openWith();
  const CASES = [
    [10.02, 10.0, 10.02, 'buy'], [10.05, 10.0, 10.02, 'buy'],
    [10.0, 10.0, 10.02, 'sell'], [9.9, 10.0, 10.02, 'sell'],
    [10.01, 10.0, 10.02, 'neutral'],
    [10.0, 10.0, 10.0, 'buy'], // locked: the ask is checked first
    [10.5, null, 10.02, 'buy'], [9.0, 10.0, null, 'sell'], [10.5, 10.0, null, 'neutral'],
    [10.0, null, null, 'neutral'], [null, 10.0, 10.02, 'neutral'],
  ];
  const got = await p.page.evaluate((cases) => cases.map(([price, bid, ask]) => tradeSide(price, bid, ask)), CASES);
  assert.deepEqual(got, CASES.map((c) => c[3]));
});

test('automatic big-print threshold: the 95th percentile of the last 500 prints', async () => {
  const p = await openWith();
  // Fewer than 20 prints: nothing is big yet.
  await firePrints(p, [5, 1, 1000]);
  assert.deepEqual((await tape(p)).map((r) => r[1]), [false, false, false]);

  // Sizes 1..500: the 475th smallest is the threshold.
  await firePrints(p, Array.from({ length: 500 }, (_, i) => i + 1));
  assert.equal(await p.page.evaluate(() => bigPrintThreshold()), 475);
  await firePrints(p, [474, 476]);
  assert.deepEqual((await tape(p)).slice(0, 2), [['\u25C6 476', true], ['474', false]]);

  // The window moves: after 500 prints of 10 only those count; a tape of
  // equal sizes has no big print, a larger one is.
  await firePrints(p, Array.from({ length: 500 }, () => 10));
  assert.equal(await p.page.evaluate(() => bigPrintThreshold()), 10);
  await firePrints(p, [10, 11]);
  assert.deepEqual((await tape(p)).slice(0, 2), [['\u25C6 11', true], ['10', false]]);
  assert.equal(await p.style('#tas-body tr.tas-big td:nth-child(3)', 'fontWeight'), '700');
});

test('fixed big-print size from the preferences and from the settings dialog', async () => {
  const p = await openWith({ big_print_size: 300 });
  await firePrints(p, Array.from({ length: 100 }, () => 1000)); // automatic would say 1000 is not big
  await firePrints(p, [299, 300]);
  assert.deepEqual((await tape(p)).slice(0, 3), [['\u25C6 300', true], ['299', false], ['\u25C6 1000', true]]);

  await p.page.click('#settings-btn');
  assert.equal(await p.page.locator('#settings-big-print').inputValue(), '300');
  await p.page.fill('#settings-big-print', '250');
  await p.clearCalls();
  await p.page.click('#settings-save');
  await p.flush();
  assert.deepEqual((await p.calls()).map((c) => c.cmd), ['save_settings', 'save_prefs']);
  assert.deepEqual((await p.calls('save_prefs'))[0].args, { heatmap: false, bigPrintSize: 250, tapeMinSize: 0 });
  assert.equal(await p.isVisible('#settings-overlay'), false);
  await firePrints(p, [250]);
  assert.deepEqual((await tape(p))[0], ['\u25C6 250', true]);

  // Emptied: automatic again. Nothing but digits is refused and the dialog stays.
  await p.page.click('#settings-btn');
  await p.page.fill('#settings-big-print', '12x');
  await p.clearCalls();
  await p.page.click('#settings-save');
  await p.flush();
  assert.equal(p.alerts.length, 1);
  assert.match(p.alerts[0], /^Failed to save settings: Big print size/);
  assert.equal(await p.isVisible('#settings-overlay'), true);
  assert.deepEqual(await p.calls('save_prefs'), []);
  await p.page.fill('#settings-big-print', '');
  await p.page.click('#settings-save');
  await p.flush();
  assert.deepEqual((await p.calls('save_prefs')).map((c) => c.args.bigPrintSize), [0]);
  assert.equal(await p.page.evaluate(() => bigPrintThreshold()), 1000);
});

test('tape filter: small prints hidden, the 200-row cap counts shown rows, a change re-filters', async () => {
  const p = await openWith({ tape_min_size: 100 });
  assert.equal(await p.text('#tas-header'), 'Time & Sales\u2265 100');
  // 500 prints alternating 50 and 150: 250 pass, the newest 200 are shown.
  await firePrints(p, Array.from({ length: 500 }, (_, i) => (i % 2 ? 150 : 50)));
  const rows = await p.page.evaluate(() => Array.from(document.querySelectorAll('#tas-body tr'), (r) => [r.cells[0].textContent, r.cells[2].textContent]));
  assert.equal(rows.length, 200);
  assert.ok(rows.every(([, size]) => size.endsWith('150')));
  assert.equal(rows[0][0], 't499');
  assert.equal(rows[199][0], 't101');

  // The filter removed in the dialog: the tape is rebuilt from the remembered prints.
  await p.page.click('#settings-btn');
  assert.equal(await p.page.locator('#settings-tape-min').inputValue(), '100');
  await p.page.fill('#settings-tape-min', '');
  await p.page.click('#settings-save');
  await p.flush();
  const all = await p.page.evaluate(() => Array.from(document.querySelectorAll('#tas-body tr'), (r) => r.cells[0].textContent));
  assert.equal(all.length, 200);
  assert.deepEqual(all.slice(0, 3), ['t499', 't498', 't497']);
  assert.equal(await p.text('#tas-header'), 'Time & Sales');
  assert.deepEqual((await p.calls('save_prefs')).map((c) => c.args), [{ heatmap: false, bigPrintSize: 0, tapeMinSize: 0 }]);

  // A connect clears the remembered prints with the tape.
  await p.page.fill('#symbol-input', 'abat');
  await p.page.press('#symbol-input', 'Enter');
  assert.equal(await p.page.evaluate(() => tapeMemory.length), 0);
});

async function frames(p) {
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

test('H and the toolbar toggle the view, remembered in the preferences; the columns are asked for once, at start', async () => {
  const p = await openWith();
  assert.equal(await p.isVisible('#heatmap-panel'), false);
  await p.clearCalls();
  await p.page.click('#footer');
  await p.page.keyboard.press('h');
  await p.flush();
  assert.equal(await p.isVisible('#heatmap-panel'), true);
  assert.equal(await p.isVisible('#book-side'), false); // 760 px: the heatmap takes the ladder's place
  assert.equal(await p.page.locator('#heatmap-checkbox').isChecked(), true);
  assert.deepEqual(await p.calls(), [
    { cmd: 'save_prefs', args: { heatmap: true, bigPrintSize: 0, tapeMinSize: 0 } },
  ]);
  // H typed into the symbol is a letter, not the toggle.
  await p.page.click('#symbol-input');
  await p.page.keyboard.press('h');
  assert.equal(await p.isVisible('#heatmap-panel'), true);
  assert.equal(await p.page.locator('#symbol-input').inputValue(), 'h');

  await p.clearCalls();
  await p.page.click('#heatmap-checkbox');
  await p.flush();
  assert.equal(await p.isVisible('#heatmap-panel'), false);
  assert.equal(await p.isVisible('#book-side'), true);
  // Hidden, the columns keep coming (the history is kept for the next show).
  assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
    ['save_prefs', { heatmap: false, bigPrintSize: 0, tapeMinSize: 0 }],
  ]);

  // Every start asks for the columns, on or off; saved on, the view opens without saving again.
  const q = await openWith({ heatmap: true });
  assert.equal(await q.isVisible('#heatmap-panel'), true);
  const startCalls = ['get_state', 'get_recording_state', 'list_alerts', 'get_version', 'set_heatmap_enabled', 'get_prefs',
    'get_replay_state'];
  assert.deepEqual((await q.calls()).map((c) => c.cmd), startCalls);
  // Wide windows keep the ladder beside the heatmap.
  await q.page.setViewportSize({ width: 1600, height: 800 });
  assert.equal(await q.isVisible('#book-side'), true);
  assert.equal(await q.isVisible('#heatmap-panel'), true);
  await q.page.setViewportSize({ width: 760, height: 450 });
  const off = await openWith({ heatmap: false });
  assert.equal(await off.isVisible('#heatmap-panel'), false);
  assert.deepEqual((await off.calls()).map((c) => c.cmd), startCalls);
  assert.deepEqual((await off.calls()).find((c) => c.cmd === 'set_heatmap_enabled').args, { enabled: true });
});

test('columns and prints on the canvases: cell colours, bid and ask lines, circles by side, depth profile', async () => {
  const p = await openWith({ heatmap: true });
  await frames(p);
  const got = await p.page.evaluate(async () => {
    const now = Date.now();
    const column = (t) => ({
      time: t, best_bid: 10.0, best_ask: 10.02,
      bid_prices: Array.from({ length: 30 }, (_, i) => +(10.0 - i * 0.01).toFixed(2)),
      bid_sizes: Array.from({ length: 30 }, (_, i) => (i === 5 ? 20000 : 100 + i)),
      ask_prices: Array.from({ length: 30 }, (_, i) => +(10.02 + i * 0.01).toFixed(2)),
      ask_sizes: Array.from({ length: 30 }, () => 300),
    });
    for (let i = 0; i < 50; i++) window.__fire('heatmap-column', JSON.stringify(column(now - 50000 + i * 1000)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    window.__fire('trade-update', JSON.stringify({ time: '15:30:00.000', price: 10.02, size: 400, exchange: 'ARCA' }));
    window.__fire('trade-update', JSON.stringify({ time: '15:30:00.001', price: 10.0, size: 400, exchange: 'NSDQ' }));
    window.__fire('heatmap-column', JSON.stringify(column(now + 1000)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const heatPx = (x, y) => {
      const d = tilePixel('heat', x, Math.round(y));
      return ((255 << 24) | (d[2] << 16) | (d[1] << 8) | d[0]) >>> 0;
    };
    // What shows over the heat: the lines over the live layer (newest
    // prints) over the overlay.
    const overlayPx = (x, y) => {
      const px = Math.min(view.w - 1, Math.floor(x));
      const line = tilePixel('lines', px, Math.round(y));
      if (line[3] > 0) return line;
      const live = Array.from(view.liveCtx.getImageData(px, Math.round(y), 1, 1).data);
      return live[3] > 0 ? live : tilePixel('overlay', px, Math.round(y));
    };
    const x = view.w - 1;
    const wall = keyToY(priceKey(9.95));
    const ask = keyToY(priceKey(10.05));
    const tr = heat.tr;
    const last = (k) => (tr.start + tr.count - k) % tr.t.length;
    return {
      w: view.w, h: view.h,
      scaleMax: view.scaleMax,
      wall: heatPx(x, wall) === HEAT_LUT[heatColorIndex(20000, view.scaleMax)],
      ask: heatPx(x, ask) === HEAT_LUT[heatColorIndex(300, view.scaleMax)],
      empty: heatPx(5, wall) === HEAT_BG_WORD, // before the first column: nothing drawn
      inside: heatPx(x, keyToY(priceKey(10.01))) === HEAT_BG_WORD, // inside the spread: no level
      brighter: heatColorIndex(20000, view.scaleMax) > heatColorIndex(300, view.scaleMax),
      sides: [tr.side[last(2)], tr.side[last(1)]],
      buyCircle: overlayPx(timeToX(tr.t[last(2)]), keyToY(priceKey(10.02)) + 3),
      sellCircle: overlayPx(timeToX(tr.t[last(1)]), keyToY(priceKey(10.0)) + 3),
      // At the sell's centre, on the bid line: the line, not the circle.
      lineOverSell: overlayPx(timeToX(tr.t[last(1)]), keyToY(priceKey(10.0))),
      lineOverBuy: overlayPx(timeToX(tr.t[last(2)]), keyToY(priceKey(10.02))),
      bidLine: overlayPx(view.w - 40, keyToY(priceKey(10.0))),
      askLine: overlayPx(view.w - 40, keyToY(priceKey(10.02))),
      legend: [document.getElementById('heatmap-legend-min').textContent, document.getElementById('heatmap-legend-max').textContent],
      profile: Array.from(view.profileCtx.getImageData(3, Math.round(keyToY(priceKey(9.95))), 1, 1).data),
      hover: hoverText(view.w - 1, keyToY(priceKey(9.95))),
      columns: heatColumns(),
    };
  });
  assert.ok(got.w > 300 && got.h > 200, `canvas ${got.w}x${got.h}`);
  assert.equal(got.columns, 51);
  assert.equal(got.scaleMax, 20000);
  assert.ok(got.wall && got.ask && got.empty && got.inside && got.brighter, JSON.stringify(got));
  assert.deepEqual(got.sides, [1, 2]); // buy at the ask, sell at the bid
  // Circles: green for the buy, red for the sell (over the bid line).
  assert.ok(got.buyCircle[1] > 150 && got.buyCircle[0] < 100, 'buy ' + got.buyCircle);
  assert.ok(got.sellCircle[0] > 150 && got.sellCircle[1] < 120, 'sell ' + got.sellCircle);
  assert.deepEqual(got.legend, ['20', '20K']);
  assert.deepEqual(got.bidLine, [0, 240, 120, 255]);
  assert.deepEqual(got.askLine, [255, 90, 90, 255]);
  assert.deepEqual(got.lineOverSell, [0, 240, 120, 255]);
  assert.deepEqual(got.lineOverBuy, [255, 90, 90, 255]);
  // The profile's bid area reaches the wall's price (green-tinted).
  assert.ok(got.profile[1] > got.profile[0], 'profile ' + got.profile);
  assert.match(got.hover, /^9\.95 {2}\d\d:\d\d:\d\d {2}size 20000$/);

  // Time moves on by 30 pixels: the buy circle, first drawn at the right edge,
  // is whole (its right half too) where the shifted picture has taken it.
  const later = await p.page.evaluate(async () => {
    const last = Date.now();
    const col = (t) => ({ time: t, best_bid: 10.0, best_ask: 10.02, bid_prices: [10.0], bid_sizes: [100], ask_prices: [10.02], ask_sizes: [300] });
    const tr = heat.tr;
    const j = (tr.start + tr.count - 2) % tr.t.length;
    for (let i = 1; i <= 30; i++) {
      window.__fire('heatmap-column', JSON.stringify(col(colTime(heat.next - 1) + 733.5)));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
    const x = Math.round(timeToX(tr.t[j]));
    const y = Math.round(keyToY(priceKey(10.02))) + 3;
    return {
      x, w: view.w, last,
      right: tilePixel('overlay', x + 4, y), left: tilePixel('overlay', x - 4, y),
      live: Array.from(view.liveCtx.getImageData(x + 4, y, 1, 1).data),
      // The time axis moved by whole tiles' positions, not by copying pixels.
      origin: view.origin,
    };
  });
  assert.ok(later.x < later.w - 28 && later.origin > 0, JSON.stringify(later));
  for (const px of [later.left, later.right]) assert.ok(px[1] > 150 && px[0] < 100, JSON.stringify(later));
  assert.deepEqual(p.pageErrors, []);
});

test('history: a bad payload is ignored, and 30 minutes at 10 columns a second is the limit', async () => {
  const p = await openWith({ heatmap: true });
  const got = await p.page.evaluate(() => {
    const before = heatColumns();
    for (const bad of ['null', '"x"', '{"bid_prices":[1,"a",null],"bid_sizes":[5]}']) window.__fire('heatmap-column', bad);
    const afterBad = heatColumns();
    const t0 = Date.now();
    const col = { time: 0, best_bid: 10, best_ask: 10.01, bid_prices: [10, 9.99], bid_sizes: [100, 200], ask_prices: [10.01], ask_sizes: [50] };
    for (let i = 0; i < 18000 + 1300; i++) { col.time = t0 + i * 100; pushColumn(col, t0); }
    return { before, afterBad, kept: heatColumns(), oldest: colTime(heat.first) - t0, newest: colTime(heat.next - 1) - t0 };
  });
  assert.equal(got.before, 0);
  assert.equal(got.afterBad, 1); // an object is a column (its unusable levels left out); the rest is not
  // Whole minutes are dropped: between 30 and 31 minutes are kept.
  assert.ok(got.kept >= 18000 && got.kept <= 18600, String(got.kept));
  assert.equal(got.newest - got.oldest, (got.kept - 1) * 100);
  assert.deepEqual(p.pageErrors, []);
});

test('at 760 x 450 the heatmap in the ladder\'s place keeps the top of book in view; wide, the ladder has it', async () => {
  const p = await openWith({ heatmap: true });
  await p.flush();
  const col = { time: Date.now(), best_bid: 20.75, best_ask: 20.78, bid_prices: [20.75], bid_sizes: [100],
    ask_prices: [20.78], ask_sizes: [200] };
  await p.fire('heatmap-column', col);
  assert.equal(await p.isVisible('#book-side'), false, 'the ladder is hidden');
  assert.equal(await p.isVisible('#heatmap-tob'), true);
  assert.equal(await p.text('#heatmap-tob-bid'), '20.75');
  assert.equal(await p.text('#heatmap-tob-ask'), '20.78');
  assert.equal(await p.text('#heatmap-tob-spread'), '0.03');
  const box = await p.page.locator('#heatmap-tob').boundingBox();
  assert.ok(box && box.x + box.width <= 760 && box.y + box.height <= 450, JSON.stringify(box));
  await p.fire('heatmap-column', { ...col, best_ask: null });
  assert.equal(await p.text('#heatmap-tob-spread'), '--');
  await p.page.setViewportSize({ width: 1400, height: 800 });
  assert.equal(await p.isVisible('#heatmap-tob'), false);
  assert.equal(await p.isVisible('#tob-area'), true);
  await p.page.setViewportSize({ width: 760, height: 450 });
});

// A book of `levels` a side around 10.00 / 10.01 at time t.
const bookColumn = (t, levels = 30) => ({
  time: t, best_bid: 10.0, best_ask: 10.01,
  bid_prices: Array.from({ length: levels }, (_, i) => +(10.0 - i * 0.01).toFixed(2)),
  bid_sizes: Array.from({ length: levels }, () => 500),
  ask_prices: Array.from({ length: levels }, (_, i) => +(10.01 + i * 0.01).toFixed(2)),
  ask_sizes: Array.from({ length: levels }, () => 500),
});

test('the history is kept while the view is off: showing it shows the session so far', async () => {
  const p = await openWith({ heatmap: false });
  const got = await p.page.evaluate(async (colSrc) => {
    const column = new Function('return ' + colSrc)();
    const now = Date.now();
    for (let i = 0; i < 120; i++) window.__fire('heatmap-column', JSON.stringify(column(now - 120000 + i * 1000, 30)));
    window.__fire('trade-update', JSON.stringify({ time: '15:30:00.000', price: 10.01, size: 900, exchange: 'ARCA' }));
    const hidden = { columns: heatColumns(), prints: heat.tr.count };
    document.getElementById('heatmap-checkbox').click();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const d = tilePixel('heat', Math.round(timeToX(now - 100000)), Math.round(keyToY(priceKey(9.9))));
    return { hidden, shown: view.shown, cell: ((255 << 24) | (d[2] << 16) | (d[1] << 8) | d[0]) >>> 0, bg: HEAT_BG_WORD };
  }, bookColumn.toString());
  assert.deepEqual(got.hidden, { columns: 120, prints: 1 });
  assert.equal(got.shown, true);
  assert.notEqual(got.cell, got.bg, 'two minutes ago is painted');
  assert.deepEqual(p.pageErrors, []);
});

test('time axis: ticks on round New York times, spaced for their labels, and the exported mapping', async () => {
  const p = await openWith({ heatmap: true });
  const got = await p.page.evaluate(() => {
    const right = Date.UTC(2027, 0, 4, 14, 35, 7); // 09:35:07 in New York (EST)
    const summer = Date.UTC(2026, 6, 1, 13, 30, 0); // 09:30:00 (EDT)
    return {
      fiveMin: timeAxisTicks(right, 5 * 60000, 600),
      oneMin: timeAxisTicks(right, 60000, 1800),
      summer: timeAxisTicks(summer, 30 * 60000, 1800).ticks.at(-1).label,
    };
  });
  // 5 minutes on 600 px: a tick a minute (120 px; 30 s would be 60), on the minute, labelled HH:MM.
  assert.equal(got.fiveMin.step, 60000);
  assert.deepEqual(got.fiveMin.ticks.map((t) => t.label), ['09:31', '09:32', '09:33', '09:34', '09:35']);
  const last = got.fiveMin.ticks.at(-1);
  assert.ok(Math.abs(last.x - (600 - 7000 / (300000 / 600))) < 1e-6, JSON.stringify(last));
  // A minute on 1800 px: every 5 s, with seconds.
  assert.equal(got.oneMin.step, 5000);
  assert.equal(got.oneMin.ticks.at(-1).label, '09:35:05');
  assert.equal(got.summer, '09:30');

  // In the window: the axis is drawn along the bottom, and timeToX / xToTime invert each other.
  const drawn = await p.page.evaluate(async (colSrc) => {
    const column = new Function('return ' + colSrc)();
    const now = Date.now();
    for (let i = 0; i < 300; i++) window.__fire('heatmap-column', JSON.stringify(column(now - 300000 + i * 1000, 30)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const c = document.getElementById('heatmap-time');
    const stack = document.getElementById('heatmap-stack').getBoundingClientRect();
    const box = c.getBoundingClientRect();
    const ticks = timeAxisTicks(view.right, view.spanMs, view.w).ticks;
    const g = c.getContext('2d');
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
    return {
      bottom: Math.round(box.bottom - stack.bottom), width: c.width, w: view.w,
      tick: at(Math.round(ticks[1].x), 1), between: at(Math.round((ticks[1].x + ticks[2].x) / 2), 1),
      roundTrip: timeToX(xToTime(123.5)),
    };
  }, bookColumn.toString());
  assert.equal(drawn.bottom, 0);
  assert.equal(drawn.width, drawn.w);
  assert.ok(drawn.tick[0] > 80 && drawn.tick[3] === 255, 'tick ' + drawn.tick);
  assert.ok(drawn.between[0] < 40, 'between ticks ' + drawn.between);
  assert.ok(Math.abs(drawn.roundTrip - 123.5) < 1e-3, String(drawn.roundTrip));
  assert.deepEqual(p.pageErrors, []);
});

test('vertical range fits the book; Shift+wheel zooms the prices, a drag scrolls back in time, End returns', async () => {
  const p = await openWith({ heatmap: true });
  const fit = await p.page.evaluate(async (colSrc) => {
    const column = new Function('return ' + colSrc)();
    const now = Date.now();
    for (let i = 0; i < 200; i++) window.__fire('heatmap-column', JSON.stringify(column(now - 200000 + i * 1000, 30)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const top = keyToY(priceKey(10.30)); // the farthest ask
    const bottom = keyToY(priceKey(9.71)); // the farthest bid
    // A book three times as deep is fitted again.
    for (let i = 0; i < 3; i++) window.__fire('heatmap-column', JSON.stringify(column(now + i * 1000, 90)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { h: view.h, top, bottom, deepTop: keyToY(priceKey(10.90)), radius: tradeRadius(1e6) };
  }, bookColumn.toString());
  for (const [y, edge] of [[fit.top, 0], [fit.bottom, fit.h], [fit.deepTop, 0]]) {
    assert.ok(y >= 0 && y <= fit.h && Math.abs(y - edge) < fit.h * 0.08, JSON.stringify(fit));
  }
  assert.equal(fit.radius, 10);

  const box = await p.page.locator('#heatmap-live').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const state = () => p.page.evaluate(() => ({ rowPx: view.rowPx, right: view.right, follow: view.follow, newest: colTime(heat.next - 1) }));
  const s0 = await state();
  await p.page.mouse.move(cx, cy);
  await p.page.keyboard.down('Shift');
  await p.page.mouse.wheel(0, -100);
  await p.page.keyboard.up('Shift');
  const s1 = await state();
  assert.ok(Math.abs(s1.rowPx / s0.rowPx - 1.25) < 1e-6, JSON.stringify([s0, s1]));
  assert.equal(s1.right, s0.right); // the time axis stays

  // Dragged 40 px right: 40 pixels' time back.
  const mpp = await p.page.evaluate(() => msPerPx());
  await p.page.mouse.down();
  await p.page.mouse.move(cx + 20, cy, { steps: 4 });
  await p.page.mouse.move(cx + 40, cy, { steps: 4 });
  await p.page.mouse.up();
  const s2 = await state();
  assert.equal(s2.follow, false);
  assert.ok(Math.abs(s0.newest - s2.right - 40 * mpp) < 2 * mpp, JSON.stringify([s2, mpp]));
  assert.equal(await p.isVisible('#heatmap-follow'), true);
  // A new column leaves the scrolled-back picture where it is.
  await p.page.evaluate((colSrc) => {
    const column = new Function('return ' + colSrc)();
    window.__fire('heatmap-column', JSON.stringify(column(colTime(heat.next - 1) + 1000, 90)));
  }, bookColumn.toString());
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal((await state()).right, s2.right);

  await p.page.click('#footer');
  await p.page.keyboard.press('End');
  const s3 = await state();
  assert.equal(s3.follow, true);
  assert.equal(s3.right, s3.newest);
  assert.ok(Math.abs(s3.rowPx - s0.rowPx) < 1e-6, 'the zoom is back to the fit'); // same 90-level book
  assert.equal(await p.isVisible('#heatmap-follow'), false);
  assert.deepEqual(p.pageErrors, []);
});
