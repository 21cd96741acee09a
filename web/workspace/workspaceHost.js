// Probes for the native shell's bridge. Without it the page runs as a plain web page.

/** The shell's global API object, or null. */
export function getHostApi(scope = globalThis) {
  try {
    const api = scope.__HOST__;
    return api && typeof api === 'object' ? api : null;
  } catch {
    return null;
  }
}

/** True when a bridge invoke function (and so the native save dialog) can be called. */
export function isHostFileSaveAvailable(scope = globalThis) {
  try {
    if (typeof scope.__HOST__?.core?.invoke === 'function') return true;
    return typeof scope.__HOST_INTERNALS__?.invoke === 'function';
  } catch {
    return false;
  }
}
