// Replay: the window's mode from the replay state, the replay bar's commands,
// Space, the clock in New York time, the view cleared on a seek, prints on the
// replay's clock in the heatmap, and the bar at the window's size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload, level } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const START = Date.UTC(2026, 11, 16, 14, 30, 0); // 09:30:00 ET
const END = START + 45 * 60 * 1000 + 12345;
const FILE = '/home/u/.local/share/kestrix/recordings/ABAT-20261216T143000.000Z.kxrec';

function replayState(fields = {}) {
  return {
    active: true, file: FILE, symbol: 'ABAT', start_ms: START, end_ms: END,
    position_ms: START + 11 * 60 * 1000 + 7420, playing: false, speed: 1, finished: false, error: null,
    ...fields,
  };
}

function openReplay(fields = {}, options = {}) {
  return env.open({ ...options, replies: { get_replay_state: { resolve: replayState(fields) }, ...(options.replies || {}) } });
}

const LIVE_TOOLBAR = 'rgb(28, 28, 28)';

async function fillView(p) {
  await p.fire('depth-update', depthPayload({
    bids: [level(3.5, [['NSDQ', 100]])], asks: [level(3.51, [['ARCA', 200]])],
    best_bid: 3.5, best_ask: 3.51, spread: 0.01, update_count: 7,
  }));
  await p.fire('trade-update', { time: '09:41:07', price: 3.5, size: 100, exchange: 'NSDQ' });
}

test('the replay state turns the window into a replay and back into an idle viewer', async () => {
  const p = await env.open({ replies: { get_replay_state: { resolve: { active: false } } } });
  assert.equal(await p.isVisible('#replay-bar'), false);
  assert.equal(await p.isVisible('#replay-badge'), false);
  assert.equal(await p.style('#toolbar', 'backgroundColor'), LIVE_TOOLBAR);

  await p.fire('replay-state', replayState());
  await p.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'replay' });
  await fillView(p);
  assert.equal(await p.text('#replay-badge'), 'REPLAY');
  assert.equal(await p.text('#replay-symbol'), 'ABAT');
  assert.equal(await p.text('#status-text'), 'Replay');
  assert.notEqual(await p.style('#toolbar', 'backgroundColor'), LIVE_TOOLBAR);
  assert.equal(await p.isVisible('#replay-bar'), true);
  assert.equal(await p.text('#replay-clock'), '09:41:07.4 ET');
  assert.equal(await p.text('#replay-date'), 'Wed 2026-12-16');
  assert.equal(await p.isVisible('#replay-error'), false);
  // Nothing to connect, no symbol, no settings: not by button, not by key.
  for (const sel of ['#symbol-input', '#connect-btn', '#record-btn']) assert.equal(await p.isVisible(sel), false, sel);
  assert.equal(await p.page.locator('#connect-btn').isDisabled(), true);
  assert.equal(await p.page.locator('#settings-btn').isDisabled(), true);
  await p.page.keyboard.press('Escape');
  await p.page.keyboard.press('Control+Comma');
  await p.flush();
  assert.equal(await p.isVisible('#settings-overlay'), false);
  assert.deepEqual(await p.calls('get_settings'), []);

  // A damaged file: what came before plays, the error says where.
  const error = FILE + ': chunk checksum mismatch at byte 1048576';
  await p.fire('replay-state', replayState({ error }));
  assert.equal(await p.isVisible('#replay-error'), true);
  assert.equal(await p.text('#replay-error'), error);

  // A recorded disconnect, and the reconnect after it.
  await p.fire('replay-state', replayState({ link: false }));
  assert.equal(await p.text('#status-text'), 'Replay: feed down');
  assert.equal(await p.className('#status-dot'), 'disconnected');
  await p.fire('replay-state', replayState({ link: true }));
  assert.equal(await p.text('#status-text'), 'Replay');
  assert.equal(await p.className('#status-dot'), 'connected');

  await p.fire('replay-state', { active: false });
  assert.equal(await p.isVisible('#replay-bar'), false);
  assert.equal(await p.isVisible('#replay-badge'), false);
  assert.equal(await p.isVisible('#replay-error'), false);
  assert.equal(await p.style('#toolbar', 'backgroundColor'), LIVE_TOOLBAR);
  assert.equal(await p.isVisible('#connect-btn'), true);
  assert.equal(await p.page.locator('#connect-btn').isDisabled(), false);
  assert.equal(await p.page.locator('#settings-btn').isDisabled(), false);
  assert.equal(await p.text('#connect-btn'), 'Connect');
  assert.equal(await p.text('#status-text'), 'Disconnected');
  assert.equal(await p.page.locator('#book-body tr').count(), 0);
  assert.equal(await p.page.locator('#tas-body tr').count(), 0);
  assert.equal(await p.focusedId(), 'symbol-input');
  await p.page.keyboard.press('Control+Comma');
  await p.flush();
  assert.equal(await p.isVisible('#settings-overlay'), true);
  assert.deepEqual(p.pageErrors, []);
  assert.deepEqual(p.consoleErrors, []);
});

