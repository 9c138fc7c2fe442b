// The toolbar at the window's default width (760 px) in every state it has:
// every control inside the window, whole, and the controls right of the
// feed-health pill standing still while its clock text changes width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

const CONTROLS = ['#symbol-input', '#connect-btn', '#status-text', '#feed-health', '#feed-health-text', '.depth-label', '#stats-checkbox',
  '#aot-checkbox', '#luld-checkbox', '#heatmap-checkbox', '#footprint-checkbox', '#record-btn', '#record-indicator', '#alerts-btn', '#settings-btn'];

function health(fields) {
  return {
    state: 'live', symbol: 'ABAT', epoch: 0, reconnects: 0, connected_since: null, last_frame_at: null,
    frame_age_ms: 12, silent_ms: 12, fps: 0, gaps: 0, last_gap: null, missed: 0, dropped_at: null,
    next_attempt_ms: null, carried: 0, carried_entries: [], ...fields,
  };
}
const recording = { recording: true, armed: true, path: '/home/u/.local/share/kestrix/recordings/ABAT.kxr',
  bytes: 123456789, error: null, record_sessions: false };

// Boxes of the visible controls: [selector, left, right, width, scrollWidth > clientWidth].
function boxes(p) {
  return p.page.evaluate((sels) => sels.map((s) => {
    const el = document.querySelector(s);
    if (!el || el.offsetParent === null) return null;
    const r = el.getBoundingClientRect();
    return [s, Math.round(r.left), Math.round(r.right), Math.round(r.width), el.scrollWidth > el.clientWidth + 1];
  }).filter(Boolean), CONTROLS);
}

// [name, events to fire]
const STATES = [
  ['idle', []],
  ['live', [['connection-status', { connected: true, symbol: 'ABAT', protocol: 'ws' }], ['feed-health', health({})]]],
  ['quiet', [['connection-status', { connected: true, symbol: 'ABAT', protocol: 'quic' }],
    ['feed-health', health({ state: 'quiet', silent_ms: 125000 })]]],
  ['feed down', [['connection-status', { connected: true, symbol: 'ABAT', protocol: 'ws' }],
    ['feed-health', health({ state: 'reconnecting', dropped_at: Date.now() - 59900, next_attempt_ms: 4900 })]]],
  ['recording', [['connection-status', { connected: true, symbol: 'ABAT', protocol: 'ws' }],
    ['feed-health', health({})], ['recording-state', recording]]],
  ['feed down and recording', [['connection-status', { connected: true, symbol: 'ABAT', protocol: 'quic' }],
    ['feed-health', health({ state: 'reconnecting', dropped_at: Date.now() - 125000, next_attempt_ms: 2900 })],
    ['recording-state', recording]]],
  ['recording stopped by itself', [['recording-state', { ...recording, recording: false, error: 'No space left on device' }]]],
];

test('every control fits whole in 760 px in every state', async () => {
  for (const [name, events] of STATES) {
    const p = await env.open({ clock: true });
    for (const [event, payload] of events) await p.fire(event, payload);
    const got = await boxes(p);
    if (process.env.SHOW_BOXES) console.log(name, JSON.stringify(got));
    for (const [sel, left, right, width, cut] of got) {
      assert.ok(left >= 0 && right <= 760, `${name}: ${sel} at ${left}..${right}`);
      assert.ok(width > 0, `${name}: ${sel} has no room`);
      if (sel !== '#status-text') assert.equal(cut, false, `${name}: ${sel} is cut`);
    }
    // The connection status keeps at least its protocol's name in view.
    const status = await p.page.evaluate(() => {
      const el = document.getElementById('status-text');
      return el.scrollWidth <= el.clientWidth + 1;
    });
    assert.equal(status, true, `${name}: the status text is cut`);
  }
});

test('the controls right of the pill stand still while its clock runs', async () => {
  const p = await env.open({ clock: true });
  await p.fire('connection-status', { connected: true, symbol: 'ABAT', protocol: 'ws' });
  const lefts = async () => (await boxes(p)).filter(([s]) => ['.depth-label', '#aot-checkbox', '#luld-checkbox',
    '#heatmap-checkbox', '#settings-btn'].includes(s)).map(([s, l]) => [s, l]);
  const seen = [];
  for (const fields of [{ state: 'live', frame_age_ms: 3 }, { state: 'live', frame_age_ms: 1500 },
    { state: 'quiet', silent_ms: 3400 }, { state: 'quiet', silent_ms: 125000 },
    { state: 'reconnecting', dropped_at: Date.now() - 1000, next_attempt_ms: 100 },
    { state: 'reconnecting', dropped_at: Date.now() - 59900, next_attempt_ms: 4900 },
    { state: 'connecting' }, { state: 'disconnected' }]) {
    await p.fire('feed-health', health(fields));
    seen.push(JSON.stringify(await lefts()));
  }
  assert.equal(new Set(seen).size, 1, seen.join('\n'));
});
