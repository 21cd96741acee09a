// Makes one WebGL context and lets it go. Chromium sets WebGL up in its graphics process for the first
// context a page asks for, and the asking thread waits for that (most of a second on a software
// renderer): asked here first, the page's own context comes at once. Answers whether it had one.
let context = null;
try {
  context = new OffscreenCanvas(1, 1).getContext('webgl2', { antialias: true, powerPreference: 'high-performance' });
} catch { /* no WebGL here */ }
postMessage(context ? 'ready' : 'none');
