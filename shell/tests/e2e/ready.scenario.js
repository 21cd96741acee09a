// Start-up timing: reports once the page is ready. The empty page is ready as soon as it exists;
// the workspace once the driver's start-up pass has run and the status line shows its first text.
(() => {
  const post = (message) => window.webkit.messageHandlers.quillmereProbe.postMessage(message);
  if (document.title === 'empty' && !document.getElementById('status-text')) {
    post({ event: 'ready', page: 'empty', done: true });
    return;
  }
  const ready = () =>
    document.getElementById('status-text')?.textContent === 'Load a depth map to begin.' &&
    document.getElementById('mode-navigate')?.classList.contains('is-active') === true;
  const finish = () => post({ event: 'ready', page: 'workspace', done: true });
  if (ready()) return finish();
  const observer = new MutationObserver(() => {
    if (!ready()) return;
    observer.disconnect();
    finish();
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
})();
