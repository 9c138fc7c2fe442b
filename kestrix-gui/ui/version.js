// Version badge: asks the backend for its version text once the page script
// has loaded. The badge stays empty when the command fails.
'use strict';
(function () {
  const badge = document.getElementById('version-badge');
  try {
    Promise.resolve(window.kestrix.invoke('get_version', {})).then(
      (version) => { badge.textContent = 'v' + version; },
      () => {});
  } catch (e) {
    // No bridge: leave the badge empty.
  }
})();
