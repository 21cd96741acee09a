(() => {
  const host = window.__HOST__;
  if (!host || host.fs) return;
  const invoke = window.__HOST_INTERNALS__.invoke;
  host.fs = Object.freeze({
    writeFile: (path, data, options) => invoke('plugin:fs|write_file', data, {
      headers: { path: encodeURIComponent(path), options: JSON.stringify(options) },
    }),
  });
})();
