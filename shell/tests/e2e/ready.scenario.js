// Start-up timing: reports once the page is ready. The empty page is ready as soon as it exists;
// the workspace once the driver has marked the end of its start-up on the root element.
(() => {
  const post = (message) => window.webkit.messageHandlers.quillmereProbe.postMessage(message);
  if (document.title === 'empty' && !document.getElementById('status-text')) {
    post({ event: 'ready', page: 'empty', done: true });
    return;
  }
  const ready = () => document.documentElement.dataset.workspaceReady === 'true';
  const finish = () => post({ event: 'ready', page: 'workspace', done: true });
  if (ready()) return finish();
  const observer = new MutationObserver(() => {
    if (!ready()) return;
    observer.disconnect();
    finish();
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
})();