// [market time, clock, date]: New York time in winter and summer, and an
// evening that is already the next day in UTC.
const CLOCKS = [
  [Date.UTC(2026, 11, 16, 14, 41, 7, 420), '09:41:07.4 ET', 'Wed 2026-12-16'],
  [Date.UTC(2026, 6, 1, 13, 30, 0, 999), '09:30:00.9 ET', 'Wed 2026-07-01'],
  [Date.UTC(2026, 11, 17, 3, 0, 0, 0), '22:00:00.0 ET', 'Wed 2026-12-16'],
];

test('the replay clock is the exchange\'s, to the tenth of a second', async () => {
  const p = await openReplay();
  for (const [ms, clock, date] of CLOCKS) {
    await p.fire('replay-state', replayState({ start_ms: ms - 1000, end_ms: ms + 1000, position_ms: ms }));
    assert.equal(await p.text('#replay-clock'), clock, String(ms));
    assert.equal(await p.text('#replay-date'), date, String(ms));
  }
});

// [state before, action, command, arguments, control and text after the reply]
const ACTIONS = [
  [{}, ['click', '#replay-play'], 'replay_play', {}, { playing: true }, ['#replay-play', 'Pause']],
  [{ playing: true }, ['click', '#replay-play'], 'replay_pause', {}, { playing: false }, ['#replay-play', 'Play']],
  [{ finished: true, position_ms: END }, ['click', '#replay-play'], 'replay_play', {},
    { playing: true, position_ms: START }, ['#replay-clock', '09:30:00.0 ET']],
  [{}, ['click', '#replay-step'], 'replay_step', {}, { position_ms: START + 100 }, ['#replay-clock', '09:30:00.1 ET']],
  [{}, ['select', '0.25'], 'replay_set_speed', { speed: 0.25 }, { speed: 0.25 }, ['#replay-speed', '0.25']],
  [{}, ['select', '100'], 'replay_set_speed', { speed: 100 }, { speed: 100 }, ['#replay-speed', '100']],
  [{ speed: 2 }, ['select', 'max'], 'replay_set_speed', { speed: 'max' }, { speed: 'max' }, ['#replay-speed', 'max']],
  [{}, ['click', '#replay-close'], 'replay_close', {}, null, ['#replay-bar', null]],
];

test('the replay bar sends its commands and shows their replies', async () => {
  for (const [before, [kind, target], cmd, args, after, [sel, want]] of ACTIONS) {
    const label = cmd + ' ' + JSON.stringify(before);
    const p = await openReplay(before, {
      replies: { [cmd]: { resolve: after === null ? { active: false } : replayState({ ...before, ...after }) } },
    });
    await p.clearCalls();
    if (kind === 'click') await p.page.click(target);
    else await p.page.selectOption('#replay-speed', target);
    await p.flush();
    assert.deepEqual(await p.calls(), [{ cmd, args }], label);
    if (want === null) assert.equal(await p.isVisible(sel), false, label);
    else if (sel === '#replay-speed') assert.equal(await p.page.locator(sel).inputValue(), want, label);
    else assert.equal(await p.text(sel), want, label);
    assert.deepEqual(p.pageErrors, [], label);
  }
});

test('play, step and the finished state label the buttons', async () => {
  const p = await openReplay();
  // [state, play text, step enabled]
  for (const [fields, play, step] of [
    [{}, 'Play', true],
    [{ playing: true }, 'Pause', false],
    [{ finished: true, position_ms: END }, 'Restart', false],
  ]) {
    await p.fire('replay-state', replayState(fields));
    assert.equal(await p.text('#replay-play'), play, JSON.stringify(fields));
    assert.equal(await p.page.locator('#replay-step').isEnabled(), step, JSON.stringify(fields));
  }
  // A speed from the command line that is not a choice is shown as one.
  await p.fire('replay-state', replayState({ speed: 3 }));
  assert.equal(await p.page.locator('#replay-speed').inputValue(), '3');
  assert.equal(await p.page.locator('#replay-speed option:checked').textContent(), '3x');
  await p.fire('replay-state', replayState({ speed: 10 }));
  assert.equal(await p.page.locator('#replay-speed option').count(), 9);
});

