// @ts-check
/*
 * Number and time texts of the page.
 */

/**
 * A finite number (not NaN, not a string that looks like one).
 * @param {unknown} x
 * @returns {x is number}
 */
export function isNumber(x) {
  return typeof x === 'number' && Number.isFinite(x);
}

/**
 * Fixed-point text of x with `places` decimals, rounding to the nearest and,
 * between two equally near, to the larger. The rounding works on the
 * number's shortest decimal form (the digits the backend wrote in its JSON),
 * so 1.005 is a tie and gives 1.01, where toFixed would round the binary
 * value 1.00499999... down. '--' for anything but a finite number.
 * @param {unknown} x
 * @param {number} places
 * @returns {string}
 */
export function fixed(x, places) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return '--';
  const neg = x < 0;
  let units = '0'; // |x| * 10^places, rounded, as decimal digits
  if (x !== 0) {
    const m = /** @type {RegExpExecArray} */ (/^(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(Math.abs(x).toExponential()));
    const digits = m[1] + (m[2] || '');
    const keep = parseInt(m[3], 10) + 1 + places; // digits left of the cut
    if (keep >= 0) {
      let head = digits.slice(0, keep).padEnd(keep, '0');
      const next = keep < digits.length ? digits.charCodeAt(keep) - 48 : 0;
      const restNonZero = /[1-9]/.test(digits.slice(keep + 1));
      // A tie goes to the larger value: away from zero for positive x,
      // towards zero for negative x.
      if (next > 5 || (next === 5 && (restNonZero || !neg))) head = incrementDigits(head);
      units = head.replace(/^0+(?=\d)/, '') || '0';
    }
  }
  let text = units;
  if (places > 0) {
    text = units.padStart(places + 1, '0');
    text = text.slice(0, text.length - places) + '.' + text.slice(text.length - places);
  }
  return neg ? '-' + text : text;
}

/**
 * @param {string} s decimal digits
 * @returns {string} s + 1
 */
function incrementDigits(s) {
  const out = s.split('');
  let i = out.length - 1;
  while (i >= 0 && out[i] === '9') {
    out[i] = '0';
    i--;
  }
  if (i < 0) return '1' + out.join('');
  out[i] = String.fromCharCode(out[i].charCodeAt(0) + 1);
  return out.join('');
}

/**
 * A price: cents from a dollar up, four decimals below.
 * @param {unknown} p
 * @returns {string}
 */
export function fmtPrice(p) {
  return fixed(p, /** @type {number} */ (p) >= 1 ? 2 : 4);
}

/**
 * A volume: 3.3M, 284K, 950.
 * @param {number} v
 * @returns {string}
 */
export function fmtVolume(v) {
  if (v >= 1000000) return fixed(v / 1000000, 1) + 'M';
  if (v >= 1000) return fixed(v / 1000, 0) + 'K';
  return fixed(v, 0);
}

/**
 * @param {number} x
 * @param {number} places
 * @returns {string} with a '+' before positive values and zero
 */
export function signed(x, places) {
  return (x >= 0 ? '+' : '') + fixed(x, places);
}

/**
 * The text of a value as it came (null and absent: empty).
 * @param {unknown} n
 * @returns {string}
 */
export function plainNumber(n) {
  return n === null || n === undefined ? '' : String(n);
}

/**
 * Local wall-clock time HH:MM:SS of a Unix time in ms.
 * @param {number} unixMs
 * @returns {string}
 */
export function fmtClockTime(unixMs) {
  const d = new Date(unixMs);
  /** @param {number} n */
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}
