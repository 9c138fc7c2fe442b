// Alerts: the bell's count, the toast, the panel's rules and history, the
// history's seek in a replay, and "Alert at this price" from the ladder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload, level } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

function firing(fields = {}) {
  return { id: 1, rule_id: 3, kind: 'big_print', symbol: 'ABAT', time_ms: Date.UTC(2026, 0, 2, 14, 30, 5),
    message: 'ABAT printed 6,000 at 20.85 on EDGX', value: 6000, count: 1, over_bound: false, ...fields };
}
const RULES = { muted: false, rules: [
  { id: 3, kind: 'big_print', size: 5000, symbol: 'ABAT', repeat: false, rearm_s: 5, sound: true, notify: true,
    enabled: true, fired: 1, over_bound: 0, armed: false },
  { id: 4, kind: 'price_above', price: 20.9, source: 'last', symbol: 'ABAT', repeat: false, rearm_s: 5, sound: true,
    notify: true, enabled: false, fired: 0, over_bound: 0, armed: true },
] };

test('an alert counts on the bell and shows a toast; opening the panel clears the count', async () => {
  const p = await env.open();
  assert.equal(await p.isVisible('#alerts-btn'), true);
  assert.equal(await p.isVisible('#alerts-count'), false);
  assert.equal((await p.calls('list_alerts')).length, 1);
  await p.fire('alert', firing());
  await p.fire('alert', firing({ id: 2, message: 'ABAT traded 100 at 20.90, at or above 20.90' }));
  await p.fire('alert', 'bogus');
  assert.equal(await p.text('#alerts-count'), '2');
  assert.equal(await p.page.getAttribute('#alerts-btn', 'aria-label'), 'Alerts, 2 new');
  assert.equal(await p.text('#alert-toast'), 'ABAT traded 100 at 20.90, at or above 20.90');
  await p.reply('get_alert_history', { resolve: [{ ...firing(), more: 2 }] });
  await p.page.click('#alerts-btn');
  await p.flush();
  assert.equal(await p.isVisible('#alerts-panel'), true);
  assert.equal(await p.isVisible('#alerts-count'), false);
  const history = await p.page.locator('#alerts-history li').allTextContents();
  assert.equal(history.length, 1);
  assert.match(history[0], /ABAT printed 6,000 at 20\.85 on EDGX \(\+2\)$/);
  assert.deepEqual(p.pageErrors, []);
});

test('the rules: listed, enabled and removed through the commands; the add form names the bad field', async () => {
  const p = await env.open();
  await p.fire('alerts-state', RULES);
  await p.page.click('#alerts-btn');
  let rules = await p.page.locator('#alerts-rules li').allTextContents();
  assert.deepEqual(rules.map((t) => t.replace('\u2715', '').trim()), ['ABAT print \u2265 5000 (1)', 'ABAT last \u2265 20.9']);
  // A firing updates its rule's count.
  await p.fire('alert', firing({ count: 2 }));
  rules = await p.page.locator('#alerts-rules li').allTextContents();
  assert.equal(rules[0].replace('\u2715', '').trim(), 'ABAT print \u2265 5000 (2)');
  await p.page.locator('#alerts-rules li').nth(1).locator('input').check();
  const update = (await p.calls('update_alert'))[0].args;
  assert.deepEqual(update, { id: 4, kind: 'price_above', price: 20.9, source: 'last', symbol: 'ABAT', repeat: false,
    rearm_s: 5, sound: true, notify: true, enabled: true });
  await p.page.locator('#alerts-rules li').nth(0).locator('button').click();
  assert.deepEqual((await p.calls('remove_alert'))[0].args, { id: 3 });
  await p.reply('add_alert', { reject: 'invalid rule: `price` must be a positive number' });
  await p.page.selectOption('#alert-kind', 'price_below');
  await p.page.fill('#alert-value', '-1');
  await p.page.click('#alert-add');
  await p.flush();
  assert.deepEqual((await p.calls('add_alert'))[0].args, { kind: 'price_below', price: -1 });
  assert.equal(await p.text('#alerts-error'), 'invalid rule: `price` must be a positive number');
  assert.deepEqual(p.pageErrors, []);
});

test('"Alert at this price" from a right-click or the A key on a ladder price', async () => {
  const p = await env.open();
  await p.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
  await p.fire('depth-update', depthPayload({ bids: [level(20.8, [['NSDQ', 500]])], asks: [level(20.85, [['ARCA', 300]])],
    best_bid: 20.8, best_ask: 20.85, spread: 0.05 }));
  await p.page.waitForSelector('#book-table td.ask-price:text("20.85")');
  await p.reply('add_alert', { resolve: { id: 9 } });
  await p.page.click('#book-table td.ask-price:text("20.85")', { button: 'right' });
  assert.equal(await p.isVisible('#price-menu'), true);
  await p.page.click('#price-menu-alert');
  await p.flush();
  assert.deepEqual((await p.calls('add_alert'))[0].args, { kind: 'price_above', price: 20.85 });
  assert.equal(await p.isVisible('#price-menu'), false);
  await p.page.hover('#book-table td.bid-price:text("20.80")');
  await p.page.keyboard.press('a');
  await p.flush();
  assert.deepEqual((await p.calls('add_alert'))[1].args, { kind: 'price_below', price: 20.8 });
  assert.deepEqual(p.pageErrors, []);
});

test('in a replay a history line seeks to the alert', async () => {
  const p = await env.open();
  await p.fire('replay-state', { active: true, file: '/tmp/a.kxrec', symbol: 'ABAT', start_ms: 1767364200000,
    end_ms: 1767367800000, position_ms: 1767364200000, playing: false, speed: 1, finished: false, link: true, error: null });
  await p.fire('alert', firing({ time_ms: 1767364205000 }));
  await p.page.click('#alerts-btn');
  await p.flush();
  await p.page.locator('#alerts-history li').first().click();
  await p.flush();
  assert.deepEqual((await p.calls('replay_seek')).map((c) => c.args), [{ time_ms: 1767364205000 }]);
  assert.deepEqual(p.pageErrors, []);
});
