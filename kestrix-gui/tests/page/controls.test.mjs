// Toolbar controls: connect and disconnect with the button states, the depth
// slider and keys with their single 300 ms timer, the AOT checkbox.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload, level } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const LIVE = { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' };

test('connect: symbol trimmed and upper-cased, button held until the status event', async () => {
  const p = await env.open({ replies: { connect: { hold: true } }, state: { depth: 37 } });
  await p.page.fill('#symbol-input', '  abat ');
  await p.page.press('#symbol-input', 'Enter');
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'ABAT', depth: 37 }]);
  assert.equal(await p.page.locator('#symbol-input').inputValue(), 'ABAT');
  assert.equal(await p.text('#status-text'), 'Connecting\u2026');
  assert.equal(await p.page.locator('#connect-btn').isDisabled(), true);

  // Success leaves the button disabled; the connection-status event frees it.
  await p.settle('connect', { resolve: null });
  assert.equal(await p.page.locator('#connect-btn').isDisabled(), true);
  await p.fire('connection-status', LIVE);
  assert.equal(await p.page.locator('#connect-btn').isEnabled(), true);
  assert.equal(await p.text('#connect-btn'), 'Disconnect');
  assert.equal(await p.text('#status-text'), 'WebSocket');
});

test('connect: the button connects too, and only spaces do nothing', async () => {
  const p = await env.open();
  await p.page.fill('#symbol-input', '   ');
  await p.page.press('#symbol-input', 'Enter');
  await p.page.click('#connect-btn');
  assert.deepEqual(await p.calls('connect'), []);
  assert.equal(await p.text('#status-text'), 'Disconnected');
  assert.equal(await p.page.locator('#connect-btn').isEnabled(), true);

  await p.page.fill('#symbol-input', 'msft');
  await p.page.click('#connect-btn');
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'MSFT', depth: 10 }]);
});

test('connect failure shows the error and frees the button', async () => {
  const p = await env.open({ replies: { connect: { reject: 'Symbol cannot be empty' } } });
  await p.page.fill('#symbol-input', 'x');
  await p.page.press('#symbol-input', 'Enter');
  await p.flush();
  assert.equal(await p.text('#status-text'), 'Error: Symbol cannot be empty');
  assert.equal(await p.page.locator('#connect-btn').isEnabled(), true);
  assert.equal(await p.text('#connect-btn'), 'Connect');
});

test('disconnect: disabled while pending, enabled after the reply', async () => {
  const p = await env.open({ state: { symbol: 'ABAT', connected: true }, replies: { disconnect: { hold: true } } });
  assert.equal(await p.text('#connect-btn'), 'Disconnect');
  await p.page.click('#connect-btn');
  assert.equal((await p.calls('disconnect')).length, 1);
  assert.deepEqual(await p.calls('connect'), []);
  assert.equal(await p.page.locator('#connect-btn').isDisabled(), true);
  assert.equal(await p.text('#connect-btn'), 'Disconnect');
  await p.settle('disconnect', { resolve: null });
  assert.equal(await p.page.locator('#connect-btn').isEnabled(), true);
  await p.fire('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null });
  assert.equal(await p.text('#connect-btn'), 'Connect');
  assert.equal(await p.text('#status-text'), 'Disconnected');

  // A failing disconnect shows its error and frees the button as well.
  await p.fire('connection-status', LIVE);
  await p.reply('disconnect', { reject: 'window gone' });
  await p.page.click('#connect-btn');
  await p.flush();
  assert.equal(await p.text('#status-text'), 'Error: window gone');
  assert.equal(await p.page.locator('#connect-btn').isEnabled(), true);
});

test('Enter while live switches symbols; the old ladder stays until new data', async () => {
  const p = await env.open({ state: { symbol: 'ABAT', connected: true } });
  await p.fire('depth-update', depthPayload({
    bids: [level(1, [['A', 1]])], asks: [level(1.01, [['B', 2]])], best_bid: 1, best_ask: 1.01, spread: 0.01, update_count: 9,
  }));
  await p.page.fill('#symbol-input', 'tsla');
  await p.page.press('#symbol-input', 'Enter');
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'TSLA', depth: 10 }]);
  assert.deepEqual(await p.calls('disconnect'), []);
  assert.equal((await p.rows('#book-body')).length, 1);
  assert.equal(await p.text('#tob-bid'), '1.00');
  assert.equal(await p.text('#spread-display'), 'Spread: $0.0100');
  assert.equal(await p.text('#update-count'), 'Updates: 9');
});

