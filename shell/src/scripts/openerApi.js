(() => {
  const host = window.__HOST__;
  if (!host || host.opener) return;
  const invoke = window.__HOST_INTERNALS__.invoke;
  host.opener = Object.freeze({ openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }) });
})();
