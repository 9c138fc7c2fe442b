// Readability: the text size (preferences file; Ctrl+wheel, Ctrl+0 and the
// settings dialog) and the readable ladder; the defaults keep the page's look.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload, level } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const PREFS = { heatmap: false, big_print_size: 0, tape_min_size: 0 };
const zoom = (p) => p.page.evaluate(() => document.body.style.zoom);
const readable = (p) => p.page.evaluate(() => document.body.classList.contains('readable-ladder'));

test('the saved text size and readable ladder apply at start; bad values are the defaults', async () => {
  for (const [text_size, readable_ladder, wantZoom, wantReadable] of [
    [undefined, undefined, '', false], [100, false, '', false], [150, true, '1.5', true],
    [80, false, '0.8', false], [200, false, '2', false], [79, 1, '', false], [500, 'yes', '', false],
  ]) {
    const p = await env.open({ replies: { get_prefs: { resolve: { ...PREFS, text_size, readable_ladder } } } });
    await p.flush();
    const label = JSON.stringify([text_size, readable_ladder]);
    assert.equal(await zoom(p), wantZoom, label);
    assert.equal(await readable(p), wantReadable, label);
  }
});

test('Ctrl+wheel steps the size by 10 % within 80-200 %, Ctrl+0 goes back; each step is saved', async () => {
  const p = await env.open({ replies: { get_prefs: { resolve: { ...PREFS, text_size: 190 } } } });
  await p.flush();
  await p.page.mouse.move(300, 200);
  await p.page.keyboard.down('Control');
  for (let i = 0; i < 3; i++) await p.page.mouse.wheel(0, -100);
  await p.page.keyboard.up('Control');
  assert.equal(await zoom(p), '2');
  await p.page.keyboard.down('Control');
  await p.page.mouse.wheel(0, 100);
  await p.page.keyboard.up('Control');
  assert.equal(await zoom(p), '1.9');
  await p.page.keyboard.press('Control+0');
  assert.equal(await zoom(p), '');
  assert.deepEqual((await p.calls('set_text_size')).map((c) => c.args.percent), [200, 190, 100]);
  // A plain wheel is not ours; the depth keys stay the depth keys.
  await p.page.mouse.wheel(0, -100);
  assert.equal((await p.calls('set_text_size')).length, 3);
});

test('the settings dialog sets both; a size out of range is refused with a message', async () => {
  const p = await env.open({ replies: { get_settings: { resolve: { remote: 'ws://x', api_key: '', protocol: 'ws', quic_url: '' } } } });
  await p.flush();
  await p.page.click('#settings-btn');
  assert.equal(await p.page.inputValue('#settings-text-size'), '100');
  assert.equal(await p.page.isChecked('#settings-readable'), false);
  await p.page.fill('#settings-text-size', '130');
  await p.page.check('#settings-readable');
  await p.page.click('#settings-save');
  await p.flush();
  assert.deepEqual((await p.calls('set_text_size')).map((c) => c.args), [{ percent: 130 }]);
  assert.deepEqual((await p.calls('set_readable_ladder')).map((c) => c.args), [{ enabled: true }]);
  assert.equal(await zoom(p), '1.3');
  assert.equal(await readable(p), true);
  await p.page.click('#settings-btn');
  await p.page.fill('#settings-text-size', '250');
  await p.page.click('#settings-save');
  await p.flush();
  assert.match(String(p.alerts.at(-1)), /Text size must be a whole number from 80 to 200/);
  assert.equal((await p.calls('set_text_size')).length, 1);
});

test('the readable ladder: dark bold venue text, tape text in the primary colour; off, the look as designed', async () => {
  const p = await env.open({ replies: { get_prefs: { resolve: { ...PREFS, readable_ladder: false } } } });
  await p.fire('depth-update', depthPayload({ bids: [level(10, [['NSDQ', 100]])], asks: [level(10.01, [['ARCA', 200]])] }));
  await p.fire('trade-update', { time: '09:30:00', price: 10, size: 100, exchange: 'NSDQ' });
  await p.fire('trade-update', { time: '09:30:01', price: 10.01, size: 100, exchange: 'NSDQ' });
  const venue = () => p.page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('#book-body tr td:nth-child(2)'));
    return [s.color, s.fontWeight];
  });
  const tapePrice = () => p.page.evaluate(() => getComputedStyle(document.querySelector('#tas-body tr.tas-up td:nth-child(2)')).color);
  assert.deepEqual(await venue(), ['rgb(85, 85, 85)', '400']);
  assert.equal(await tapePrice(), 'rgb(0, 200, 80)');
  await p.page.evaluate(() => applyReadability(100, true));
  assert.deepEqual(await venue(), ['rgb(10, 10, 10)', '700']);
  const primary = await p.page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--text-primary').trim());
  assert.notEqual(await tapePrice(), 'rgb(0, 200, 80)');
  assert.ok(primary.length > 0);
});
