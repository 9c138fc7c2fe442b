// @ts-check
/*
 * Alerts: the bell in the toolbar with the count of alerts not yet seen, the
 * alerts panel (the rules: add, enable, remove; the history: time and
 * message, a click in a replay seeks there), the toast when one fires, and
 * "Alert at this price" from a right-click (or the A key) on a ladder price.
 * The rules live in the backend (list_alerts, add_alert, update_alert,
 * remove_alert, get_alert_history; events alert and alerts-state); this
 * module only shows them.
 */
import { errorText, invoke, listen } from './backend.js';
import { byId, isTextEntry } from './dom.js';
import { fmtClockTime } from './format.js';

const TOAST_MS = 4000;
const HISTORY_SHOWN = 200;

/**
 * @typedef {{ id: number, rule_id: number, kind: string, symbol: string, time_ms: number,
 *   message: string, value: number, count: number, over_bound: boolean, more?: number }} AlertFired
 * @typedef {{ id: number, kind: string, symbol: string, enabled: boolean, fired?: number,
 *   [key: string]: unknown }} AlertRuleShown
 */

const alerts = {
  unseen: 0,
  /** @type {AlertRuleShown[]} */
  rules: [],
  /** @type {AlertFired[]} */
  history: [],
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  toastTimer: undefined,
  /** @type {((t: number) => void) | null} */
  seek: null,
  /** @type {HTMLElement | null} */
  hoveredPrice: null,
};

/** @param {unknown} v @returns {v is AlertFired} */
function isFiring(v) {
  return !!v && typeof v === 'object' && typeof /** @type {any} */ (v).message === 'string' &&
    typeof /** @type {any} */ (v).time_ms === 'number';
}

function renderBell() {
  const count = byId('alerts-count');
  count.textContent = alerts.unseen > 99 ? '99+' : String(alerts.unseen);
  count.classList.toggle('hidden', alerts.unseen === 0);
  byId('alerts-btn').setAttribute('aria-label', alerts.unseen ? `Alerts, ${alerts.unseen} new` : 'Alerts');
}

/** A rule's condition in words, for the panel's list. @param {AlertRuleShown} r */
export function ruleText(r) {
  const p = /** @type {Record<string, any>} */ (r);
  switch (r.kind) {
    case 'price_above': return `${p.source === 'last' ? 'last' : p.source} \u2265 ${p.price}`;
    case 'price_below': return `${p.source === 'last' ? 'last' : p.source} \u2264 ${p.price}`;
    case 'big_print': return p.size > 0 ? `print \u2265 ${p.size}` : 'big print (auto)';
    case 'level_size': return `${p.side} ${p.price} \u2265 ${p.size}`;
    case 'level_pulled': return `${p.side} ${p.price} pulled (${p.size})`;
    case 'spread_above': return `spread > ${p.spread}`;
    case 'pressure_z': return `pressure z ${'above' in p ? '> ' + p.above : '< ' + p.below}`;
    case 'imbalance': return `cum20 ${'above' in p ? '> ' + p.above : '< ' + p.below}`;
    case 'luld_near': return `within ${p.percent}% of LULD`;
    case 'feed': return `feed ${p.state}`;
    default: return r.kind;
  }
}

function renderRules() {
  const list = byId('alerts-rules');
  list.replaceChildren();
  for (const r of alerts.rules) {
    const li = document.createElement('li');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = r.enabled;
    box.setAttribute('aria-label', 'Enabled');
    box.addEventListener('change', () => {
      // The rule's own fields: the session's counts are not a rule's.
      const rule = /** @type {Record<string, unknown>} */ ({ ...r, enabled: box.checked });
      delete rule.fired;
      delete rule.over_bound;
      delete rule.armed;
      invoke('update_alert', rule).catch((e) => showError(errorText(e)));
    });
    const text = document.createElement('span');
    text.className = 'alert-rule-text';
    text.textContent = `${r.symbol} ${ruleText(r)}` + (r.fired ? ` (${r.fired})` : '');
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '\u2715';
    remove.title = 'Remove';
    remove.setAttribute('aria-label', 'Remove');
    remove.addEventListener('click', () => {
      invoke('remove_alert', { id: r.id }).catch((e) => showError(errorText(e)));
    });
    li.append(box, text, remove);
    list.appendChild(li);
  }
}

function renderHistory() {
  const list = byId('alerts-history');
  list.replaceChildren();
  for (const f of alerts.history.slice(-HISTORY_SHOWN).reverse()) {
    const li = document.createElement('li');
    const time = document.createElement('span');
    time.className = 'alert-time';
    time.textContent = fmtClockTime(f.time_ms);
    const msg = document.createElement('span');
    msg.textContent = f.message + (f.more ? ` (+${f.more})` : '');
    li.append(time, msg);
    if (alerts.seek) {
      li.classList.add('seekable');
      li.title = 'Go there in the replay';
      const seek = alerts.seek;
      li.addEventListener('click', () => seek(f.time_ms));
    }
    list.appendChild(li);
  }
}

/** @param {string} text */
function showError(text) {
  byId('alerts-error').textContent = text;
}

/** @param {AlertFired} f */
function showToast(f) {
  const toast = byId('alert-toast');
  toast.textContent = f.message;
  toast.classList.remove('hidden');
  clearTimeout(alerts.toastTimer);
  alerts.toastTimer = setTimeout(() => toast.classList.add('hidden'), TOAST_MS);
}

