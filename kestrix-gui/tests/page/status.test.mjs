// Status lines driven by events: connection status and the Connect button,
// the company line, the LULD bar and dot, the depth status bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

// [payload, dot class, status text, button text, button class]
const CONNECTION = [
  [{ connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' }, 'connected', 'WebSocket', 'Disconnect', 'connected'],
  [{ connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' }, 'connected', 'QUIC', 'Disconnect', 'connected'],
  [{ connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'QUIC' }, 'connected', 'WebSocket', 'Disconnect', 'connected'],
  [{ connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: null }, 'connected', 'WebSocket', 'Disconnect', 'connected'],
  [{ connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null }, 'disconnected', 'Disconnected', 'Connect', ''],
  [{ connected: false, symbol: null, ibkr_rows: 10, protocol: 'quic' }, 'disconnected', 'Disconnected', 'Connect', ''],
];

test('connection-status sets the dot, status text and Connect button', async () => {
  const p = await env.open();
  for (const [payload, dot, status, button, buttonClass] of CONNECTION) {
    // The event enables the button whatever state it was in.
    await p.page.evaluate(() => { document.getElementById('connect-btn').disabled = true; });
    await p.fire('connection-status', payload);
    const label = JSON.stringify(payload);
    assert.equal(await p.className('#status-dot'), dot, label);
    assert.equal(await p.text('#status-text'), status, label);
    assert.equal(await p.text('#connect-btn'), button, label);
    assert.equal(await p.className('#connect-btn'), buttonClass, label);
    assert.equal(await p.page.locator('#connect-btn').isEnabled(), true, label);
    assert.equal(await p.page.evaluate(() => connected), payload.connected, label);
  }
  assert.equal(await p.style('#status-dot', 'backgroundColor'), 'rgb(220, 50, 50)');
  await p.fire('connection-status', CONNECTION[0][0]);
  assert.equal(await p.style('#status-dot', 'backgroundColor'), 'rgb(0, 200, 80)');
  assert.equal(await p.style('#connect-btn', 'color'), 'rgb(220, 50, 50)');
});

// [payload, line]
const COMPANY = [
  [{ long_name: 'Abat Group Inc', industry: 'Technology', category: 'Batteries' }, 'Abat Group Inc | Technology / Batteries'],
  [{ long_name: 'Abat Group Inc', industry: '', category: 'Batteries' }, 'Abat Group Inc |  / Batteries'],
  [{ long_name: 'Abat Group Inc', industry: 'Technology', category: '' }, 'Abat Group Inc | Technology / '],
  [{ long_name: 'Abat Group Inc', industry: '', category: '' }, 'Abat Group Inc'],
  [{ long_name: '', industry: '', category: '' }, ''],
  [{ long_name: '<script>x()</script>', industry: '<b>', category: '&amp;' }, '<script>x()</script> | <b> / &amp;'],
];

test('company-info line', async () => {
  const p = await env.open();
  for (const [payload, line] of COMPANY) {
    await p.fire('company-info', payload);
    assert.equal(await p.text('#company-info'), line, JSON.stringify(payload));
  }
  assert.equal(await p.page.locator('#company-info *').count(), 0);
  assert.equal(await p.style('#company-info', 'color'), 'rgb(200, 144, 42)');
});

test('the company line survives a new connect', async () => {
  const p = await env.open();
  await p.fire('company-info', { long_name: 'Old Co', industry: 'A', category: 'B' });
  await p.fire('luld-update', { symbol: 'OLD', limit_up: 11, limit_down: 9, indicator: null });
  await p.page.fill('#symbol-input', 'new');
  await p.page.press('#symbol-input', 'Enter');
  assert.equal(await p.text('#company-info'), 'Old Co | A / B');
  assert.equal(await p.isVisible('#luld-bar'), true);
});

test('LULD band and dot', async () => {
  const p = await env.open();
  // A band shows the bar even while the LULD checkbox is unchecked.
  assert.equal(await p.page.locator('#luld-checkbox').isChecked(), false);
  await p.fire('luld-update', { symbol: 'ABAT', limit_up: 12.5, limit_down: 0.9, indicator: null });
  assert.equal(await p.isVisible('#luld-bar'), true);
  assert.equal(await p.style('#luld-bar', 'display'), 'flex');
  assert.equal(await p.text('#luld-up'), '12.50');
  assert.equal(await p.text('#luld-down'), '0.9000');
  assert.equal(await p.style('#luld-up', 'color'), 'rgb(0, 200, 80)');
  assert.equal(await p.style('#luld-down', 'color'), 'rgb(220, 50, 50)');

  await p.fire('luld-connection-status', { connected: true });
  assert.equal(await p.className('#luld-dot'), 'luld-dot connected');
  assert.equal(await p.style('#luld-dot', 'backgroundColor'), 'rgb(0, 200, 80)');
  assert.equal(await p.isVisible('#luld-bar'), true);

  await p.fire('luld-connection-status', { connected: false });
  assert.equal(await p.className('#luld-dot'), 'luld-dot disconnected');
  assert.equal(await p.isVisible('#luld-bar'), false);
  assert.equal(await p.text('#luld-up'), '--');
  assert.equal(await p.text('#luld-down'), '--');
});

test('LULD checkbox: tells the backend; unchecking hides the bar at once', async () => {
  const p = await env.open();
  await p.page.check('#luld-checkbox');
  await p.fire('luld-update', { symbol: 'ABAT', limit_up: 2, limit_down: 1, indicator: null });
  assert.equal(await p.isVisible('#luld-bar'), true);
  await p.page.uncheck('#luld-checkbox');
  assert.equal(await p.isVisible('#luld-bar'), false);
  assert.equal(await p.text('#luld-up'), '--');
  assert.equal(await p.text('#luld-down'), '--');
  assert.deepEqual((await p.calls('set_luld_enabled')).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
});

test('depth-status bar: shown with text, hidden and cleared on empty', async () => {
  const p = await env.open();
  await p.fire('depth-status', 'Depth feed delayed <15 min>');
  assert.equal(await p.isVisible('#depth-status-bar'), true);
  assert.equal(await p.text('#depth-status-bar'), 'Depth feed delayed <15 min>');
  assert.equal(await p.className('#depth-status-bar'), '');
  assert.equal(await p.style('#depth-status-bar', 'backgroundColor'), 'rgb(200, 144, 42)');
  assert.equal(await p.style('#depth-status-bar', 'color'), 'rgb(26, 26, 26)');
  await p.fire('depth-status', '');
  assert.equal(await p.isVisible('#depth-status-bar'), false);
  assert.equal(await p.text('#depth-status-bar'), '');
  await p.fire('depth-status', 'Back');
  await p.fire('depth-status', null);
  assert.equal(await p.isVisible('#depth-status-bar'), false);
  assert.equal(await p.text('#depth-status-bar'), '');
});
