// Runs in the workspace page of the bridge test build; close.e2e.mjs sets the mode. A map is loaded
// and an accordion group opened with a real click; "dirty" and "busy" then run a relief cleanup.
// Then the main window is asked to close as by its close button: in "dirty" the first question is
// answered no, the page reports that it stayed, and asks to close again; in "busy" the page is
// busy when the request comes, and in "busyAgain" busy again right after each moment it is free; "busyTwice" asks twice while
// the page is busy. "hung" asks twice from a page that never answers again.
(async () => {
  const report = (message) => window.webkit.messageHandlers.quillmereE2e.postMessage(message);
  const ask = async (request) => JSON.parse(await window.webkit.messageHandlers.quillmereWindows.postMessage(request));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitFor = async (check, ms) => {
    for (const end = Date.now() + ms; Date.now() < end && !check();) await sleep(25);
    return check();
  };
  const MAIN = 'Quillmere Brenlow';
  const mode = __CLOSE_E2E_MODE__;
  // Sent without waiting for the answer, so that the page can be busy when the request arrives.
  const requestClose = () => window.webkit.messageHandlers.quillmereWindows.postMessage({ closeWindow: MAIN });
  try {
    if (!(await waitFor(() => document.documentElement.dataset.workspaceReady === 'true', 30000))) throw new Error('not ready');
    if (mode === 'hung') {
      report({ event: 'hanging' });
      requestClose();
      requestClose();
      for (;;);
    }
    const { workspace } = await import(new URL('workspace/workspaceDriver.js', location.href).href);
    const status = () => document.getElementById('status-text').textContent;
    const facts = async () => ({ dirty: workspace.state.isDirty, status: status(), windows: (await ask({ windows: true })).map((w) => w.title) });
    const clickOn = (element) => {
      element.scrollIntoView({ block: 'center' });  // as the user scrolls the panel to it
      const r = element.getBoundingClientRect();
      return ask({ click: { x: r.left + r.width / 2, y: r.top + r.height / 2 } });
    };

    const canvas = Object.assign(document.createElement('canvas'), { width: 40, height: 30 });
    const g = canvas.getContext('2d');
    g.fillStyle = '#202020';
    g.fillRect(0, 0, 40, 30);
    g.fillStyle = '#d0d0d0';
    g.fillRect(10, 8, 20, 14);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const input = document.getElementById('depth-input');
    const transfer = new DataTransfer();
    transfer.items.add(new File([blob], 'close map.png', { type: 'image/png' }));
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    if (!(await waitFor(() => status().startsWith('Loaded close map.png'), 20000))) throw new Error(`load: ${status()}`);

    // Opening an accordion group changes nothing that a project holds.
    const group = document.querySelector('[data-accordion-panel="relief"][data-accordion-group="improvements"]');
    await clickOn(group.querySelector('.accordion-toggle'));
    if (!(await waitFor(() => group.classList.contains('is-open'), 10000))) throw new Error('the group did not open');
    if (mode !== 'clean') {
      await clickOn(document.getElementById('relief-cleanup-light'));
      if (!(await waitFor(() => status() === 'Relief cleanup light.', 10000))) throw new Error(`cleanup: ${status()}`);
    }
    report({ event: 'edited', ...(await facts()) });

    // What the page holds once the first question has been answered and the page goes on.
    let asked = 0;
    if (mode === 'dirty') window.addEventListener('beforeunload', () => {
      asked += 1;
      const n = asked;
      setTimeout(async () => {
        if (n !== 1) return;
        report({ event: 'stayed', ...(await facts()) });
        await ask({ closeWindow: MAIN });
      }, 0);
    });
    if (mode === 'busyAgain') {
      // Free only for a moment between long tasks, as while a large map is worked on: the question
      // must wait for the page however its work is cut up, and No keeps the window.
      requestClose();
      const busy = () => { for (const end = Date.now() + 400; Date.now() < end;); };
      for (let n = 0; n < 4; n += 1) {
        busy();
        await sleep(0);
      }
      report({ event: 'stayed', ...(await facts()), done: true });
      return;
    }
    if (mode === 'busyTwice') {
      // Two close requests while the page is busy but alive: the second must not close it unasked.
      const askedToStay = new Promise((resolve) => window.addEventListener('beforeunload', resolve, { once: true }));
      requestClose();
      requestClose();
      for (const end = Date.now() + 1500; Date.now() < end;);
      await askedToStay;
      report({ event: 'stayed', ...(await facts()), done: true });
      return;
    }
    if (mode === 'busy') {
      // Busy past the moment the close request comes: the question must wait for the page, not skip it.
      requestClose();
      for (const end = Date.now() + 1500; Date.now() < end;);
      report({ event: 'free' });
      return;
    }
    await ask({ closeWindow: MAIN });
  } catch (error) {
    report({ event: 'error', message: `${error}\n${error && error.stack}`, done: true });
  }
})();
