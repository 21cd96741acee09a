(() => {
  const host = window.__HOST__;
  if (!host || host.dialog) return;
  const invoke = window.__HOST_INTERNALS__.invoke;
  host.dialog = Object.freeze({
    save: (options) => invoke('plugin:dialog|save', { options }),
    confirm: (message) => invoke('plugin:dialog|confirm', { message: String(message) }),
  });
})();