test('five slider movements send one set_depth with the last value after 300 ms', async () => {
  const p = await env.open({ clock: true });
  const bids = Array.from({ length: 13 }, (_, i) => level(50 - i, [['A', 1]]));
  await p.fire('depth-update', depthPayload({ bids, asks: bids }));
  await p.page.focus('#depth-slider');
  for (let i = 0; i < 5; i++) {
    await p.page.keyboard.press('ArrowRight');
    await p.page.clock.runFor(100);
  }
  // Every movement shows at once; raising the depth shows no extra levels yet.
  assert.equal(await p.text('#depth-value'), '15');
  assert.equal((await p.rows('#book-body')).length, 13);
  await p.page.clock.runFor(199);
  assert.deepEqual(await p.calls('set_depth'), []);
  await p.page.clock.runFor(1);
  assert.deepEqual((await p.calls('set_depth')).map((c) => c.args), [{ depth: 15 }]);
  await p.page.clock.runFor(2000);
  assert.equal((await p.calls('set_depth')).length, 1);

  // Lowering cuts the ladder at once.
  for (let i = 0; i < 3; i++) await p.page.keyboard.press('ArrowLeft');
  assert.equal(await p.text('#depth-value'), '12');
  assert.equal((await p.rows('#book-body')).length, 12);
  await p.page.clock.runFor(300);
  assert.deepEqual((await p.calls('set_depth')).map((c) => c.args), [{ depth: 15 }, { depth: 12 }]);
});

test('the keys and the slider share one timer', async () => {
  const p = await env.open({ clock: true });
  await p.page.focus('#depth-slider');
  await p.page.keyboard.press('ArrowRight'); // 11
  await p.page.clock.runFor(250);
  await p.page.keyboard.press('+'); // 12, restarts the timer
  await p.page.clock.runFor(250);
  assert.deepEqual(await p.calls('set_depth'), []);
  await p.page.clock.runFor(50);
  assert.deepEqual((await p.calls('set_depth')).map((c) => c.args), [{ depth: 12 }]);
});

// [start depth, keys, slider after, value text after, set_depth sent]
const KEY_CASES = [
  [10, ['+'], '11', '11', [11]],
  [10, ['='], '11', '11', [11]],
  [10, ['-'], '10', '10', []],
  [50, ['+'], '50', '50', []],
  [50, ['-', '-'], '48', '48', [48]],
  [49, ['+', '+', '+'], '50', '50', [50]],
  [5, ['-'], '10', '5', []],
  [100, ['+'], '50', '100', []],
];

for (const [start, keys, slider, text, sent] of KEY_CASES) {
  test(`depth keys from ${start}: ${keys.join(' ')}`, async () => {
    const p = await env.open({ clock: true, state: { depth: start } });
    await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
    for (const k of keys) await p.page.keyboard.press(k);
    assert.equal(await p.page.locator('#depth-slider').inputValue(), slider);
    assert.equal(await p.text('#depth-value'), text);
    await p.page.clock.runFor(1000);
    assert.deepEqual((await p.calls('set_depth')).map((c) => c.args.depth), sent);
  });
}

test('"-" lowers the ladder at once to the new depth', async () => {
  const p = await env.open({ clock: true, state: { depth: 12 } });
  const bids = Array.from({ length: 12 }, (_, i) => level(50 - i, [['A', 1]]));
  await p.fire('depth-update', depthPayload({ bids, asks: bids.slice(0, 11) }));
  await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
  await p.page.keyboard.press('-');
  assert.equal((await p.rows('#book-body')).length, 11);
  await p.page.keyboard.press('-');
  assert.equal((await p.rows('#book-body')).length, 10);
  await p.page.keyboard.press('+');
  await p.page.keyboard.press('+');
  assert.equal((await p.rows('#book-body')).length, 12);
});

test('AOT checkbox tells the backend and ignores failures', async () => {
  const p = await env.open({ replies: { set_always_on_top: { reject: 'refused' } } });
  await p.page.check('#aot-checkbox');
  await p.page.uncheck('#aot-checkbox');
  await p.flush();
  assert.deepEqual((await p.calls('set_always_on_top')).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
  assert.deepEqual(p.pageErrors, []);
  assert.equal(await p.text('#status-text'), 'Disconnected');
});
