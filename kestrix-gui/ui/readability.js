// @ts-check
/*
 * Readability: the page's text size (80-200 %, Ctrl+mouse wheel in steps of
 * 10 %, Ctrl+0 back to 100 %; Ctrl++ and Ctrl+- stay the depth keys) and the
 * "readable ladder" (dark bold venue text on the level colours, tape text in
 * the primary colour on its tinted rows). Both live in the preferences file
 * (set_text_size, set_readable_ladder) and come with get_prefs; at 100 %
 * and off the page keeps its own look exactly.
 */
import { errorText, invoke } from './backend.js';
import { byId } from './dom.js';

export const MIN_TEXT_SIZE = 80;
export const MAX_TEXT_SIZE = 200;
const STEP = 10;

let textSize = 100;
let readable = false;

const sizeField = /** @type {HTMLInputElement} */ (byId('settings-text-size'));
const readableBox = /** @type {HTMLInputElement} */ (byId('settings-readable'));

function show() {
  // CSS zoom scales text and boxes alike, so the layout keeps its
  // proportions; the toolbar wraps when a larger size leaves it no room.
  document.body.style.zoom = textSize === 100 ? '' : String(textSize / 100);
  document.body.classList.toggle('text-zoomed', textSize !== 100);
  document.body.classList.toggle('readable-ladder', readable);
}

/**
 * From get_prefs (checked here): a size outside the range, or none, is 100 %.
 * @param {unknown} size
 * @param {unknown} readableLadder
 */
export function applyReadability(size, readableLadder) {
  textSize = typeof size === 'number' && Number.isInteger(size) && size >= MIN_TEXT_SIZE && size <= MAX_TEXT_SIZE
    ? size : 100;
  readable = readableLadder === true;
  show();
}

/** @param {number} percent */
function setTextSize(percent) {
  const next = Math.min(MAX_TEXT_SIZE, Math.max(MIN_TEXT_SIZE, Math.round(percent)));
  if (next === textSize) return;
  textSize = next;
  show();
  invoke('set_text_size', { percent: next }).catch((e) => console.error('set_text_size failed:', errorText(e)));
}

/** The dialog's fields as the preferences stand. */
export function loadReadabilityFields() {
  sizeField.value = String(textSize);
  readableBox.checked = readable;
}

/**
 * Saves the dialog's fields when they changed; rejects with a text for a
 * size that is not one.
 */
export async function saveReadabilityFields() {
  const n = Number(sizeField.value.trim());
  if (!Number.isInteger(n) || n < MIN_TEXT_SIZE || n > MAX_TEXT_SIZE) {
    throw 'Text size must be a whole number from ' + MIN_TEXT_SIZE + ' to ' + MAX_TEXT_SIZE + ' (%)';
  }
  if (n !== textSize) {
    textSize = n;
    show();
    await invoke('set_text_size', { percent: n });
  }
  if (readableBox.checked !== readable) {
    readable = readableBox.checked;
    show();
    await invoke('set_readable_ladder', { enabled: readable });
  }
}

export function wireReadability() {
  // Capture phase on the window: ahead of the heatmap's own wheel zoom.
  window.addEventListener('wheel', (e) => {
    if (!e.ctrlKey || e.deltaY === 0) return;
    e.preventDefault();
    e.stopPropagation();
    setTextSize(textSize + (e.deltaY < 0 ? STEP : -STEP));
  }, { capture: true, passive: false });
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && !e.altKey && !e.shiftKey && e.key === '0') {
      e.preventDefault();
      setTextSize(100);
    }
  });
}
