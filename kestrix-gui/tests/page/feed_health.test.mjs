// Feed health: the indicator beside the connection status and its panel, the
// frozen look with the book's time, carried-over marks on the ladder with
// their count and hand-clear (button and Ctrl+Shift+X), the gap flash.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, depthPayload, level } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

// A feed-health payload with defaults for the fields a test does not set.
function health(fields = {}) {
  return {
    state: 'live',
    symbol: 'ABAT',
    epoch: 0,
    reconnects: 0,
    connected_since: null,
    last_frame_at: null,
    frame_age_ms: null,
    silent_ms: null,
    fps: 0,
    gaps: 0,
    last_gap: null,
    missed: 0,
    dropped_at: null,
    next_attempt_ms: null,
    carried: 0,
    carried_entries: [],
    ...fields,
  };
}

// The page's own formatting of a Unix time as local HH:MM:SS.
function clockText(p, ms) {
  return p.page.evaluate((t) => {
    const d = new Date(t);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
  }, ms);
}

const bodyFrozen = (p) => p.page.evaluate(() => document.body.classList.contains('feed-frozen'));

test('the indicator is hidden until the first feed-health', async () => {
  const p = await env.open();
  assert.equal(await p.isVisible('#feed-health'), false);
  await p.fire('feed-health', health({ frame_age_ms: 12 }));
  assert.equal(await p.isVisible('#feed-health'), true);
  assert.deepEqual(p.pageErrors, []);
});

// [payload fields, indicator class, indicator text, frozen]
const STATES = [
  [{ state: 'live', frame_age_ms: 12 }, 'feed-live', '12 ms', false],
  [{ state: 'live', frame_age_ms: 1500 }, 'feed-live', '1.5 s', false],
  [{ state: 'live', frame_age_ms: null }, 'feed-live', 'live', false],
  [{ state: 'quiet', silent_ms: 3400, frame_age_ms: 3400 }, 'feed-quiet', 'no data 3.4 s', false],
  [{ state: 'quiet', silent_ms: 125000 }, 'feed-quiet', 'no data 2m05s', false],
  [{ state: 'connecting' }, 'feed-connecting', 'connecting\u2026', true],
  [{ state: 'reconnecting', next_attempt_ms: null }, 'feed-reconnecting', 'down \u21bb now', true],
  [{ state: 'disconnected' }, 'feed-disconnected', 'stopped', true],
  [{ state: 'replay' }, 'feed-replay', 'replay', false],
  [{ state: 'bogus' }, 'feed-none', '', false],
];

test('each state has its class, text and look', async () => {
  const p = await env.open({ clock: true });
  for (const [fields, cls, text, frozen] of STATES) {
    const label = JSON.stringify(fields);
    await p.fire('feed-health', health(fields));
    assert.equal(await p.className('#feed-health'), cls, label);
    assert.equal(await p.text('#feed-health-text'), text, label);
    assert.equal(await bodyFrozen(p), frozen, label);
    assert.equal(await p.isVisible('#book-as-of'), frozen, label);
  }
  // Colours: live green, quiet amber, reconnecting red.
  await p.fire('feed-health', health({ state: 'live', frame_age_ms: 3 }));
  assert.equal(await p.style('#feed-health', 'color'), 'rgb(0, 200, 80)');
  await p.fire('feed-health', health({ state: 'quiet', silent_ms: 2100 }));
  assert.equal(await p.style('#feed-health', 'color'), 'rgb(224, 160, 48)');
  await p.fire('feed-health', health({ state: 'reconnecting' }));
  assert.equal(await p.style('#feed-health', 'color'), 'rgb(220, 50, 50)');
  assert.deepEqual(p.pageErrors, []);
});

test('quiet and reconnecting clocks run on between payloads; live does not', async () => {
  const p = await env.open({ clock: true });
  await p.fire('feed-health', health({ state: 'quiet', silent_ms: 2100 }));
  assert.equal(await p.text('#feed-health-text'), 'no data 2.1 s');
  await p.page.clock.runFor(1300);
  assert.equal(await p.text('#feed-health-text'), 'no data 3.4 s');

  const now = await p.page.evaluate(() => Date.now());

  await p.fire('feed-health', health({ state: 'reconnecting', dropped_at: now - 500, next_attempt_ms: 4500 }));
  assert.equal(await p.text('#feed-health-text'), 'down 0.5 s \u21bb 4.5 s');
  await p.page.clock.runFor(2000);
  assert.equal(await p.text('#feed-health-text'), 'down 2.5 s \u21bb 2.5 s');
  await p.page.clock.runFor(3000);  // past the attempt: never negative
  assert.equal(await p.text('#feed-health-text'), 'down 5.5 s \u21bb 0.0 s');

  await p.fire('feed-health', health({ state: 'live', frame_age_ms: 8 }));
  await p.page.clock.runFor(900);
  assert.equal(await p.text('#feed-health-text'), '8 ms');
});