test('the slider seeks once, where it is let go, and holds still meanwhile', async () => {
  const p = await openReplay({ position_ms: START }, {
    replies: { replay_seek: { hold: true } },
  });
  await p.clearCalls();
  const box = await p.page.locator('#replay-slider').boundingBox();
  const y = box.y + box.height / 2;
  await p.page.mouse.move(box.x + 4, y);
  await p.page.mouse.down();
  for (let x = box.x + 10; x <= box.x + box.width / 2; x += 10) await p.page.mouse.move(x, y);
  // A position from the backend while the slider is held does not move it.
  const held = Number(await p.page.locator('#replay-slider').inputValue());
  await p.fire('replay-state', replayState({ position_ms: START + 1000 }));
  assert.equal(Number(await p.page.locator('#replay-slider').inputValue()), held);
  assert.equal(await p.text('#replay-clock'), await p.page.evaluate((t) => replayClockText(t), held));
  assert.deepEqual(await p.calls(), []);
  await p.page.mouse.up();
  await p.flush();
  const seeks = await p.calls('replay_seek');
  assert.equal(seeks.length, 1);
  const t = seeks[0].args.time_ms;
  assert.equal(t, held);
  assert.ok(t > START + (END - START) * 0.4 && t < START + (END - START) * 0.6, String(t - START));
  // Until the reply the slider stays where it was let go; then it follows the replay.
  await p.fire('replay-state', replayState({ position_ms: START + 1000 }));
  assert.equal(Number(await p.page.locator('#replay-slider').inputValue()), t);
  await p.settle('replay_seek', { resolve: replayState({ position_ms: t }) });
  await p.fire('replay-state', replayState({ position_ms: t + 5000 }));
  assert.equal(Number(await p.page.locator('#replay-slider').inputValue()), t + 5000);
});

// [focus, replaying, commands]: Space plays and pauses unless typed into a
// field or used by a list; a focused button or check box is not pressed too.
const SPACE = [
  ['nothing', true, ['replay_play']],
  ['#replay-play', true, ['replay_play']],
  ['#replay-slider', true, ['replay_play']],
  ['#stats-checkbox', true, ['replay_play']],
  ['#replay-speed', true, []],
  ['nothing', false, []],
];

test('Space plays and pauses the replay', async () => {
  for (const [focus, active, cmds] of SPACE) {
    const label = focus + (active ? '' : ' (live)');
    const p = active ? await openReplay() : await env.open();
    if (focus === 'nothing') await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
    else await p.page.focus(focus);
    await p.clearCalls();
    await p.page.keyboard.press('Space');
    await p.flush();
    assert.deepEqual((await p.calls()).map((c) => c.cmd), cmds, label);
    assert.equal(await p.page.locator('#stats-checkbox').isChecked(), true, label);
  }
  // While playing, Space pauses.
  const p = await openReplay({ playing: true });
  await p.clearCalls();
  await p.page.keyboard.press('Space');
  assert.deepEqual((await p.calls()).map((c) => c.cmd), ['replay_pause']);
});

test('a seek clears the tape, the ladder and the heatmap history', async () => {
  const p = await openReplay({}, { replies: { get_prefs: { resolve: { heatmap: true, big_print_size: 0, tape_min_size: 0 } } } });
  await fillView(p);
  await p.fire('heatmap-column', {
    time: START + 1000, bid_prices: [3.5], bid_sizes: [100], ask_prices: [3.51], ask_sizes: [200], best_bid: 3.5, best_ask: 3.51,
  });
  assert.equal(await p.page.locator('#book-body tr').count(), 1);
  assert.equal(await p.page.locator('#tas-body tr').count(), 1);
  assert.equal(await p.page.evaluate(() => heatColumns()), 1);

  await p.fire('replay-seek', { time_ms: START });
  assert.equal(await p.page.locator('#book-body tr').count(), 0);
  assert.equal(await p.page.locator('#tas-body tr').count(), 0);
  assert.equal(await p.page.evaluate(() => heatColumns()), 0);
  for (const sel of ['#tob-bid', '#tob-ask', '#tob-spread']) assert.equal(await p.text(sel), '--', sel);
  assert.equal(await p.text('#spread-display'), 'Spread: --');
  // Earlier columns than before the seek are taken as they come.
  await p.fire('heatmap-column', {
    time: START + 100, bid_prices: [3.4], bid_sizes: [100], ask_prices: [3.41], ask_sizes: [200], best_bid: 3.4, best_ask: 3.41,
  });
  assert.equal(await p.page.evaluate(() => colTime(heat.next - 1)), START + 100);
  assert.deepEqual(p.pageErrors, []);
});

// [speed, playing, page ms after the state, market ms shown past the position]:
// the clock runs at the speed, no further than one state interval, not past the end.
const RUN_ON = [
  [2, true, 300, 600],
  [10, true, 5000, 1000],
  [0.25, true, 2000, 500],
  [1, false, 3000, 0],
  ['max', true, 3000, 0],
];

