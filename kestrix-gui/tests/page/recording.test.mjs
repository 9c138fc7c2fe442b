// Recording: the toolbar toggle and the indicator with the file's size,
// from the load-time state, the recording-state event and the toggle's reply.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

function recState(fields = {}) {
  return { recording: false, armed: false, path: '', bytes: 0, error: null, record_sessions: false, ...fields };
}

const FILE = '/home/u/.local/share/kestrix/recordings/ABAT-20261216T162323.123Z.kxrec';

test('the toolbar keeps its controls and the indicator is hidden while nothing records', async () => {
  const p = await env.open();
  assert.equal(await p.isVisible('#record-btn'), true);
  assert.equal(await p.page.getAttribute('#record-btn', 'aria-label'), 'Record');
  assert.equal(await p.isVisible('#record-indicator'), false);
  assert.equal(await p.page.getAttribute('#record-btn', 'aria-pressed'), 'false');
  assert.equal((await p.calls('get_recording_state')).length, 1);
  assert.deepEqual(p.pageErrors, []);
});

// [payload, button armed, indicator class, indicator text, indicator title]
const STATES = [
  [recState({ armed: true }), true, 'rec-off', '', ''],
  [recState({ armed: true, recording: true, path: FILE, bytes: 0 }), true, 'rec-on', '0 B', FILE + ' (0 B)'],
  [recState({ armed: true, recording: true, path: FILE, bytes: 1023 }), true, 'rec-on', '1023 B', FILE + ' (1023 B)'],
  [recState({ armed: true, recording: true, path: FILE, bytes: 1536 }), true, 'rec-on', '1.5 KB', FILE + ' (1.5 KB)'],
  [recState({ armed: true, recording: true, path: FILE, bytes: 5 * 1048576 + 104858 }), true, 'rec-on', '5.1 MB',
    FILE + ' (5.1 MB)'],
  [recState({ armed: true, path: FILE, bytes: 4096, error: 'stopped, write failed: No space left on device' }),
    true, 'rec-error', 'stopped', 'stopped, write failed: No space left on device'],
  [recState({ path: FILE, bytes: 4096 }), false, 'rec-off', '', ''],
  ['bogus', false, 'rec-off', '', ''],
];

test('the recording-state event drives the toggle and the indicator', async () => {
  const p = await env.open();
  for (const [payload, armed, cls, text, title] of STATES) {
    const label = JSON.stringify(payload);
    await p.fire('recording-state', payload);
    assert.equal(await p.className('#record-btn') === 'armed', armed, label);
    assert.equal(await p.className('#record-indicator'), cls, label);
    assert.equal(await p.text('#record-text'), text, label);
    assert.equal(await p.page.getAttribute('#record-indicator', 'title'), title, label);
    assert.equal(await p.isVisible('#record-indicator'), cls !== 'rec-off', label);
  }
  // A file being written is red, a failure amber.
  await p.fire('recording-state', recState({ armed: true, recording: true, bytes: 10 }));
  assert.equal(await p.style('#record-indicator', 'color'), 'rgb(224, 72, 72)');
  await p.fire('recording-state', recState({ armed: true, error: 'x' }));
  assert.equal(await p.style('#record-indicator', 'color'), 'rgb(224, 160, 48)');
  assert.deepEqual(p.pageErrors, []);
});

test('the load-time state shows a recording already running', async () => {
  const p = await env.open({
    replies: { get_recording_state: { resolve: recState({ armed: true, recording: true, path: FILE, bytes: 2048 }) } },
  });
  assert.equal(await p.text('#record-text'), '2.0 KB');
  assert.equal(await p.page.getAttribute('#record-btn', 'aria-pressed'), 'true');
});

test('the toggle starts and stops recording and shows the reply', async () => {
  const p = await env.open({
    replies: {
      start_recording: { resolve: recState({ armed: true, recording: true, path: FILE, bytes: 0 }) },
      stop_recording: { resolve: recState({ path: FILE, bytes: 81920 }) },
    },
  });
  await p.clearCalls();
  await p.page.click('#record-btn');
  await p.flush();
  assert.equal(await p.className('#record-indicator'), 'rec-on');
  assert.equal(await p.text('#record-text'), '0 B');
  await p.page.click('#record-btn');
  await p.flush();
  assert.equal(await p.className('#record-indicator'), 'rec-off');
  assert.equal(await p.className('#record-btn'), '');
  assert.deepEqual((await p.calls()).map((c) => c.cmd), ['start_recording', 'stop_recording']);

  // A refused toggle leaves the state as it was and the page working.
  await p.reply('start_recording', { reject: 'no recordings folder' });
  await p.page.click('#record-btn');
  await p.flush();
  assert.equal(await p.className('#record-btn'), '');
  assert.deepEqual(p.pageErrors, []);
});

test('at the window size the recording indicator leaves the connection status its room', async () => {
  const p = await env.open();
  await p.page.setViewportSize({ width: 760, height: 450 });
  await p.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
  await p.fire('recording-state', recState({ armed: true, recording: true, path: FILE, bytes: 123456789 }));
  const box = (sel) => p.page.locator(sel).boundingBox();
  const status = await box('#status-text');
  // scrollWidth is rounded to whole pixels.
  assert.ok(status.width + 1 >= (await p.page.locator('#status-text').evaluate((el) => el.scrollWidth)), 'status text whole');
  assert.ok(status.width > 20);
  const indicator = await box('#record-indicator');
  const settings = await box('#settings-btn');
  assert.ok(indicator.x + indicator.width <= settings.x, 'indicator before the settings button');
});

test('after Stop the footer shows where the file went, until the next one opens', async () => {
  const p = await env.open();
  await p.fire('recording-state', recState({ armed: true, recording: true, path: FILE, bytes: 2048 }));
  assert.equal(await p.isVisible('#recording-saved'), false);
  await p.fire('recording-state', recState({ path: FILE, bytes: 4096 }));
  assert.equal(await p.isVisible('#recording-saved'), true);
  assert.equal(await p.text('#recording-saved'), 'Recorded to ' + FILE);
  assert.equal(await p.page.getAttribute('#recording-saved', 'title'), FILE);
  const box = await p.page.locator('#recording-saved').boundingBox();
  assert.ok(box.x + box.width <= 760, JSON.stringify(box));
  await p.fire('recording-state', recState({ armed: true, recording: true, path: FILE + '2', bytes: 1 }));
  assert.equal(await p.isVisible('#recording-saved'), false);
  await p.fire('recording-state', recState());
  assert.equal(await p.isVisible('#recording-saved'), false, 'nothing recorded yet');
});
