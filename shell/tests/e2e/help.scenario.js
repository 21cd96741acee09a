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
  // Polls until `accept` holds for the sorted titles and returns them; past the bound it fails.
  const titlesWhen = async (accept, ms = 20000) => {
    let last = await titles();
    for (const end = Date.now() + ms; !accept(last); last = await titles()) {
      if (Date.now() > end) throw new Error(`the windows stayed ${JSON.stringify(last)}: ${accept}`);
      await sleep(50);
    }
    return last;
  };
  const centreOf = (element) => {
    const r = element.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
  const clickHere = (element) => ask({ click: centreOf(element) });
  // A real click, once the page has handled it: the listeners have run and, a task later, the element's
  // own action (a link's navigation) has been asked for too.
  const clickAndSee = async (element) => {
    const seen = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no click reached ${element.outerHTML}`)), 20000);
      const listener = (event) => {
        if (!element.contains(event.target)) return;
        window.removeEventListener('click', listener);
        clearTimeout(timer);
        resolve();
      };
      window.addEventListener('click', listener);
    });
    await clickHere(element);
    await seen;
    await sleep(0);
  };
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
    for (target of refused) await clickAndSee(opener);
    for (const href of ['app://localhost/index.html', 'app://localhost/help/']) {
      link.href = href;
      await clickAndSee(link);
    }
    // window.open is answered before it returns; the links' requests are answered in order, before the
    // control link's below, which must then open the only new window.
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
    await clickAndSee(document.getElementById('help-button'));
    results.afterSecondHelp = await titles();
    await clickHere(document.getElementById('about-button'));
    results.afterAbout = await titlesWhen((t) => t.includes(ABOUT));
    results.about = await ask({ window: ABOUT, evaluate: PAGE_STATE });

    // A contents link moves within the page (and adds to its history); Close still closes it.
    await clickThere(MANUAL, 'a[href="#export"]');
    results.manualAfterLink = await ask({ window: MANUAL, evaluate: `
      if (location.hash !== '#export') {
        await new Promise((resolve, reject) => {
          addEventListener('hashchange', resolve, { once: true });
          setTimeout(() => reject(new Error('the contents link did not move the manual to #export')), 20000);
        });
      }
      return location.href;` });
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
      for (const end = Date.now() + 30000; !ready();) {
        if (Date.now() > end) throw new Error('the workspace did not mark itself ready within 30 s');
        await sleep(25);
      }
      await (mode === 'closeMain' ? closeMain() : pages());
    } catch (error) {
      post({ event: 'error', message: `${error}\n${error && error.stack}`, done: true });
    }
  };
  start();
})();