/** @param {unknown} payload */
function onAlert(payload) {
  if (!isFiring(payload)) return;
  alerts.history.push(payload);
  if (alerts.history.length > 500) alerts.history.shift();
  if (byId('alerts-panel').classList.contains('hidden')) alerts.unseen++;
  // The rule's count as the alert tells it (alerts-state comes with changes of the rules only).
  const rule = alerts.rules.find((r) => r.id === payload.rule_id);
  if (rule) {
    rule.fired = payload.count;
    renderRules();
  }
  renderBell();
  renderHistory();
  showToast(payload);
}

/** @param {unknown} payload */
function onState(payload) {
  const p = /** @type {any} */ (payload);
  if (!p || !Array.isArray(p.rules)) return;
  alerts.rules = p.rules;
  /** @type {HTMLInputElement} */ (byId('alerts-muted')).checked = !!p.muted;
  renderRules();
}

export function openAlerts() {
  byId('alerts-panel').classList.remove('hidden');
  alerts.unseen = 0;
  renderBell();
  invoke('get_alert_history').then((h) => {
    if (Array.isArray(h)) {
      alerts.history = h.filter(isFiring);
      renderHistory();
    }
  }).catch(() => {});
}

export function closeAlerts() {
  byId('alerts-panel').classList.add('hidden');
}

/** @returns {boolean} */
export function alertsShown() {
  return !byId('alerts-panel').classList.contains('hidden');
}

// The add form: a kind, a number and the symbol ("" = the connection's).
async function addFromForm() {
  const kind = /** @type {HTMLSelectElement} */ (byId('alert-kind')).value;
  const value = Number(/** @type {HTMLInputElement} */ (byId('alert-value')).value);
  const symbol = /** @type {HTMLInputElement} */ (byId('alert-symbol')).value.trim();
  /** @type {Record<string, unknown>} */
  const rule = { kind };
  if (kind === 'price_above' || kind === 'price_below') rule.price = value;
  else if (kind === 'big_print') rule.size = Math.max(0, Math.floor(value));
  else if (kind === 'spread_above') rule.spread = value;
  else if (kind === 'luld_near') rule.percent = value;
  else if (kind === 'pressure_z') rule.above = value;
  if (symbol) rule.symbol = symbol;
  try {
    await invoke('add_alert', rule);
    showError('');
  } catch (e) {
    showError(errorText(e));
  }
}

/**
 * "Alert at this price": a bid price alerts when the last print falls to
 * it, an ask price when it rises to it.
 * @param {HTMLElement} cell
 */
export function alertAtPrice(cell) {
  const price = Number((cell.textContent || '').replace(/,/g, ''));
  if (!(price > 0)) return Promise.resolve();
  const kind = cell.classList.contains('bid-price') ? 'price_below' : 'price_above';
  return invoke('add_alert', { kind, price }).then(
    () => showToast(/** @type {AlertFired} */ ({ message: `Alert set at ${cell.textContent}`, time_ms: 0 })),
    (e) => showToast(/** @type {AlertFired} */ ({ message: errorText(e), time_ms: 0 })));
}

/** @param {EventTarget | null} t @returns {HTMLElement | null} */
function priceCell(t) {
  if (!(t instanceof HTMLElement)) return null;
  const cell = t.closest('td.bid-price, td.ask-price');
  return cell instanceof HTMLElement && cell.textContent ? cell : null;
}

function hideMenu() {
  byId('price-menu').classList.add('hidden');
}

/**
 * @param {{ seekTo: ((t: number) => void) | null }} hooks  seekTo: set while a replay runs
 */
export function setAlertSeek(hooks) {
  alerts.seek = hooks.seekTo;
  renderHistory();
}

export function wireAlerts() {
  listen('alert', onAlert);
  listen('alerts-state', onState);
  byId('alerts-btn').addEventListener('click', () => (alertsShown() ? closeAlerts() : openAlerts()));
  byId('alerts-close').addEventListener('click', closeAlerts);
  byId('alert-add').addEventListener('click', () => { addFromForm(); });
  byId('alerts-muted').addEventListener('change', () => {
    invoke('set_alerts_muted', { muted: /** @type {HTMLInputElement} */ (byId('alerts-muted')).checked }).catch((e) => showError(errorText(e)));
  });
  byId('alert-toast').addEventListener('click', openAlerts);
  const book = byId('book-table');
  /** @type {HTMLElement | null} */
  let menuCell = null;
  book.addEventListener('contextmenu', (e) => {
    const cell = priceCell(e.target);
    if (!cell) return;
    e.preventDefault();
    menuCell = cell;
    const menu = byId('price-menu');
    menu.style.left = e.clientX + 'px';
    menu.style.top = e.clientY + 'px';
    menu.classList.remove('hidden');
  });
  book.addEventListener('mouseover', (e) => { alerts.hoveredPrice = priceCell(e.target); });
  book.addEventListener('mouseleave', () => { alerts.hoveredPrice = null; });
  byId('price-menu-alert').addEventListener('click', () => {
    hideMenu();
    if (menuCell) alertAtPrice(menuCell);
  });
  document.addEventListener('click', (e) => {
    if (!(e.target instanceof Node) || !byId('price-menu').contains(e.target)) hideMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') hideMenu();
    if ((e.key === 'a' || e.key === 'A') && !e.ctrlKey && !e.altKey && !e.metaKey && !isTextEntry(e.target) &&
        alerts.hoveredPrice) {
      alertAtPrice(alerts.hoveredPrice);
    }
  });
  invoke('list_alerts').then(onState).catch(() => {});
  renderBell();
}
