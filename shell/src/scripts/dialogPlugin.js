// alert shows nothing (its command is refused by the permission table); confirm asks natively
// and so returns a promise, which callers must await.
(() => {
  const internals = window.__HOST_INTERNALS__;
  if (!internals) return;
  const text = (value) => (value === undefined ? '' : String(value));
  window.alert = (message) => {
    internals.invoke('plugin:dialog|message', { message: text(message) }).catch(() => {});
  };
  window.confirm = async (message) => internals.invoke('plugin:dialog|confirm', { message: text(message) });
})();
