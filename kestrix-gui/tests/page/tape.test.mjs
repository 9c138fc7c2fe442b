// Time and sales: tick colours, newest on top, the 200-row cap, relay text
// shown as text, and clearing on connect.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

function trade(price, size = 100, exchange = 'NSDQ', time = '15:30:00') {
  return { time, price, size, exchange };
}

test('tick direction colours and cell contents, newest on top', async () => {
  const p = await env.open();
  const prints = [
    [trade(10, 100, 'NSDQ', '09:30:00.001'), 'tas-flat'],
    [trade(10.01, 200, 'ARCA', '09:30:00.002'), 'tas-up'],
    [trade(10.01, 5, '', '09:30:00.003'), 'tas-flat'],
    [trade(9.5, 1, 'IEX', '09:30:00.004'), 'tas-down'],
    [trade(0.5, 300000, 'BATS', '09:30:01'), 'tas-down'],
  ];
  for (const [t] of prints) await p.fire('trade-update', t);
  const rows = await p.rows('#tas-body');
  const want = prints.slice().reverse().map(([t, cls]) => ({
    cls,
    cells: [
      { text: t.time, cls: '' },
      { text: t.price >= 1 ? t.price.toFixed(2) : t.price.toFixed(4), cls },
      { text: String(t.size), cls },
      { text: t.exchange, cls: '' },
    ],
  }));
  assert.deepEqual(rows, want);
});

test('tape colours: backgrounds on rows, text colour on price and size', async () => {
  const p = await env.open();
  for (const price of [10, 11, 10, 10]) await p.fire('trade-update', trade(price));
  const got = await p.page.evaluate(() => Array.from(document.querySelectorAll('#tas-body tr'), (r) => ({
    bg: getComputedStyle(r.cells[0]).backgroundColor,
    price: getComputedStyle(r.cells[1]).color,
    time: [getComputedStyle(r.cells[0]).color, getComputedStyle(r.cells[0]).fontSize],
    size: getComputedStyle(r.cells[2]).fontSize,
    align: [getComputedStyle(r.cells[0]).textAlign, getComputedStyle(r.cells[3]).textAlign],
  })));
  // newest first: flat, down, up, flat
  assert.deepEqual(got.map((g) => g.bg), ['rgba(0, 0, 0, 0)', 'rgba(220, 50, 50, 0.4)', 'rgba(0, 200, 80, 0.4)', 'rgba(0, 0, 0, 0)']);
  assert.deepEqual(got.map((g) => g.price), ['rgb(236, 236, 236)', 'rgb(220, 50, 50)', 'rgb(0, 200, 80)', 'rgb(236, 236, 236)']);
  for (const g of got) {
    assert.deepEqual(g.time, ['rgb(136, 136, 136)', '11px']);
    assert.equal(g.size, '12px');
    assert.deepEqual(g.align, ['right', 'left']);
  }
});

test('the 201st print drops the oldest row', async () => {
  const p = await env.open();
  await p.page.evaluate(() => {
    for (let i = 1; i <= 201; i++) window.__fire('trade-update', JSON.stringify({ time: 't' + i, price: i, size: i, exchange: 'X' }));
  });
  const times = await p.page.evaluate(() => Array.from(document.querySelectorAll('#tas-body tr'), (r) => r.cells[0].textContent));
  assert.equal(times.length, 200);
  assert.equal(times[0], 't201');
  assert.equal(times[199], 't2');
  await p.fire('trade-update', trade(5));
  assert.equal(await p.page.locator('#tas-body tr').count(), 200);
});

test('relay texts holding markup are shown as text', async () => {
  const p = await env.open();
  await p.fire('trade-update', { time: '<i>12:00</i>', price: 1, size: 2, exchange: '<img src=x id=pwn>' });
  const rows = await p.rows('#tas-body');
  assert.equal(rows[0].cells[0].text, '<i>12:00</i>');
  assert.equal(rows[0].cells[3].text, '<img src=x id=pwn>');
  assert.equal(await p.page.locator('#tas-body i, #tas-body img').count(), 0);
});

test('connecting clears the tape and the last price', async () => {
  const p = await env.open();
  await p.fire('trade-update', trade(10));
  await p.fire('trade-update', trade(11));
  await p.page.fill('#symbol-input', 'msft');
  await p.page.press('#symbol-input', 'Enter');
  assert.equal(await p.page.locator('#tas-body tr').count(), 0);
  // The first print after a connect is flat, whatever came before.
  await p.fire('trade-update', trade(12));
  assert.equal((await p.rows('#tas-body'))[0].cls, 'tas-flat');
});

// feed-health payloads of one connection around a reconnect.
function health(fields) {
  return {
    state: 'live', symbol: 'ABAT', epoch: 0, reconnects: 0, connected_since: null, last_frame_at: null,
    frame_age_ms: 3, silent_ms: 3, fps: 0, gaps: 0, last_gap: null, missed: 0, dropped_at: null,
    next_attempt_ms: null, carried: 0, carried_entries: [], ...fields,
  };
}

