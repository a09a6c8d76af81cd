// Shows a route of the page (larkspireValues.route, a hash text such as
// "#/settings"), telling the page first.
(function (route) {
  window.larkspireRouteRequested = route;
  try { window.dispatchEvent(new CustomEvent('larkspire:show-route', { detail: route })); } catch (e) {}
  location.hash = route;
})(larkspireValues.route);
