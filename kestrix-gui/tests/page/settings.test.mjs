// The settings dialog: loading the fields, the eye button, Save and Cancel,
// closing by the dimmed area, failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

async function fields(p) {
  const v = (sel) => p.page.locator(sel).inputValue();
  return {
    remote: await v('#settings-remote'),
    apiKey: await v('#settings-apikey'),
    protocol: await v('#settings-protocol'),
    quicUrl: await v('#settings-quic-url'),
  };
}

async function openDialog(p) {
  await p.page.click('#settings-btn');
  await p.flush();
  assert.equal(await p.isVisible('#settings-overlay'), true);
}

// [get_settings reply, fields shown]
const LOADS = [
  [{ remote: 'wss://relay.ombrel.io/ws', api_key: 'abc', protocol: 'quic', quic_url: 'quic://relay.ombrel.io:4433' },
    { remote: 'wss://relay.ombrel.io/ws', apiKey: 'abc', protocol: 'quic', quicUrl: 'quic://relay.ombrel.io:4433' }],
  [{ remote: 'wss://r/ws', api_key: '', protocol: '', quic_url: '' },
    { remote: 'wss://r/ws', apiKey: '', protocol: 'ws', quicUrl: '' }],
  [{ remote: 'wss://r/ws', api_key: '', protocol: 'tcp', quic_url: '' },
    { remote: 'wss://r/ws', apiKey: '', protocol: 'ws', quicUrl: '' }],
  [{ remote: 'wss://r/ws', api_key: ' spaced key ', protocol: 'ws' },
    { remote: 'wss://r/ws', apiKey: ' spaced key ', protocol: 'ws', quicUrl: '' }],
];

test('opening loads the fields from get_settings and focuses the key', async () => {
  const p = await env.open();
  for (const [reply, want] of LOADS) {
    await p.reply('get_settings', { resolve: reply });
    await openDialog(p);
    assert.deepEqual(await fields(p), want, JSON.stringify(reply));
    assert.equal(await p.focusedId(), 'settings-apikey');
    await p.page.click('#settings-cancel');
    assert.equal(await p.isVisible('#settings-overlay'), false);
  }
  assert.equal(await p.page.locator('#settings-apikey').getAttribute('type'), 'password');
  assert.equal(await p.page.locator('#settings-quic-url').getAttribute('placeholder'), 'quic://relay.ombrel.io:4433');
});

test('a failed get_settings is logged and the dialog opens with what the fields held', async () => {
  const p = await env.open();
  await openDialog(p);
  await p.page.click('#settings-cancel');
  await p.reply('get_settings', { reject: 'state locked' });
  await openDialog(p);
  assert.deepEqual(p.consoleErrors, ['get_settings failed: state locked']);
  assert.equal(await p.page.locator('#settings-remote').inputValue(), 'wss://relay.ombrel.io/ws');
  assert.equal(await p.focusedId(), 'settings-apikey');
});

test('the dialog looks as designed', async () => {
  const p = await env.open();
  await openDialog(p);
  const want = {
    '.modal-dialog': { width: '420px', backgroundColor: 'rgb(28, 28, 28)', borderTopColor: 'rgb(58, 58, 58)', borderTopLeftRadius: '4px' },
    '#settings-overlay': { backgroundColor: 'rgba(0, 0, 0, 0.65)', position: 'fixed' },
    '.modal-header': { fontSize: '12px', color: 'rgb(136, 136, 136)' },
    '.modal-label': { fontSize: '10px', textTransform: 'uppercase' },
    '#settings-save': { color: 'rgb(0, 200, 80)', borderTopColor: 'rgb(0, 200, 80)' },
    '#settings-apikey': { paddingRight: '28px' },
  };
  for (const [sel, props] of Object.entries(want)) {
    for (const [prop, value] of Object.entries(props)) {
      assert.equal(await p.page.locator(sel).first().evaluate((el, q) => getComputedStyle(el)[q], prop), value, `${sel} ${prop}`);
    }
  }
  assert.deepEqual(
    await p.page.locator('.modal-label').evaluateAll((ls) => ls.map((l) => l.textContent)),
    ['L2 WebSocket URL', 'API Key', 'Protocol', 'QUIC URL']);
  assert.equal(await p.text('.modal-header'), 'Connection Settings');
  assert.deepEqual(await p.page.locator('.modal-footer button').evaluateAll((bs) => bs.map((b) => b.textContent)), ['Save', 'Cancel']);
});

test('eye button switches the key between hidden and shown, across reopening', async () => {
  const p = await env.open();
  await openDialog(p);
  const key = p.page.locator('#settings-apikey');
  const eye = p.page.locator('#apikey-toggle');
  assert.equal(await eye.textContent(), '\u{1F441}');
  assert.equal(await eye.getAttribute('title'), 'Show/hide key');
  await eye.click();
  assert.equal(await key.getAttribute('type'), 'text');
  assert.equal(await eye.getAttribute('title'), 'Hide key');
  await p.page.click('#settings-cancel');
  await openDialog(p);
  assert.equal(await key.getAttribute('type'), 'text');
  await eye.click();
  assert.equal(await key.getAttribute('type'), 'password');
  assert.equal(await eye.getAttribute('title'), 'Show key');
  assert.equal(await p.isVisible('#settings-overlay'), true);
});

