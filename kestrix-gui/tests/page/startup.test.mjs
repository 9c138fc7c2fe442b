// Page start-up: document structure, the load-time state, the get_state read,
// the version badge and the dark look.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, VERSION } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

test('loads under the content security policy with its load-time state', async () => {
  const p = await env.open();
  assert.deepEqual(p.pageErrors, []);
  assert.deepEqual(p.consoleErrors, []);
  assert.equal(await p.page.title(), 'Kestrix');
  assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await p.page.evaluate(() => document.characterSet), 'UTF-8');

  // get_state is the first command, then the recording state; get_version
  // follows from the second script, the heatmap's columns are asked for (kept
  // from the start, shown or not), get_prefs (the view preferences) from the
  // third, get_replay_state (a recording playing?) from the fourth.
  const calls = await p.calls();
  assert.deepEqual(calls.map((c) => c.cmd),
    ['get_state', 'get_recording_state', 'list_alerts', 'get_version', 'set_heatmap_enabled', 'get_prefs', 'get_replay_state']);

  const texts = {
    '#status-text': 'Disconnected',
    '#connect-btn': 'Connect',
    '#depth-value': '10',
    '#tob-bid': '--',
    '#tob-spread': '--',
    '#tob-ask': '--',
    '#luld-up': '--',
    '#luld-down': '--',
    '#spread-display': 'Spread: --',
    '#update-count': 'Updates: 0',
    '#company-info': '',
    '#book-body': '',
    '#tas-body': '',
    '#tas-header': 'Time & Sales',
    '#settings-btn': '\u2699',
    '#version-badge': 'v' + VERSION,
  };
  for (const [sel, want] of Object.entries(texts)) assert.equal(await p.text(sel), want, sel);
  for (const id of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5',
    'stat-ticks', 'stat-vol', 'stat-vwap']) {
    assert.equal(await p.text('#' + id), '--', id);
    assert.equal(await p.className('#' + id), 'stat-value', id);
  }

  assert.equal(await p.className('#status-dot'), 'disconnected');
  assert.equal(await p.className('#luld-dot'), 'luld-dot disconnected');
  assert.equal(await p.className('#settings-overlay'), 'modal-overlay hidden');
  assert.equal(await p.className('#depth-status-bar'), 'hidden');
  assert.equal(await p.isVisible('#luld-bar'), false);
  assert.equal(await p.isVisible('#settings-overlay'), false);
  assert.equal(await p.isVisible('#stats-bar'), true);
  assert.equal(await p.isVisible('#volume-bar'), true);

  const input = p.page.locator('#symbol-input');
  assert.equal(await input.getAttribute('placeholder'), 'ABAT');
  assert.equal(await input.getAttribute('spellcheck'), 'false');
  assert.equal(await input.getAttribute('autocomplete'), 'off');
  const slider = p.page.locator('#depth-slider');
  for (const [attr, want] of [['min', '10'], ['max', '50'], ['step', '1'], ['value', '10']]) {
    assert.equal(await slider.getAttribute(attr), want, attr);
  }
  assert.equal(await p.page.locator('#settings-btn').getAttribute('title'), 'Connection Settings (Ctrl+,)');
  assert.equal(await p.page.locator('#stats-checkbox').isChecked(), true);
  assert.equal(await p.page.locator('#aot-checkbox').isChecked(), false);
  assert.equal(await p.page.locator('#luld-checkbox').isChecked(), false);
  assert.equal(await p.page.locator('#settings-quic-url').getAttribute('placeholder'),
    'quic://relay.ombrel.io:4433');
  assert.deepEqual(
    await p.page.locator('#settings-protocol option').evaluateAll((os) => os.map((o) => [o.value, o.textContent])),
    [['ws', 'WebSocket'], ['quic', 'QUIC']]);
  assert.deepEqual(
    await p.page.locator('#book-fixed-table th').evaluateAll((ths) => ths.map((t) => [t.textContent, t.className])),
    [['Size', 'bid-side'], ['Exch', 'bid-side'], ['Bid', 'bid-side'], ['', 'sep-col'],
      ['Ask', 'ask-side'], ['Exch', 'ask-side'], ['Size', 'ask-side']]);
  assert.deepEqual(
    await p.page.locator('#tas-table th').evaluateAll((ths) => ths.map((t) => t.textContent)),
    ['Time', 'Price', 'Size', 'Exch']);

  // Not connected: the symbol input has the focus.
  assert.equal(await p.focusedId(), 'symbol-input');
});

