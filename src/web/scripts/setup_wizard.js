// Asks the page to open its setup wizard.
(function () {
  window.larkspireSetupRequested = true;
  window.dispatchEvent(new CustomEvent('larkspire:setup-wizard'));
})();
