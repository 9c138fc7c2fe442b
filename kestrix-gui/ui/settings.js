// @ts-check
/*
 * The settings dialog and the view preferences.
 *
 * The dialog edits the connection settings (get_settings, save_settings: the
 * settings file) and two view preferences, the big-print size and the tape's
 * minimum size. The view preferences (those two and whether the heatmap is
 * on) live in the preferences file, read with get_prefs and written with
 * save_prefs; this module holds them and hands them to the tape and the
 * heatmap (see wireSettings).
 */
import { errorText, invoke } from './backend.js';
import { byId } from './dom.js';
import { isNumber, plainNumber } from './format.js';
import { loadReadabilityFields, saveReadabilityFields } from './readability.js';

const settingsBtn = /** @type {HTMLButtonElement} */ (byId('settings-btn'));
const settingsOverlay = byId('settings-overlay');
const settingsRemote = /** @type {HTMLInputElement} */ (byId('settings-remote'));
const settingsApiKey = /** @type {HTMLInputElement} */ (byId('settings-apikey'));
const apiKeyToggle = byId('apikey-toggle');
const settingsProtocol = /** @type {HTMLSelectElement} */ (byId('settings-protocol'));
const settingsQuicUrl = /** @type {HTMLInputElement} */ (byId('settings-quic-url'));
const settingsSave = /** @type {HTMLButtonElement} */ (byId('settings-save'));
const settingsCancel = byId('settings-cancel');
const bigPrintField = /** @type {HTMLInputElement} */ (byId('settings-big-print'));
const tapeMinField = /** @type {HTMLInputElement} */ (byId('settings-tape-min'));
const cvdMinField = /** @type {HTMLInputElement} */ (byId('settings-cvd-min'));
const tapeSideBox = /** @type {HTMLInputElement} */ (byId('settings-tape-side'));
const ladderFlowBox = /** @type {HTMLInputElement} */ (byId('settings-ladder-flow'));

let locked = false; // a recording plays: no settings

// ---- preferences ----

const prefs = { heatmap: false, big_print_size: 0, tape_min_size: 0 };
// The traded flow's options, saved apart (set_flow_prefs) so that the view's
// save_prefs keeps its three keys.
const flowPrefs = { tape_by_side: false, ladder_flow: false, cvd_min_size: 0 };

/**
 * Who is told of the preferences (wireSettings).
 * @typedef {{ tape(bigPrintSize: number, tapeMinSize: number): void, heatmap(on: boolean): void,
 *   readability?(textSize: unknown, readableLadder: unknown): void,
 *   flow?(tapeBySide: boolean, ladderFlow: boolean): void }} PrefsUsers
 */
let users = /** @type {PrefsUsers} */ ({ tape() {}, heatmap() {} });

/** @param {import('./payloads.js').Prefs} p the view preferences (checked here) */
function applyPrefs(p) {
  if (!p || typeof p !== 'object') return;
  prefs.heatmap = p.heatmap === true;
  prefs.big_print_size = isNumber(p.big_print_size) && p.big_print_size > 0 ? Math.floor(p.big_print_size) : 0;
  prefs.tape_min_size = isNumber(p.tape_min_size) && p.tape_min_size > 0 ? Math.floor(p.tape_min_size) : 0;
  users.tape(prefs.big_print_size, prefs.tape_min_size);
  users.heatmap(prefs.heatmap);
  if (users.readability) users.readability(p.text_size, p.readable_ladder);
  applyFlowPrefs(p);
}

/** @param {{ tape_by_side?: boolean, ladder_flow?: boolean, cvd_min_size?: number }} p */
function applyFlowPrefs(p) {
  flowPrefs.tape_by_side = p.tape_by_side === true;
  flowPrefs.ladder_flow = p.ladder_flow === true;
  flowPrefs.cvd_min_size = isNumber(p.cvd_min_size) && p.cvd_min_size > 0 ? Math.floor(p.cvd_min_size) : 0;
  if (users.flow) users.flow(flowPrefs.tape_by_side, flowPrefs.ladder_flow);
}

function savePrefs() {
  return invoke('save_prefs', {
    heatmap: prefs.heatmap,
    bigPrintSize: prefs.big_print_size,
    tapeMinSize: prefs.tape_min_size,
  });
}

/**
 * The trader turned the heatmap on or off: kept in the preferences file.
 * @param {boolean} on
 */
export function saveHeatmapPref(on) {
  if (prefs.heatmap === on) return;
  prefs.heatmap = on;
  savePrefs().catch((e) => console.error('save_prefs failed:', errorText(e)));
}

/**
 * Dialog fields: empty or 0 means automatic (big print) or none (filter).
 * @param {HTMLInputElement} input
 * @returns {number | null} null: not a size
 */
