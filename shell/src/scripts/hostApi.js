// The global API object; `core.invoke` forwards to the call bridge with the same arguments.
(() => {
  const internals = window.__HOST_INTERNALS__;
  if (!internals || Object.prototype.hasOwnProperty.call(window, '__HOST__')) return;
  const invoke = (...args) => internals.invoke(...args);
  Object.defineProperty(window, '__HOST__', {
    value: { core: Object.freeze({ invoke }) },
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
