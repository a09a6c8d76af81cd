// Keeps the page's window-state classes in step (larkspireValues.fullScreen,
// larkspireValues.inactive).
(function (d) {
  d.classList.toggle('desk-fullscreen', larkspireValues.fullScreen);
  d.classList.toggle('desk-inactive', larkspireValues.inactive);
})(document.documentElement);
