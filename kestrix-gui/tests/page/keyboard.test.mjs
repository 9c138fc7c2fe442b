// Keyboard rules, tried in order: the symbol input's own keys, then Ctrl+,
// and Escape anywhere, then the depth keys and Ctrl+W outside the input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.teardown(); });

async function focusOn(p, where) {
  if (where === 'symbol') await p.page.focus('#symbol-input');
  else if (where === 'nothing') await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
  else if (where === 'slider') await p.page.focus('#depth-slider');
}

// Probes registered after the page's own listeners see whether the default
// action was suppressed: one on window, which sees every key that was not
// stopped, and one on the symbol input for the keys stopped there.
async function installProbes(p) {
  await p.page.evaluate(() => {
    window.__probe = { input: [], window: [] };
    const modifier = (e) => ['Control', 'Shift', 'Alt', 'Meta'].includes(e.key);
    document.getElementById('symbol-input').addEventListener('keydown', (e) => {
      if (!modifier(e)) window.__probe.input.push(e.defaultPrevented);
    });
    window.addEventListener('keydown', (e) => {
      if (!modifier(e)) window.__probe.window.push(e.defaultPrevented);
    });
  });
}

async function defaultPrevented(p) {
  const probe = await p.page.evaluate(() => window.__probe);
  return probe.window.length ? probe.window : probe.input;
}

// [focus, key, expected]. expected: commands sent (besides get_settings for
// the dialog), dialog shown after, depth value after, symbol input value
// after, default suppressed.
const CASES = [
  ['symbol', 'Control+w', { cmds: ['close_window'], dialog: false, depth: '10', input: '', prevented: true }],
  ['symbol', 'Control+Shift+W', { cmds: [], dialog: false, depth: '10', input: '', prevented: false }],
  ['symbol', '+', { cmds: [], dialog: false, depth: '10', input: '+', prevented: false }],
  ['symbol', '=', { cmds: [], dialog: false, depth: '10', input: '=', prevented: false }],
  ['symbol', '-', { cmds: [], dialog: false, depth: '10', input: '-', prevented: false }],
  ['symbol', 'Escape', { cmds: ['get_settings'], dialog: true, depth: '10', input: '', prevented: false }],
  ['symbol', 'Control+Comma', { cmds: ['get_settings'], dialog: true, depth: '10', input: '', prevented: true }],
  ['nothing', 'Control+w', { cmds: ['close_window'], dialog: false, depth: '10', input: '', prevented: true }],
  ['nothing', 'Control+Shift+W', { cmds: [], dialog: false, depth: '10', input: '', prevented: false }],
  ['nothing', '+', { cmds: [], dialog: false, depth: '11', input: '', prevented: false }],
  ['nothing', '=', { cmds: [], dialog: false, depth: '11', input: '', prevented: false }],
  ['nothing', '-', { cmds: [], dialog: false, depth: '10', input: '', prevented: false }],
  ['nothing', 'Escape', { cmds: ['get_settings'], dialog: true, depth: '10', input: '', prevented: false }],
  ['nothing', 'Control+Comma', { cmds: ['get_settings'], dialog: true, depth: '10', input: '', prevented: true }],
  ['slider', '+', { cmds: [], dialog: false, depth: '11', input: '', prevented: false }],
  ['slider', 'Control+w', { cmds: ['close_window'], dialog: false, depth: '10', input: '', prevented: true }],
];

for (const [where, key, want] of CASES) {
  test(`focus in ${where}: ${key}`, async () => {
    const p = await env.open();
    await focusOn(p, where);
    await installProbes(p);
    await p.clearCalls();
    await p.page.keyboard.press(key);
    await p.flush();
    assert.deepEqual((await p.calls()).map((c) => c.cmd), want.cmds);
    assert.equal(await p.isVisible('#settings-overlay'), want.dialog);
    assert.equal(await p.text('#depth-value'), want.depth);
    assert.equal(await p.page.locator('#symbol-input').inputValue(), want.input);
    assert.deepEqual(await defaultPrevented(p), [want.prevented]);
  });
}

test('Enter in the symbol input connects', async () => {
  const p = await env.open();
  await p.page.type('#symbol-input', 'abat');
  await p.clearCalls();
  await p.page.keyboard.press('Enter');
  assert.deepEqual(await p.calls(), [{ cmd: 'connect', args: { symbol: 'ABAT', depth: 10 } }]);
});

test('Escape toggles the dialog, from any focus', async () => {
  const p = await env.open();
  await p.page.keyboard.press('Escape');
  await p.flush();
  assert.equal(await p.isVisible('#settings-overlay'), true);
  assert.equal(await p.focusedId(), 'settings-apikey');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.isVisible('#settings-overlay'), false);
  await p.page.focus('#depth-slider');
  await p.page.keyboard.press('Escape');
  await p.flush();
  assert.equal(await p.isVisible('#settings-overlay'), true);
  assert.equal((await p.calls('get_settings')).length, 2);
});

test('Ctrl+, while the dialog is open reloads its fields', async () => {
  const p = await env.open();
  await p.page.keyboard.press('Control+Comma');
  await p.flush();
  await p.page.fill('#settings-remote', 'wss://edited.example/ws');
  await p.reply('get_settings', { resolve: { remote: 'wss://fresh.example/ws', api_key: 'k', protocol: 'quic', quic_url: 'quic://q.example:4433' } });
  await p.page.keyboard.press('Control+Comma');
  await p.flush();
  assert.equal((await p.calls('get_settings')).length, 2);
  assert.equal(await p.page.locator('#settings-remote').inputValue(), 'wss://fresh.example/ws');
  assert.equal(await p.page.locator('#settings-protocol').inputValue(), 'quic');
  assert.equal(await p.isVisible('#settings-overlay'), true);
});

test('typing "+", "=" and "-" in a settings field leaves the depth alone', async () => {
  const p = await env.open({ clock: true });
  await p.page.keyboard.press('Escape');
  await p.flush();
  await p.page.fill('#settings-remote', '');
  await p.page.focus('#settings-remote');
  await p.page.keyboard.type('wss://relay-1.example/a=b+c');
  await p.page.focus('#settings-apikey');
  await p.page.keyboard.type('key-with-dashes');
  await p.page.clock.runFor(1000);
  assert.equal(await p.page.locator('#settings-remote').inputValue(), 'wss://relay-1.example/a=b+c');
  assert.equal(await p.text('#depth-value'), '10');
  assert.equal(await p.page.locator('#depth-slider').inputValue(), '10');
  assert.deepEqual(await p.calls('set_depth'), []);
});