test('Save trims the URLs but not the key, holds the button and closes on success', async () => {
  const p = await env.open({ replies: { save_settings: { hold: true } } });
  await openDialog(p);
  await p.page.fill('#settings-remote', '  wss://relay.example/ws\t');
  await p.page.fill('#settings-apikey', ' secret key ');
  await p.page.selectOption('#settings-protocol', 'quic');
  await p.page.fill('#settings-quic-url', ' quic://relay.example:4433 ');
  await p.page.click('#settings-save');
  assert.deepEqual((await p.calls('save_settings')).map((c) => c.args), [{
    remote: 'wss://relay.example/ws',
    apiKey: ' secret key ',
    protocol: 'quic',
    quicUrl: 'quic://relay.example:4433',
  }]);
  assert.equal(await p.page.locator('#settings-save').isDisabled(), true);
  assert.equal(await p.isVisible('#settings-overlay'), true);
  await p.settle('save_settings', { resolve: null });
  assert.equal(await p.isVisible('#settings-overlay'), false);
  assert.equal(await p.page.locator('#settings-save').isEnabled(), true);
  assert.deepEqual(p.alerts, []);
  // Saving does not reconnect from the page.
  assert.deepEqual(await p.calls('connect'), []);
});

test('a failed Save shows an alert and keeps the dialog with the entries', async () => {
  const p = await env.open({ replies: { save_settings: { reject: 'Permission denied (os error 13)' } } });
  await openDialog(p);
  await p.page.fill('#settings-apikey', 'typed');
  await p.page.click('#settings-save');
  await p.flush();
  assert.deepEqual(p.alerts, ['Failed to save settings: Permission denied (os error 13)']);
  assert.equal(await p.isVisible('#settings-overlay'), true);
  assert.equal(await p.page.locator('#settings-apikey').inputValue(), 'typed');
  assert.equal(await p.page.locator('#settings-save').isEnabled(), true);
});

test('a click on the dimmed area closes; a click inside the dialog does not', async () => {
  const p = await env.open();
  await openDialog(p);
  for (const sel of ['.modal-header', '.modal-body', '.modal-footer', '#settings-remote', '.modal-label']) {
    await p.page.locator(sel).first().click();
    assert.equal(await p.isVisible('#settings-overlay'), true, sel);
  }
  // A selection dragged from a field out onto the dimmed area keeps it open.
  const box = await p.page.locator('#settings-remote').boundingBox();
  await p.page.mouse.move(box.x + 5, box.y + 5);
  await p.page.mouse.down();
  await p.page.mouse.move(5, 440);
  await p.page.mouse.up();
  assert.equal(await p.isVisible('#settings-overlay'), true);
  await p.page.mouse.click(5, 440);
  assert.equal(await p.isVisible('#settings-overlay'), false);
  // Edits are not kept beyond the fields: reopening reloads from the backend.
  await p.page.click('#settings-btn');
  await p.flush();
  assert.equal((await p.calls('get_settings')).length, 2);
});

// The filtered delta's size (cvd_min_size): shown from get_prefs, saved with
// set_flow_prefs only when changed, empty for the big-print size, refused
// with a message when not a size.
test('the CVD filter size field', async () => {
  const p = await env.open({ replies: { get_prefs: { resolve: { heatmap: false, big_print_size: 0, tape_min_size: 0, cvd_min_size: 300 } } } });
  await p.flush();
  const save = async (text) => {
    await p.page.click('#settings-btn');
    await p.flush();
    const shown = await p.page.inputValue('#settings-cvd-min');
    if (text !== null) await p.page.fill('#settings-cvd-min', text);
    await p.page.click('#settings-save');
    await p.flush();
    return shown;
  };
  assert.equal(await save(null), '300');
  assert.deepEqual(await p.calls('set_flow_prefs'), [], 'unchanged: nothing saved');
  assert.equal(await save(' 1500.7 '), '300');
  assert.equal(await save(''), '1500');
  assert.deepEqual((await p.calls('set_flow_prefs')).map((c) => c.args.cvdMinSize), [1500, 0]);
  for (const bad of ['-3', 'abc', '1e999']) {
    await save(bad);
    assert.match(String(p.alerts.at(-1)), /CVD filter size must be a whole number of shares/);
    assert.equal(await p.isVisible('#settings-overlay'), true, 'the dialog stays open');
    await p.page.click('#settings-cancel');
  }
  assert.equal((await p.calls('set_flow_prefs')).length, 2);
  assert.deepEqual(await p.calls('save_prefs'), []);
});