function sizeFieldValue(input) {
  const text = input.value.trim();
  if (text === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : null;
}

function loadPrefsFields() {
  loadReadabilityFields();
  bigPrintField.value = prefs.big_print_size > 0 ? String(prefs.big_print_size) : '';
  tapeMinField.value = prefs.tape_min_size > 0 ? String(prefs.tape_min_size) : '';
  cvdMinField.value = flowPrefs.cvd_min_size > 0 ? String(flowPrefs.cvd_min_size) : '';
  tapeSideBox.checked = flowPrefs.tape_by_side;
  ladderFlowBox.checked = flowPrefs.ladder_flow;
}

// Saves the dialog's preference fields when they changed; rejects with a
// text for a value that is not a size.
async function savePrefsFields() {
  const big = sizeFieldValue(bigPrintField);
  const min = sizeFieldValue(tapeMinField);
  const cvdMin = sizeFieldValue(cvdMinField);
  if (big === null) throw 'Big print size must be a whole number of shares (empty: automatic)';
  if (min === null) throw 'Tape minimum size must be a whole number of shares (empty: all prints)';
  if (cvdMin === null) throw 'CVD filter size must be a whole number of shares (empty: the big print size)';
  if (big !== prefs.big_print_size || min !== prefs.tape_min_size) {
    applyPrefs({ ...prefs, ...flowPrefs, big_print_size: big, tape_min_size: min });
    await savePrefs();
  }
  const flow = { tape_by_side: tapeSideBox.checked, ladder_flow: ladderFlowBox.checked, cvd_min_size: cvdMin };
  if (flow.tape_by_side === flowPrefs.tape_by_side && flow.ladder_flow === flowPrefs.ladder_flow &&
      flow.cvd_min_size === flowPrefs.cvd_min_size) return;
  applyFlowPrefs(flow);
  await invoke('set_flow_prefs', {
    tapeBySide: flow.tape_by_side,
    ladderFlow: flow.ladder_flow,
    cvdMinSize: flow.cvd_min_size,
  });
}

// ---- the dialog ----

export function settingsShown() {
  return !settingsOverlay.classList.contains('hidden');
}

export async function openSettings() {
  if (locked) return;
  try {
    const s = await invoke('get_settings');
    settingsRemote.value = plainNumber(s.remote);
    settingsApiKey.value = plainNumber(s.api_key);
    settingsProtocol.value = s.protocol ? String(s.protocol) : 'ws';
    // A value that is not one of the choices would leave the choice blank
    // and be saved as an empty protocol.
    if (settingsProtocol.selectedIndex < 0) settingsProtocol.value = 'ws';
    settingsQuicUrl.value = plainNumber(s.quic_url);
  } catch (e) {
    console.error('get_settings failed:', errorText(e));
  }
  settingsOverlay.classList.remove('hidden');
  settingsApiKey.focus();
}

export function closeSettings() {
  settingsOverlay.classList.add('hidden');
}

/**
 * No settings while a recording plays: the button is off and an open
 * dialog closes.
 * @param {boolean} on
 */
export function lockSettings(on) {
  locked = on;
  settingsBtn.disabled = on;
  if (on && settingsShown()) closeSettings();
}

function toggleApiKeyShown() {
  const show = settingsApiKey.type === 'password';
  settingsApiKey.type = show ? 'text' : 'password';
  apiKeyToggle.title = show ? 'Hide key' : 'Show key';
}

async function saveSettings() {
  settingsSave.disabled = true;
  try {
    await invoke('save_settings', {
      remote: settingsRemote.value.trim(),
      apiKey: settingsApiKey.value,
      protocol: settingsProtocol.value,
      quicUrl: settingsQuicUrl.value.trim(),
    });
    await savePrefsFields(); // big-print size and tape filter: the preferences file
    await saveReadabilityFields(); // text size and readable ladder: the same file
    closeSettings();
  } catch (e) {
    window.alert('Failed to save settings: ' + errorText(e));
  }
  settingsSave.disabled = false;
}

/** The dialog's buttons and its dimmed area. */
export function wireSettingsDialog() {
  settingsBtn.addEventListener('click', () => openSettings());
  settingsCancel.addEventListener('click', closeSettings);
  settingsSave.addEventListener('click', () => saveSettings());
  apiKeyToggle.addEventListener('click', toggleApiKeyShown);
  // Only a click that both starts and ends on the dimmed area closes the
  // dialog: a text selection dragged out of a field must not lose the edits.
  let pressedOnOverlay = false;
  settingsOverlay.addEventListener('mousedown', (e) => {
    pressedOnOverlay = e.target === settingsOverlay;
  });
  settingsOverlay.addEventListener('click', (e) => {
    if (e.target === settingsOverlay && pressedOnOverlay) closeSettings();
    pressedOnOverlay = false;
  });
}

/**
 * The preference fields of the dialog and the preferences themselves, read
 * once (get_prefs) and handed to their users.
 * @param {PrefsUsers} prefsUsers
 */
export function wirePrefs(prefsUsers) {
  users = prefsUsers;
  // The fields show the preferences whenever the dialog opens (by button or key).
  settingsBtn.addEventListener('click', loadPrefsFields);
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey && e.key === ',') || e.key === 'Escape') loadPrefsFields();
  }, true);
  invoke('get_prefs').then(applyPrefs, (e) => console.error('get_prefs failed:', errorText(e)));
}
