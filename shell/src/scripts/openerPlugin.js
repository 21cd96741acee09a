// Web, mail and phone links that ask for a new window go to the system's handler instead.
(() => {
  const internals = window.__HOST_INTERNALS__;
  if (!internals) return;
  const HANDED_OVER = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.hasAttribute('href')) return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!HANDED_OVER.includes(url.protocol)) return;
    event.preventDefault();
    internals.invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.error('open_url failed:', error));
  });
})();
