// Number formatting of the page script: prices, volumes, and the spread in the
// top of book and the footer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

// [input, expected]. Ties are decided on the number's shortest decimal form
// and go to the larger value; toFixed would get 1.005, 1.255, 2.675 and 1.15
// wrong because their binary values lie just below the tie.
const PRICES = [
  [1, '1.00'],
  [0.5, '0.5000'],
  [0.99999, '1.0000'],
  [0.99995, '1.0000'],
  [0.99994, '0.9999'],
  [1.005, '1.01'],
  [1.255, '1.26'],
  [2.675, '2.68'],
  [9.995, '10.00'],
  [0.125, '0.1250'],
  [0.00005, '0.0001'],
  [0.00004999, '0.0000'],
  [1e-7, '0.0000'],
  [0, '0.0000'],
  [123.456, '123.46'],
  [43210.5, '43210.50'],
  [1e21, '1000000000000000000000.00'],
  [-0.01, '-0.0100'],
  [-1.5, '-1.5000'],
  [-0.00015, '-0.0001'],
  [-0.00016, '-0.0002'],
];

const VOLUMES = [
  [0, '0'],
  [999, '999'],
  [999.4, '999'],
  [999.5, '1000'],
  [1000, '1K'],
  [1499, '1K'],
  [1500, '2K'],
  [2500, '3K'],
  [999999, '1000K'],
  [1000000, '1.0M'],
  [1150000, '1.2M'],
  [1250000, '1.3M'],
  [12345678, '12.3M'],
  [987654321, '987.7M'],
];

test('fmtPrice: two decimals from 1 up, else four; ties to the larger', async () => {
  const p = await env.open();
  const got = await p.page.evaluate((xs) => xs.map((x) => fmtPrice(x)), PRICES.map((c) => c[0]));
  assert.deepEqual(PRICES.map((c, i) => [c[0], got[i]]), PRICES);
});

test('fmtVolume: M from a million, K from a thousand, else whole', async () => {
  const p = await env.open();
  const got = await p.page.evaluate((xs) => xs.map((x) => fmtVolume(x)), VOLUMES.map((c) => c[0]));
  assert.deepEqual(VOLUMES.map((c, i) => [c[0], got[i]]), VOLUMES);
});

test('non-numbers never reach the screen as NaN', async () => {
  const p = await env.open();
  const got = await p.page.evaluate(() => [fmtPrice(NaN), fmtPrice(Infinity), fmtVolume(NaN), fmtPrice('1')]);
  assert.deepEqual(got, ['--', '--', '--', '--']);
});

// [spread, top of book, footer]
const SPREADS = [
  [0.01, '0.0100', 'Spread: $0.0100'],
  [1.5, '1.5000', 'Spread: $1.50'],
  [0.00005, '0.0001', 'Spread: $0.0001'],
  [0, '0.0000', 'Spread: $0.0000'],
  [-0.02, '-0.0200', 'Spread: $-0.0200'],
  [-1.25, '-1.2500', 'Spread: $-1.2500'],
  [null, '--', 'Spread: --'],
];

test('spread: four decimals in the top of book, fmtPrice in the footer', async () => {
  const p = await env.open();
  for (const [spread, tob, footer] of SPREADS) {
    await p.fire('depth-update', depthPayload({ spread, best_bid: 10, best_ask: 10.01, update_count: 7 }));
    assert.equal(await p.text('#tob-spread'), tob, `spread ${spread}`);
    assert.equal(await p.text('#spread-display'), footer, `spread ${spread}`);
  }
});

test('top of book and update count', async () => {
  const p = await env.open();
  await p.fire('depth-update', depthPayload({ best_bid: 0.9999, best_ask: 1, spread: 0.0001, update_count: 123456 }));
  assert.equal(await p.text('#tob-bid'), '0.9999');
  assert.equal(await p.text('#tob-ask'), '1.00');
  assert.equal(await p.text('#update-count'), 'Updates: 123456');
  await p.fire('depth-update', depthPayload({ best_bid: 25.1, best_ask: null, spread: null, update_count: 0 }));
  assert.equal(await p.text('#tob-bid'), '25.10');
  assert.equal(await p.text('#tob-ask'), '--');
  assert.equal(await p.text('#tob-spread'), '--');
  assert.equal(await p.text('#update-count'), 'Updates: 0');
});