test('a long silence moves the quiet clock on once a second, at its whole seconds, and a payload repeats no write', async () => {
  const p = await env.open({ clock: true });
  await p.fire('feed-health', health({ state: 'quiet', silent_ms: 4800 }));
  await p.page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((records) => { window.__writes += records.length; })
      .observe(document.getElementById('toolbar'), { childList: true, subtree: true, characterData: true, attributes: true });
  });
  // [ms run, text then]: tenths up to 5 s of silence, then the whole seconds.
  const STEPS = [[100, 'no data 4.9 s'], [100, 'no data 5.0 s'], [900, 'no data 5.0 s'], [100, 'no data 6.0 s'],
    [999, 'no data 6.0 s'], [1, 'no data 7.0 s']];
  for (const [ms, text] of STEPS) {
    await p.page.clock.runFor(ms);
    assert.equal(await p.text('#feed-health-text'), text, JSON.stringify([ms, text]));
  }
  // 4.8 to 7.0 s: four writes of the text (4.9, 5.0, 6.0, 7.0), not twenty-two.
  const writes = await p.page.evaluate(() => window.__writes);
  assert.ok(writes <= 4, `${writes} writes`);
  // The backend's payload a second later, with the same figures: nothing is written again.
  const now = await p.page.evaluate(() => window.__writes);
  await p.fire('feed-health', health({ state: 'quiet', silent_ms: 7000 }));
  assert.equal(await p.text('#feed-health-text'), 'no data 7.0 s');
  assert.equal(await p.page.evaluate(() => window.__writes), now);
});

test('frozen look: dimmed book and "book as of" the newest frame, kept through later payloads without one', async () => {
  const p = await env.open();
  const t = Date.UTC(2025, 0, 2, 15, 29, 58);
  await p.fire('depth-update', depthPayload({ bids: [level(10, [['NSDQ', 100]])], asks: [level(10.01, [['ARCA', 50]])] }));
  await p.fire('feed-health', health({ state: 'live', last_frame_at: t, frame_age_ms: 5 }));
  assert.equal(await p.style('#book-side', 'opacity'), '1');
  await p.fire('feed-health', health({ state: 'reconnecting', last_frame_at: t, dropped_at: t + 1000 }));
  assert.equal(await p.text('#book-as-of'), 'book as of ' + await clockText(p, t));
  assert.equal(await p.style('#book-side', 'opacity'), '0.45');
  // A new connection's first payload has no frame yet: the shown book is still the old one.
  await p.fire('feed-health', health({ state: 'connecting', last_frame_at: null }));
  assert.equal(await p.text('#book-as-of'), 'book as of ' + await clockText(p, t));
  await p.fire('feed-health', health({ state: 'live', last_frame_at: t + 5000, frame_age_ms: 1 }));
  assert.equal(await p.isVisible('#book-as-of'), false);
  assert.equal(await p.style('#book-side', 'opacity'), '1');
});

test('panel and tooltip: connected since, reconnects, gaps with the last size, frames a second', async () => {
  const p = await env.open();
  const since = Date.UTC(2025, 0, 2, 14, 0, 5);
  await p.fire('feed-health', health({
    connected_since: since, reconnects: 2, gaps: 3, last_gap: 17, missed: 40, fps: 1234.4, carried: 5,
  }));
  assert.equal(await p.isVisible('#feed-health-panel'), false);
  await p.page.click('#feed-health');
  assert.equal(await p.isVisible('#feed-health-panel'), true);
  const want = {
    '#fh-state': 'live',
    '#fh-connected-since': await clockText(p, since),
    '#fh-reconnects': '2',
    '#fh-gaps': '3 (last: 17 missed)',
    '#fh-fps': '1234',
    '#fh-carried': '5',
  };
  for (const [sel, text] of Object.entries(want)) assert.equal(await p.text(sel), text, sel);
  const title = await p.page.locator('#feed-health').getAttribute('title');
  assert.match(title, /Reconnects: 2/);
  assert.match(title, /Sequence gaps: 3 \(last: 17 missed\)/);
  assert.match(title, /Frames\/s: 1234/);
  // A click elsewhere closes it; Enter on the focused indicator opens it.
  await p.page.mouse.click(700, 400);
  assert.equal(await p.isVisible('#feed-health-panel'), false);
  await p.page.focus('#feed-health');
  await p.page.keyboard.press('Enter');
  assert.equal(await p.isVisible('#feed-health-panel'), true);
  await p.fire('feed-health', health({ state: 'reconnecting', connected_since: null, gaps: 0 }));
  assert.equal(await p.text('#fh-connected-since'), '--');
  assert.equal(await p.text('#fh-gaps'), '0');
});