test('after a reconnect the tape has a marker row where the prints stopped; frozen, it is dimmed', async () => {
  const p = await env.open();
  const drop = Date.UTC(2025, 0, 2, 13, 32, 16);
  await p.fire('feed-health', health({ epoch: 0, connected_since: drop - 60000 }));
  await p.fire('trade-update', trade(10, 100, 'NSDQ', '13:32:16'));
  await p.fire('feed-health', health({ state: 'reconnecting', dropped_at: drop, connected_since: null }));
  assert.equal(await p.style('#tas-panel', 'opacity'), '0.45');
  await p.fire('feed-health', health({ state: 'reconnecting', dropped_at: drop, next_attempt_ms: 100 }));
  await p.fire('feed-health', health({ epoch: 1, reconnects: 1, dropped_at: drop, connected_since: drop + 10240 }));
  assert.equal(await p.style('#tas-panel', 'opacity'), '1');
  await p.fire('trade-update', trade(10.01, 200, 'ARCA', '13:32:26'));
  await p.fire('feed-health', health({ epoch: 1, reconnects: 1, dropped_at: drop, connected_since: drop + 10240 }));
  const rows = await p.rows('#tas-body');
  assert.deepEqual(rows.map((r) => [r.cls, r.cells.map((c) => c.text).join(' ')]), [
    ['tas-up', '13:32:26 10.01 200 ARCA'],
    ['tas-marker', 'feed down 10.2 s'],
    ['tas-flat', '13:32:16 10.00 100 NSDQ'],
  ]);
  // The marker stays where it was when the filter rebuilds the tape, and is no print.
  await p.page.evaluate(() => setTapePrefs(0, 150));
  assert.deepEqual((await p.rows('#tas-body')).map((r) => r.cls), ['tas-up', 'tas-marker']);
  assert.deepEqual(p.pageErrors, []);
});

// "Tape by aggressor" (off by default): rows wait plain for their side from
// flow-update's `sides`, one letter a print in order, then take bought green
// / sold red whatever the tick; off again, the tick colours come back; the
// option comes from get_prefs and is saved by the settings dialog.
test('tape by aggressor side: sides in order, colours, toggling and the dialog', async () => {
  const p = await env.open({ replies: { get_prefs: { resolve: { heatmap: false, big_print_size: 0, tape_min_size: 0, tape_by_side: true } } } });
  const classes = () => p.page.evaluate(() => Array.from(document.querySelectorAll('#tas-body tr'),
    (r) => [r.classList.contains('tas-buy') ? 'buy' : r.classList.contains('tas-sell') ? 'sell'
      : r.classList.contains('tas-up') ? 'up' : r.classList.contains('tas-down') ? 'down' : 'flat',
    r.cells[1].className, getComputedStyle(r.cells[0]).backgroundColor]));
  // Ticks: flat, up, down, up, flat; sides: sell, sell, buy, unknown, buy (the
  // last one comes with the second update).
  for (const price of [10, 10.02, 10.01, 10.03, 10.03]) await p.fire('trade-update', trade(price));
  assert.deepEqual((await classes()).map((c) => c[0]), ['flat', 'flat', 'flat', 'flat', 'flat'], 'plain until the side comes');
  await p.fire('flow-update', { sides: 'ssbu', reset: false, cvd: 0, cvd_big: 0 });
  const GREEN = 'rgba(0, 200, 80, 0.4)';
  const RED = 'rgba(220, 50, 50, 0.4)';
  const NONE = 'rgba(0, 0, 0, 0)';
  assert.deepEqual(await classes(), [
    ['flat', 'tas-flat', NONE], ['flat', 'tas-flat', NONE], ['buy', 'tas-buy', GREEN], ['sell', 'tas-sell', RED], ['sell', 'tas-sell', RED],
  ]);
  await p.fire('flow-update', { sides: 'b', reset: false });
  await p.fire('trade-update', trade(10));
  assert.deepEqual((await classes()).map((c) => c[0]), ['flat', 'buy', 'flat', 'buy', 'sell', 'sell']);
  // Off: every shown row by tick again (newest first: down, flat, up, down, up, flat).
  await p.page.click('#settings-btn');
  await p.flush();
  assert.equal(await p.page.locator('#settings-tape-side').isChecked(), true);
  assert.equal(await p.page.locator('#settings-ladder-flow').isChecked(), false);
  await p.page.uncheck('#settings-tape-side');
  await p.page.click('#settings-save');
  await p.flush();
  assert.deepEqual((await classes()).map((c) => c[0]), ['down', 'flat', 'up', 'down', 'up', 'flat']);
  assert.deepEqual((await p.calls('set_flow_prefs')).map((c) => c.args), [{ tapeBySide: false, ladderFlow: false, cvdMinSize: 0 }]);
  assert.deepEqual(await p.calls('save_prefs'), [], 'the view keys did not change');
  // A reset update drops the waiting prints: the next letters go to later prints.
  await p.page.click('#settings-btn');
  await p.flush();
  await p.page.check('#settings-tape-side');
  await p.page.click('#settings-save');
  await p.flush();
  await p.fire('trade-update', trade(11));
  await p.fire('flow-update', { sides: '', reset: true });
  await p.fire('trade-update', trade(12));
  await p.fire('flow-update', { sides: 's', reset: false });
  // Newest first: 12 (sold), 11 and 10 (waiting at the reset: plain), 10.03 (bought before).
  assert.deepEqual((await classes()).slice(0, 4).map((c) => c[0]), ['sell', 'flat', 'flat', 'buy']);
  assert.deepEqual(p.pageErrors, []);
});

test('tape by aggressor is off by default: a side changes nothing', async () => {
  const p = await env.open();
  for (const price of [10, 11, 10]) await p.fire('trade-update', trade(price));
  await p.fire('flow-update', { sides: 'bbb', reset: false });
  const cls = await p.page.evaluate(() => Array.from(document.querySelectorAll('#tas-body tr'), (r) => r.className));
  assert.deepEqual(cls, ['tas-down', 'tas-up', 'tas-flat']);
});
