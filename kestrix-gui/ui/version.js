// @ts-check
/*
 * The version badge in the footer.
 */
import { invoke } from './backend.js';
import { byId } from './dom.js';

/** Asks the backend for its version text; the badge stays empty when that fails. */
export function showVersion() {
  const badge = byId('version-badge');
  invoke('get_version', {}).then(
    (version) => { badge.textContent = 'v' + version; },
    () => {});
}
