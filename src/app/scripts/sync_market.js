// Asks the page to sync its market data.
window.dispatchEvent(new Event('larkspire:sync-market')); void 0