test('a new gap flashes the indicator; the same count or a new connection does not', async () => {
  const p = await env.open({ clock: true });
  const flashing = () => p.page.evaluate(() => document.getElementById('feed-health').classList.contains('gap-flash'));
  await p.fire('feed-health', health({ gaps: 0 }));
  assert.equal(await flashing(), false);
  await p.fire('feed-health', health({ gaps: 1, last_gap: 4 }));
  assert.equal(await flashing(), true);
  await p.fire('feed-health', health({ state: 'quiet', gaps: 1, last_gap: 4 }));  // a state change keeps the flash running
  assert.equal(await flashing(), true);
  await p.page.clock.runFor(1300);
  assert.equal(await flashing(), false);
  await p.fire('feed-health', health({ gaps: 1, last_gap: 4 }));
  assert.equal(await flashing(), false);
  await p.fire('feed-health', health({ symbol: 'MSFT', gaps: 2, last_gap: 1 }));  // another connection's count
  assert.equal(await flashing(), false);
});

// Cells of the ladder that carry the carried-over mark, as "row:cell".
function marked(p) {
  return p.page.evaluate(() => {
    const out = [];
    Array.from(document.getElementById('book-body').rows).forEach((r, i) => {
      Array.from(r.cells).forEach((c, k) => { if (c.classList.contains('carried')) out.push(i + ':' + k); });
    });
    return out;
  });
}

test('carried-over entries are marked by side, level, venue and size, and follow the ladder', async () => {
  const p = await env.open();
  const book = depthPayload({
    bids: [level(10.0, [['NSDQ', 300], ['ARCA', 100], ['ARCA', 100]]), level(9.99, [['', 50]])],
    asks: [level(10.01, [['ARCA', 100]]), level(10.02, [['NSDQ', 200]])],
  });
  await p.fire('depth-update', book);
  // One of the two ARCA 100 bids is carried (one row), the L1 bid, the NSDQ ask at 10.02.
  // An entry whose level is not on the ladder marks nothing.
  await p.fire('feed-health', health({
    carried: 4,
    carried_entries: [['bid', 10.00001, 'ARCA', 100], ['bid', 9.99, '', 50], ['ask', 10.02, 'NSDQ', 200],
                      ['ask', 11, 'ARCA', 5]],
  }));
  // Rows: 0 NSDQ300|ARCA100, 1 ARCA100|, 2 ARCA100|, 3 L1 50|NSDQ200
  assert.deepEqual(await marked(p), ['1:0', '1:1', '3:0', '3:1', '3:5', '3:6']);
  assert.equal(await p.text('#carried-count'), '4 carried over');
  assert.equal(await p.isVisible('#clear-carried'), true);

  // The ladder moves: the marks follow the entries, not the rows.
  await p.fire('depth-update', depthPayload({
    bids: [level(10.01, [['IEX', 1]]), level(10.0, [['ARCA', 100]]), level(9.99, [['', 50]])],
    asks: [level(10.02, [['NSDQ', 999]])],  // rewritten: another size
  }));
  assert.deepEqual(await marked(p), ['1:0', '1:1', '2:0', '2:1']);

  // Rewritten entries leave the list: no marks, no count, no button.
  await p.fire('feed-health', health({ carried: 0, carried_entries: [] }));
  assert.deepEqual(await marked(p), []);
  assert.equal(await p.isVisible('#carried-count'), false);
  assert.equal(await p.isVisible('#clear-carried'), false);
  assert.deepEqual(p.pageErrors, []);
});

test('marked cells are dimmed', async () => {
  const p = await env.open();
  await p.fire('depth-update', depthPayload({ bids: [level(10, [['NSDQ', 300], ['ARCA', 100]])], asks: [] }));
  await p.fire('feed-health', health({ carried: 1, carried_entries: [['bid', 10, 'ARCA', 100]] }));
  assert.equal(await p.style('#book-body tr:nth-child(2) td:nth-child(2)', 'backgroundColor'), 'rgb(58, 58, 58)');
  assert.equal(await p.style('#book-body tr:nth-child(1) td:nth-child(2)', 'backgroundColor'), 'rgb(47, 151, 85)');
});