test('between states the clock runs on at the replay\'s speed', async () => {
  const p = await openReplay({}, { clock: true });
  const pos = START + 60000;
  for (const [speed, playing, ms, ahead] of RUN_ON) {
    await p.fire('replay-state', replayState({ speed, playing, position_ms: pos }));
    await p.page.clock.runFor(ms);
    const want = await p.page.evaluate((t) => replayClockText(t), pos + ahead);
    assert.equal(await p.text('#replay-clock'), want, JSON.stringify([speed, playing, ms]));
  }
  // Never past the end.
  await p.fire('replay-state', replayState({ speed: 100, playing: true, position_ms: END - 200 }));
  await p.page.clock.runFor(1000);
  // (the slider moves in steps of 100 ms)
  assert.ok(Math.abs(Number(await p.page.locator('#replay-slider').inputValue()) - END) <= 50);
  assert.equal(await p.text('#replay-clock'), await p.page.evaluate((t) => replayClockText(t), END));
});

// [speed, playing, page ms after the column, market ms after it the print is placed]
const PRINT_TIMES = [
  [1, true, 40, 40],
  [0.25, true, 200, 50],
  [0.25, true, 900, 100],
  ['max', true, 30, 0],
  [1, false, 500, 0],
];

test('in a replay the heatmap places prints on the replay\'s clock', async () => {
  const p = await openReplay({}, {
    clock: true, replies: { get_prefs: { resolve: { heatmap: true, big_print_size: 0, tape_min_size: 0 } } },
  });
  const col = (t) => ({ time: t, bid_prices: [3.5], bid_sizes: [100], ask_prices: [3.51], ask_sizes: [100], best_bid: 3.5, best_ask: 3.51 });
  let t = START + 10000;
  for (const [speed, playing, ms, after] of PRINT_TIMES) {
    await p.fire('replay-state', replayState({ speed, playing, position_ms: t }));
    await p.fire('heatmap-column', col(t));
    await p.page.clock.runFor(ms);
    await p.fire('trade-update', { time: '09:30:10', price: 3.5, size: 100, exchange: 'NSDQ' });
    const placed = await p.page.evaluate(() => heat.tr.t[(heat.tr.start + heat.tr.count - 1) % TRADE_MAX_KEPT]);
    assert.equal(placed, t + after, JSON.stringify([speed, playing, ms]));
    t += 1000;
  }
  // Live, a print is placed at the page's time set to the columns' clock, as always.
  await p.fire('replay-state', { active: false });
  await p.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
  await p.page.evaluate(() => setHeatmapShown(true, false));
  await p.fire('heatmap-column', col(START));
  await p.page.clock.runFor(2500);
  await p.fire('trade-update', { time: '09:30:02', price: 3.5, size: 100, exchange: 'NSDQ' });
  assert.equal(await p.page.evaluate(() => heat.tr.t[(heat.tr.start + heat.tr.count - 1) % TRADE_MAX_KEPT]), START + 2500);
});

test('at the window size and full screen the replay bar and the toolbar fit', async () => {
  const p = await openReplay({ playing: true, speed: 100, error: FILE + ': chunk checksum mismatch at byte 1048576' });
  await p.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'replay' });
  await p.fire('feed-health', { state: 'replay' });
  for (const [w, h] of [[760, 450], [1920, 1080]]) {
    await p.page.setViewportSize({ width: w, height: h });
    const got = await p.page.evaluate(() => {
      const boxes = {};
      for (const el of document.querySelectorAll('#toolbar > *, #replay-bar > *')) {
        const r = el.getBoundingClientRect();
        if (r.width > 0) boxes[el.id || el.className] = [r.left, r.right];
      }
      const bar = document.getElementById('replay-bar');
      return {
        boxes,
        scrollW: document.documentElement.scrollWidth,
        scrollH: document.documentElement.scrollHeight,
        barOverflow: bar.scrollWidth - bar.clientWidth,
        slider: document.getElementById('replay-slider').getBoundingClientRect().width,
        clockWhole: document.getElementById('replay-clock').scrollWidth <= document.getElementById('replay-clock').clientWidth + 1,
      };
    });
    const label = w + 'x' + h;
    assert.equal(got.scrollW, w, label);
    assert.equal(got.scrollH, h, label);
    assert.equal(got.barOverflow, 0, label);
    for (const [id, [left, right]] of Object.entries(got.boxes)) {
      assert.ok(left >= 0 && right <= w, `${label} ${id} ${left}..${right}`);
    }
    assert.ok(got.slider >= 200, `${label} slider ${got.slider}`);
    assert.ok(got.clockWhole, label);
    for (const id of ['replay-play', 'replay-step', 'replay-speed', 'replay-clock', 'replay-date', 'replay-close', 'settings-btn']) {
      assert.ok(got.boxes[id], `${label} ${id} shown`);
    }
  }
});
