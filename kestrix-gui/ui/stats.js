// @ts-check
/*
 * The statistics bars above the ladder: pressure, its z-score, the
 * cumulative imbalances, upticks and downticks, volume and VWAP, from the
 * figures of depth-update. A value the update does not carry keeps its text.
 */
import { byId } from './dom.js';
import { fixed, fmtPrice, fmtVolume, isNumber, signed } from './format.js';

const statsBar = byId('stats-bar');
const volumeBar = byId('volume-bar');

const STAT_IDS = [
  'stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20',
  'stat-cum5', 'stat-ticks', 'stat-vol', 'stat-vwap',
];

/**
 * @param {string} id
 * @param {string} text
 * @param {boolean} bull
 * @param {boolean} bear
 */
function setStat(id, text, bull, bear) {
  // Only what changed is written: ten updates a second mostly repeat a value.
  const el = byId(id);
  const cls = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
  if (el.textContent !== text) el.textContent = text;
  if (el.className !== cls) el.className = cls;
}

/** @param {import('./payloads.js').DepthUpdate} d a depth-update payload (an object) */
export function updateStats(d) {
  const p = d.pressure;
  if (isNumber(p)) setStat('stat-pressure', fixed(p, 2), p > 1.05, p < 0.95);

  const z = d.pressure_z;
  if (isNumber(z)) setStat('stat-zscore', signed(z, 2), z > 1, z < -1);
  else setStat('stat-zscore', '--', false, false);

  for (const key of /** @type {Array<'cum100' | 'cum20' | 'cum5'>} */ (['cum100', 'cum20', 'cum5'])) {
    const c = d[key];
    if (isNumber(c)) setStat('stat-' + key, signed(c, 1), c > 0.5, c < -0.5);
  }

  const up = d.upticks;
  const down = d.downticks;
  if (isNumber(up) && isNumber(down)) {
    setStat('stat-ticks', '\u2191' + up + ' \u2193' + down, up - down > 2, down - up > 2);
  }

  if (isNumber(d.total_volume) && d.total_volume > 0) {
    setStat('stat-vol', fmtVolume(d.total_volume), false, false);
  }
  if (isNumber(d.vwap) && d.vwap > 0) {
    setStat('stat-vwap', fmtPrice(d.vwap), false, false);
  }
}

export function resetStats() {
  for (const id of STAT_IDS) setStat(id, '--', false, false);
}

/** @param {boolean} visible */
export function setStatsBarsVisible(visible) {
  const display = visible ? 'flex' : 'none';
  statsBar.style.display = display;
  volumeBar.style.display = display;
}