test('the hand-clear: button and Ctrl+Shift+X send clear_carried, only while something is carried', async () => {
  const p = await env.open({ replies: { clear_carried: { resolve: 3 } } });
  await p.page.keyboard.press('Control+Shift+X');
  assert.equal((await p.calls('clear_carried')).length, 0);
  await p.fire('feed-health', health({ carried: 3, carried_entries: [] }));
  await p.page.click('#clear-carried');
  await p.flush();
  await p.page.keyboard.press('Control+Shift+X');
  await p.flush();
  assert.deepEqual(await p.calls('clear_carried'), [{ cmd: 'clear_carried', args: {} }, { cmd: 'clear_carried', args: {} }]);
  // A refusal is logged, the button comes back.
  await p.reply('clear_carried', { reject: 'no' });
  await p.page.click('#clear-carried');
  await p.flush();
  assert.equal(await p.page.locator('#clear-carried').isEnabled(), true);
  assert.equal(p.consoleErrors.length, 1);
});

test('why it is not connected: the last error in the panel and the tooltip; late numbers as reordered', async () => {
  const p = await env.open();
  const at = Date.UTC(2025, 0, 2, 14, 3, 9);
  const error = 'L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2): Connection refused';
  await p.fire('feed-health', health({ state: 'reconnecting', last_error: error, last_error_at: at, reordered: 5 }));
  const title = await p.page.locator('#feed-health').getAttribute('title');
  assert.ok(title.includes('Last error: ' + error + ' (' + await clockText(p, at) + ')'), title);
  assert.match(title, /Reordered: 5/);
  await p.page.click('#feed-health');
  assert.equal(await p.text('#fh-last-error'), error + ' (' + await clockText(p, at) + ')');
  assert.equal(await p.text('#fh-reordered'), '5');
  // The panel stays inside the 760 px window with the long text.
  const box = await p.page.locator('#feed-health-panel').boundingBox();
  assert.ok(box.x + box.width <= 760, JSON.stringify(box));
  // No error (yet), or a payload from before the field: a dash.
  await p.fire('feed-health', health({ state: 'live', frame_age_ms: 3 }));
  assert.equal(await p.text('#fh-last-error'), '--');
  assert.equal(await p.text('#fh-reordered'), '0');
  assert.deepEqual(p.pageErrors, []);
});

test('Escape closes the panel first; with it closed, Escape opens settings as before', async () => {
  const p = await env.open();
  await p.fire('feed-health', health({ frame_age_ms: 12 }));
  await p.page.click('#feed-health');
  assert.equal(await p.isVisible('#feed-health-panel'), true);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.isVisible('#feed-health-panel'), false);
  assert.equal(await p.isVisible('#settings-overlay'), false, 'no settings dialog');
  assert.deepEqual((await p.calls()).map((c) => c.cmd).filter((c) => c === 'get_settings'), []);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.isVisible('#settings-overlay'), true);
});

test('the depth-status banner while the feed is not live: dimmed, with its time; live, as specified', async () => {
  const p = await env.open();
  await p.fire('feed-health', health({ frame_age_ms: 12 }));
  await p.fire('depth-status', 'Depth feed healthy (6 venues)');
  const bar = '#depth-status-bar';
  const live = { color: await p.style(bar, 'color'), background: await p.style(bar, 'background-color') };
  assert.deepEqual(live, { color: 'rgb(26, 26, 26)', background: 'rgb(200, 144, 42)' });
  const after = () => p.page.evaluate(() => getComputedStyle(document.getElementById('depth-status-bar'), '::after').content);
  assert.equal(await after(), 'none');
  for (const state of ['reconnecting', 'quiet', 'disconnected', 'connecting']) {
    await p.fire('feed-health', health({ state }));
    assert.notEqual(await p.style(bar, 'background-color'), live.background, state);
    assert.match(await after(), /^" · as of \d\d:\d\d:\d\d"$/, state);
    assert.equal(await p.text(bar), 'Depth feed healthy (6 venues)', 'the text itself is unchanged');
  }
  await p.fire('feed-health', health({ state: 'live', frame_age_ms: 5 }));
  assert.equal(await p.style(bar, 'background-color'), live.background);
  assert.equal(await after(), 'none');
});
