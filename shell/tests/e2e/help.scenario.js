// Runs in the workspace page of the probe: opens the help pages as a user does, with real clicks,
// and reports what windows there are and what the help windows show. help.e2e.mjs sets the mode:
// "pages" walks the help windows through, "closeMain" closes the main window over an open manual.
(() => {
  if (location.pathname.startsWith('/help/')) return;  // the help windows share the page scripts
  const post = (message) => window.webkit.messageHandlers.quillmereProbe.postMessage(message);
  const ask = async (request) => JSON.parse(await window.webkit.messageHandlers.quillmereWindows.postMessage(request));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const MANUAL = 'Quillmere Brenlow User Manual';
  const ABOUT = 'About Quillmere Brenlow';
  const mode = __HELP_E2E_MODE__;

  const windows = () => ask({ windows: true });
  const titles = async () => (await windows()).map((w) => w.title).sort();
  // Polls until `accept` holds for the sorted titles, or the time is up; returns the last titles.
  const titlesWhen = async (accept, ms = 20000) => {
    let last = await titles();
    for (const end = Date.now() + ms; !accept(last) && Date.now() < end; last = await titles()) await sleep(50);
    return last;
  };
  const centreOf = (element) => {
    const r = element.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
  const clickHere = (element) => ask({ click: centreOf(element) });
  // A real click on the element that `selector` finds in the window titled `title`.
  const clickThere = async (title, selector) => {
    const at = await ask({ window: title, evaluate: `const r = document.querySelector(${JSON.stringify(selector)})
      .getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };` });
    return ask({ window: title, click: at });
  };

  // What a help window shows once its page and image have loaded, and what it can reach.
  const PAGE_STATE = `
    if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
    const image = document.querySelector('img');
    const call = await fetch('/__quillmere/invoke', { method: 'POST', body: '{}', headers: {
      'x-quillmere-invoke-command': 'plugin:dialog%7Cconfirm', 'x-quillmere-invoke-body': 'json' } });
    return { url: location.href, title: document.title, innerWidth,
      image: image && { src: image.getAttribute('src'), complete: image.complete, naturalWidth: image.naturalWidth },
      host: typeof window.__HOST__,  internals: typeof window.__HOST_INTERNALS__, invokeStatus: call.status };`;

  async function pages() {
    const results = { initial: await titles() };

    // New-window requests the shell must refuse, each from a real click, as window.open or as a
    // link with target "_blank"; the same opener then opens a help page, so the requests are real.
    const opener = Object.assign(document.createElement('button'), { textContent: 'open' });
    opener.style.cssText = 'position:fixed;left:8px;top:120px;z-index:99999;width:80px;height:30px';
    let target = '';
    opener.addEventListener('click', () => window.open(target, '_blank', 'noopener'));
    const link = Object.assign(document.createElement('a'), { textContent: 'link', target: '_blank' });
    link.style.cssText = 'position:fixed;left:8px;top:170px;z-index:99999;width:80px;height:30px;display:block';
    document.body.append(opener, link);
    const refused = [
      'https://example.invalid/help/user-manual.html',
      'app://other/help/user-manual.html',
      'app://localhost/index.html',
      'app://localhost/help/missing.html',
      'app://localhost/help/images/full-app-overview.png',
      'file:///etc/hostname',
      'about:blank',
    ];
    for (target of refused) {
      await clickHere(opener);
      await sleep(150);
    }
    for (const href of ['app://localhost/index.html', 'app://localhost/help/']) {
      link.href = href;
      await clickHere(link);
      await sleep(150);
    }
    await sleep(1500);
    results.afterRefused = await windows();
    target = new URL('help/about.html', location.href).href;
    await clickHere(opener);
    results.openerControl = await titlesWhen((t) => t.includes(ABOUT));
    await clickThere(ABOUT, '.back-editor-btn');
    results.afterControlClosed = await titlesWhen((t) => !t.includes(ABOUT));
    link.href = new URL('help/about.html', location.href).href;
    await clickHere(link);
    results.linkControl = await titlesWhen((t) => t.includes(ABOUT));
    await clickThere(ABOUT, '.back-editor-btn');
    await titlesWhen((t) => !t.includes(ABOUT));
    opener.remove();
    link.remove();

    // The user's path: Help, Help again, About, then each page's Close.
    await clickHere(document.getElementById('help-button'));
    results.afterHelp = await titlesWhen((t) => t.includes(MANUAL));
    results.manualWindow = (await windows()).find((w) => w.title === MANUAL);
    results.manual = await ask({ window: MANUAL, evaluate: PAGE_STATE });
    await clickHere(document.getElementById('help-button'));
    await sleep(1500);
    results.afterSecondHelp = await titles();
    await clickHere(document.getElementById('about-button'));
    results.afterAbout = await titlesWhen((t) => t.includes(ABOUT));
    results.about = await ask({ window: ABOUT, evaluate: PAGE_STATE });

    // A contents link moves within the page (and adds to its history); Close still closes it.
    await clickThere(MANUAL, 'a[href="#export"]');
    await sleep(300);
    results.manualAfterLink = await ask({ window: MANUAL, evaluate: 'return location.href;' });
    // Nor may the page take the window anywhere else.
    results.manualAfterLeaving = await ask({ window: MANUAL, evaluate: `location.href = '/index.html';
      await new Promise((r) => setTimeout(r, 500)); return location.href;` });
    await clickThere(MANUAL, '.back-editor-btn');
    results.afterManualClose = await titlesWhen((t) => !t.includes(MANUAL));
    await clickThere(ABOUT, '.back-editor-btn');
    results.afterAboutClose = await titlesWhen((t) => !t.includes(ABOUT));

    results.main = { url: location.href, status: document.getElementById('status-text')?.textContent };
    post({ event: 'results', results, done: true });
  }

  // Reports the windows and asks the main window to close; the shell's own exit ends the run.
  async function closeMain() {
    await clickHere(document.getElementById('help-button'));
    post({ event: 'opened', titles: await titlesWhen((t) => t.includes(MANUAL)) });
    await ask({ closeWindow: 'Quillmere Brenlow' });
  }

  const ready = () => document.documentElement.dataset.workspaceReady === 'true';
  const start = async () => {
    try {
      for (const end = Date.now() + 30000; !ready() && Date.now() < end;) await sleep(25);
      await (mode === 'closeMain' ? closeMain() : pages());
    } catch (error) {
      post({ event: 'error', message: `${error}\n${error && error.stack}`, done: true });
    }
  };
  start();
})();