test('the page is dark and fills the window without scroll bars', async () => {
  const p = await env.open();
  const styles = {
    'body': { backgroundColor: 'rgb(14, 14, 14)', color: 'rgb(236, 236, 236)', fontSize: '13px', userSelect: 'none' },
    '#toolbar': { backgroundColor: 'rgb(28, 28, 28)' },
    '#footer': { backgroundColor: 'rgb(20, 20, 20)', color: 'rgb(136, 136, 136)', fontSize: '11px' },
    '#status-dot': { backgroundColor: 'rgb(220, 50, 50)', width: '8px', height: '8px' },
    '#luld-dot': { backgroundColor: 'rgb(136, 136, 136)' },
    '#tob-bid': { color: 'rgb(0, 200, 80)', fontSize: '15px', fontWeight: '700' },
    '#tob-ask': { color: 'rgb(220, 50, 50)' },
    '#tas-panel': { width: '240px' },
    '#symbol-input': { width: '80px', fontSize: '18px', textTransform: 'uppercase' },
    '#version-badge': { fontSize: '10px', opacity: '0.4' },
  };
  for (const [sel, props] of Object.entries(styles)) {
    for (const [prop, want] of Object.entries(props)) assert.equal(await p.style(sel, prop), want, `${sel} ${prop}`);
  }
  assert.match(await p.style('body', 'fontFamily'), /Consolas.*Courier New.*monospace/);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
  const fits = await p.page.evaluate(() => ({
    scrollH: document.documentElement.scrollHeight,
    scrollW: document.documentElement.scrollWidth,
    footerBottom: document.getElementById('footer').getBoundingClientRect().bottom,
  }));
  assert.equal(fits.scrollH, 450);
  assert.equal(fits.scrollW, 760);
  assert.equal(fits.footerBottom, 450);
});

const startStates = [
  {
    name: 'a live connection with company data, stats hidden, always on top',
    state: {
      symbol: 'MSFT', connected: true, depth: 25, stats_visible: false, always_on_top: true,
      company_info: { long_name: 'Microsoft Corp', industry: 'Technology', category: 'Software' },
    },
    want: {
      input: 'MSFT', dot: 'connected', status: 'MSFT', button: 'Disconnect', buttonClass: 'connected',
      slider: '25', depthText: '25', company: 'Microsoft Corp | Technology / Software',
      statsShown: false, aot: true, focus: false,
    },
  },
  {
    name: 'connected without a symbol',
    state: { symbol: '', connected: true },
    want: {
      input: '', dot: 'connected', status: 'Connected', button: 'Disconnect', buttonClass: 'connected',
      slider: '10', depthText: '10', company: '', statsShown: true, aot: false, focus: false,
    },
  },
  {
    name: 'a stored depth of 5 keeps the slider at 10',
    state: { symbol: 'ABAT', depth: 5 },
    want: {
      input: 'ABAT', dot: 'disconnected', status: 'Disconnected', button: 'Connect', buttonClass: '',
      slider: '10', depthText: '5', company: '', statsShown: true, aot: false, focus: true,
    },
  },
  {
    name: 'a stored depth of 100 keeps the slider at 50',
    state: { depth: 100 },
    want: {
      input: '', dot: 'disconnected', status: 'Disconnected', button: 'Connect', buttonClass: '',
      slider: '50', depthText: '100', company: '', statsShown: true, aot: false, focus: true,
    },
  },
];

for (const c of startStates) {
  test(`start-up state: ${c.name}`, async () => {
    const p = await env.open({ state: c.state });
    const w = c.want;
    assert.equal(await p.page.locator('#symbol-input').inputValue(), w.input);
    assert.equal(await p.className('#status-dot'), w.dot);
    assert.equal(await p.text('#status-text'), w.status);
    assert.equal(await p.text('#connect-btn'), w.button);
    assert.equal(await p.className('#connect-btn'), w.buttonClass);
    assert.equal(await p.page.locator('#depth-slider').inputValue(), w.slider);
    assert.equal(await p.text('#depth-value'), w.depthText);
    assert.equal(await p.text('#company-info'), w.company);
    assert.equal(await p.isVisible('#stats-bar'), w.statsShown);
    assert.equal(await p.isVisible('#volume-bar'), w.statsShown);
    assert.equal(await p.page.locator('#stats-checkbox').isChecked(), w.statsShown);
    assert.equal(await p.page.locator('#aot-checkbox').isChecked(), w.aot);
    assert.equal(await p.page.locator('#luld-checkbox').isChecked(), false);
    assert.equal((await p.focusedId()) === 'symbol-input', w.focus);
    assert.deepEqual(p.pageErrors, []);
  });
}

test('a failed get_state keeps the load-time state and logs it', async () => {
  const p = await env.open({ replies: { get_state: { reject: 'backend gone' } } });
  assert.deepEqual(p.consoleErrors, ['init failed: backend gone']);
  assert.equal(await p.text('#status-text'), 'Disconnected');
  assert.equal(await p.text('#depth-value'), '10');
  assert.equal(await p.focusedId(), 'symbol-input');
  assert.equal(await p.text('#version-badge'), 'v' + VERSION);
});

test('a failed get_version leaves the badge empty', async () => {
  const p = await env.open({ replies: { get_version: { reject: 'no version' } } });
  assert.equal(await p.text('#version-badge'), '');
  assert.deepEqual(p.pageErrors, []);
  assert.deepEqual(p.consoleErrors, []);
});

test('company data from get_state holding markup is shown as text', async () => {
  const markup = '<img src=x id=injected>Evil & Co';
  const p = await env.open({ state: { company_info: { long_name: markup, industry: '', category: '<b>x</b>' } } });
  assert.equal(await p.text('#company-info'), markup + ' |  / <b>x</b>');
  assert.equal(await p.page.locator('#injected').count(), 0);
  assert.equal(await p.page.locator('#company-info *').count(), 0);
});
