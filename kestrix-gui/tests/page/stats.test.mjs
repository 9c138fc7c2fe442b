// Statistics and volume bars: formats, signs, colour thresholds, the Vol and
// VWAP rules, resetting on connect and the Stats checkbox.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const V = 'stat-value';
const BULL = 'stat-value stat-bull';
const BEAR = 'stat-value stat-bear';

// [payload fields, {id: [text, class]}]
const CASES = [
  [{ pressure: 1.0 }, { 'stat-pressure': ['1.00', V] }],
  [{ pressure: 1.06 }, { 'stat-pressure': ['1.06', BULL] }],
  [{ pressure: 1.05 }, { 'stat-pressure': ['1.05', V] }],
  [{ pressure: 0.95 }, { 'stat-pressure': ['0.95', V] }],
  [{ pressure: 0.949 }, { 'stat-pressure': ['0.95', BEAR] }],
  [{ pressure: 0 }, { 'stat-pressure': ['0.00', BEAR] }],
  [{ pressure_z: 0 }, { 'stat-zscore': ['+0.00', V] }],
  [{ pressure_z: 1 }, { 'stat-zscore': ['+1.00', V] }],
  [{ pressure_z: 1.234 }, { 'stat-zscore': ['+1.23', BULL] }],
  [{ pressure_z: -1 }, { 'stat-zscore': ['-1.00', V] }],
  [{ pressure_z: -2.5 }, { 'stat-zscore': ['-2.50', BEAR] }],
  [{ pressure_z: null }, { 'stat-zscore': ['--', V] }],
  [{ cum100: 0, cum20: 0, cum5: 0 }, { 'stat-cum100': ['+0.0', V], 'stat-cum20': ['+0.0', V], 'stat-cum5': ['+0.0', V] }],
  [{ cum100: 0.5, cum20: -0.5, cum5: 0.51 }, { 'stat-cum100': ['+0.5', V], 'stat-cum20': ['-0.5', V], 'stat-cum5': ['+0.5', BULL] }],
  [{ cum100: 12.34, cum20: -0.6, cum5: -3 }, { 'stat-cum100': ['+12.3', BULL], 'stat-cum20': ['-0.6', BEAR], 'stat-cum5': ['-3.0', BEAR] }],
  [{ upticks: 5, downticks: 3 }, { 'stat-ticks': ['\u21915 \u21933', V] }],
  [{ upticks: 6, downticks: 3 }, { 'stat-ticks': ['\u21916 \u21933', BULL] }],
  [{ upticks: 3, downticks: 5 }, { 'stat-ticks': ['\u21913 \u21935', V] }],
  [{ upticks: 3, downticks: 6 }, { 'stat-ticks': ['\u21913 \u21936', BEAR] }],
  [{ upticks: 0, downticks: 0 }, { 'stat-ticks': ['\u21910 \u21930', V] }],
];

async function statsOf(p, ids) {
  const out = {};
  for (const id of ids) out[id] = [await p.text('#' + id), await p.className('#' + id)];
  return out;
}

test('statistics values, signs and colour thresholds', async () => {
  const p = await env.open();
  for (const [fields, want] of CASES) {
    await p.fire('depth-update', depthPayload(fields));
    assert.deepEqual(await statsOf(p, Object.keys(want)), want, JSON.stringify(fields));
  }
});

test('bull and bear values show in the bid and ask colours', async () => {
  const p = await env.open();
  await p.fire('depth-update', depthPayload({ pressure: 2, pressure_z: -3 }));
  assert.equal(await p.style('#stat-pressure', 'color'), 'rgb(0, 200, 80)');
  assert.equal(await p.style('#stat-zscore', 'color'), 'rgb(220, 50, 50)');
  assert.equal(await p.style('#stat-pressure', 'fontWeight'), '700');
});

test('Vol and VWAP: shown only when positive, kept otherwise, never coloured', async () => {
  const p = await env.open();
  const steps = [
    [{ total_volume: 0, vwap: 0 }, ['--', '--']],
    [{ total_volume: 1500, vwap: 0 }, ['2K', '--']],
    [{ total_volume: 0, vwap: 10.5 }, ['2K', '10.50']],
    [{ total_volume: 12345678, vwap: 0.75 }, ['12.3M', '0.7500']],
    [{ total_volume: -5, vwap: -1 }, ['12.3M', '0.7500']],
    [{ total_volume: 999, vwap: 0 }, ['999', '0.7500']],
  ];
  for (const [fields, want] of steps) {
    await p.fire('depth-update', depthPayload(fields));
    assert.deepEqual([await p.text('#stat-vol'), await p.text('#stat-vwap')], want, JSON.stringify(fields));
    assert.equal(await p.className('#stat-vol'), V);
    assert.equal(await p.className('#stat-vwap'), V);
  }
});

test('connecting resets all eight values and their colours', async () => {
  const p = await env.open();
  await p.fire('depth-update', depthPayload({
    pressure: 2, pressure_z: 3, cum100: 1, cum20: 1, cum5: 1, upticks: 9, downticks: 0,
    total_volume: 5000, vwap: 12,
  }));
  await p.page.fill('#symbol-input', 'abat');
  await p.page.press('#symbol-input', 'Enter');
  const ids = ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks', 'stat-vol', 'stat-vwap'];
  const got = await statsOf(p, ids);
  for (const id of ids) assert.deepEqual(got[id], ['--', V], id);
  // A zero volume right after the connect leaves "--".
  await p.fire('depth-update', depthPayload({ total_volume: 0, vwap: 0 }));
  assert.equal(await p.text('#stat-vol'), '--');
  assert.equal(await p.text('#stat-vwap'), '--');
});

test('Stats checkbox hides and shows both bars and tells the backend', async () => {
  const p = await env.open();
  await p.page.uncheck('#stats-checkbox');
  assert.equal(await p.isVisible('#stats-bar'), false);
  assert.equal(await p.isVisible('#volume-bar'), false);
  await p.page.check('#stats-checkbox');
  assert.equal(await p.isVisible('#stats-bar'), true);
  assert.equal(await p.isVisible('#volume-bar'), true);
  assert.equal(await p.style('#stats-bar', 'display'), 'flex');
  assert.deepEqual((await p.calls('set_stats_visible')).map((c) => c.args), [{ visible: false }, { visible: true }]);
});

test('every statistic says what it means in its tooltip', async () => {
  const p = await env.open();
  const titles = await p.page.evaluate(() => [...document.querySelectorAll('#stats-bar .stat-group, #volume-bar .stat-group')].map((g) => [
    g.querySelector('.stat-label').textContent, g.getAttribute('title') || '']));
  const want = {
    Pressure: /bid size over the ask size/,
    Z: /standard deviations/,
    'Cum100/20/5': /\(bid - ask\) \/ \(bid \+ ask\).*last 100, 20 and 5 ladders/,
    Ticks: /last 20 moves/,
    Vol: /total traded volume/,
    VWAP: /volume-weighted average price/,
    CVD: /cumulative volume delta/,
  };
  assert.deepEqual(titles.map(([label]) => label), Object.keys(want));
  for (const [label, title] of titles) assert.match(title, want[label], label);
});
