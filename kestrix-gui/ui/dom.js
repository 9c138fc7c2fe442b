// @ts-check
/*
 * Small helpers on the page's elements, shared by the modules.
 */

/**
 * The element with the given id. The page's ids are fixed in index.html, so
 * a module asks only for ids that are there.
 * @param {string} id
 * @returns {HTMLElement}
 */
export function byId(id) {
  return /** @type {HTMLElement} */ (document.getElementById(id));
}

/**
 * Appends a table cell with a text (none for '') and a class (none for '').
 * @param {HTMLTableRowElement} row
 * @param {string} text
 * @param {string} cls
 * @returns {HTMLTableCellElement}
 */
export function td(row, text, cls) {
  const cell = document.createElement('td');
  if (text !== '') cell.textContent = text;
  if (cls) cell.className = cls;
  row.appendChild(cell);
  return cell;
}

/**
 * Whether keys typed into the element are text: the text fields of the
 * settings dialog take "+", "=", "-", "h" and Space as typed characters,
 * never as the page's shortcuts.
 * @param {EventTarget | null} target
 * @returns {boolean}
 */
export function isTextEntry(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.tagName === 'TEXTAREA' || target.isContentEditable) return true;
  if (!(target instanceof HTMLInputElement)) return false;
  const type = target.type;
  return type !== 'checkbox' && type !== 'radio' && type !== 'range' && type !== 'button';
}
