// Runs in the workspace page of the bridge test build, started with --key-to-every-frame and
// --stray-view; hardening.e2e.mjs fills in the config and checks what came back.
(async () => {
  if (location.pathname.startsWith('/help/')) return;  // a help window shares the page scripts
  const report = (message) => window.webkit.messageHandlers.quillmereE2e.postMessage(message);
  const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Settled, or still pending after `ms` (a bound for a call that is never answered).
  const within = (promise, ms = 30000) => Promise.race([settle(promise), sleep(ms).then(() => ({ pending: true }))]);
  // Settled before the next task, as a call refused in the page is: one sent needs a round trip.
  const atOnce = (promise) => Promise.race([settle(promise), sleep(0).then(() => ({ pending: true }))]);
  const waitFor = async (check, ms, what) => {
    for (const end = Date.now() + ms; !check();) {
      if (Date.now() > end) throw new Error(`${what} did not come within ${ms} ms`);
      await sleep(25);
    }
    return check();
  };
  try {
    const config = __E2E_CONFIG__;
    const invoke = (...args) => window.__HOST__.core.invoke(...args);
    const results = {};
    const ask = async (request) => JSON.parse(await window.webkit.messageHandlers.quillmereWindows.postMessage(request));
    const post = (body, headers) => fetch('/__quillmere/invoke', { method: 'POST', body, headers })
      .then(async (r) => (r.ok ? { value: await r.text() } : { error: await r.text() }), (error) => ({ error: String(error) }));

    // First, while the shell's peak memory is still that of start-up: a large call without the key
    // is refused on its headers; the marks around it bound what the shell took for it.
    report({ memoryMark: 'before keyless' });
    await ask({ windows: true });  // the mark has been taken
    results.keyless = await post(new Uint8Array(config.keylessBytes), {
      'x-quillmere-invoke-command': 'plugin:fs%7Cwrite_file', 'x-quillmere-invoke-body': 'bytes' });
    report({ memoryMark: 'after keyless' });

    // With the key, a body over the limit is refused before the command sees it; one at the limit reaches it.
    const toNeverChosen = { headers: { path: encodeURIComponent(config.neverChosen) } };
    results.overLimit = await settle(invoke('plugin:fs|write_file', new Uint8Array(config.maxBodyBytes + 1), toNeverChosen));
    results.atLimit = await settle(invoke('plugin:fs|write_file', new Uint8Array(config.maxBodyBytes), toNeverChosen));

    // A <base> element cannot take the page's calls, or their key, to another server.
    const base = Object.assign(document.createElement('base'), { href: config.elsewhere });
    document.head.prepend(base);
    results.baseUri = document.baseURI;
    results.afterBase = await settle(invoke('plugin:dialog|confirm', { message: 'after a base element' }));
    base.remove();

    // A help page opens a window only at its own address: at a percent-encoded one it would run
    // with the bridge. The same opener then opens the page by its own address.
    const opener = Object.assign(document.createElement('button'), { textContent: 'open' });
    opener.style.cssText = 'position:fixed;left:8px;top:120px;z-index:99999;width:80px;height:30px';
    let target = '';
    let clicked = () => {};
    opener.addEventListener('click', () => { window.open(target, '_blank'); clicked(); });
    document.body.append(opener);
    // A real click, over once its window.open has been made (the driver only queues the click).
    const clickOpener = async (address) => {
      target = address;
      const handled = new Promise((resolve) => { clicked = resolve; });
      const r = opener.getBoundingClientRect();
      await ask({ click: { x: r.left + r.width / 2, y: r.top + r.height / 2 } });
      await handled;
    };
    const about = async () => (await ask({ windows: true })).find((w) => w.title === 'About Quillmere Brenlow');
    const aboutWhen = async (accept) => {
      let last = await about();
      for (const end = Date.now() + 20000; !accept(last) && Date.now() < end; last = await about()) await sleep(50);
      return last;
    };
    for (const address of ['app://localhost/%68elp/about.html', 'app://localhost/help/about.html']) await clickOpener(address);
    results.helpWindow = (await aboutWhen((w) => w))?.uri ?? null;
    if (results.helpWindow) await ask({ closeWindow: 'About Quillmere Brenlow' });
    results.helpWindowClosed = !(await aboutWhen((w) => !w));
    opener.remove();

    // Getters planted where the browser looks for optional request members: none may see the key.
    const seen = [];
    const keyIn = (object) => {
      for (const holder of [object, object && object.headers]) {
        if (holder && typeof holder === 'object' && 'x-quillmere-invoke-key' in holder) return holder['x-quillmere-invoke-key'];
      }
      return null;
    };
    const plant = (name) => Object.defineProperty(Object.prototype, name, {
      configurable: true, get() { const key = keyIn(this); if (key) seen.push(key); return undefined; },
    });
    plant('signal');
    plant(Symbol.iterator);
    results.plantedBytes = await settle(invoke('plugin:fs|write_file', new Uint8Array([1]),
      { headers: { path: encodeURIComponent(config.neverChosen) } }));
    results.plantedJson = await settle(invoke('plugin:dialog|confirm', { message: 'with getters planted' }));
    delete Object.prototype.signal;
    delete Object.prototype[Symbol.iterator];
    results.stolen = seen;
    for (const key of new Set(seen)) {
      await fetch('/__quillmere/invoke', { method: 'POST', body: JSON.stringify({ message: 'stolen' }), headers: {
        'x-quillmere-invoke-command': 'plugin%3Adialog%7Cconfirm', 'x-quillmere-invoke-body': 'json', 'x-quillmere-invoke-key': key } });
    }

    // Payloads the bridge cannot carry are refused at once; a NUL stays visible in the error.
    const cyclic = {};
    cyclic.self = cyclic;
    results.unsendable = {};
    for (const [name, payload] of [['function', () => 1], ['symbol', { a: Symbol('s') }], ['node', { n: document.body }],
      ['bigint', { b: 1n }], ['cycle', cyclic]]) {
      results.unsendable[name] = await atOnce(invoke('plugin:dialog|confirm', payload));
    }
    results.nulCommand = await within(invoke('plugin:x\0y|z', {}));

    // A chooser answer that is not UTF-8 is refused, and the shell goes on.
    results.latin1Save = await settle(invoke('plugin:dialog|save', {}));
    results.afterLatin1 = await settle(invoke('plugin:dialog|confirm', { message: 'still there' }));

    // A file sent as a number list is parsed off the main thread: a question asked meanwhile is
    // answered before the write ends (bench/shellBridge.bench.js times how soon).
    const chosen = (await settle(invoke('plugin:dialog|save', {}))).value;
    const list = new Array(config.listBytes);
    for (let i = 0; i < list.length; ++i) list[i] = (i * 7) & 255;
    results.order = [];
    const write = settle(invoke('plugin:fs|write_file', list, { headers: { path: encodeURIComponent(chosen) } }))
      .then((outcome) => { results.order.push('write'); return outcome; });
    await sleep(50); // the write's body goes out first
    results.meanwhile = await settle(invoke('plugin:dialog|confirm', { message: 'meanwhile' }));
    results.order.push('question');
    results.bigWrite = await write;

    // Frames that were handed the key do not count as the app page: a sandboxed one (origin
    // "null") and a blank one.
    const fromFrame = (frame, message) => new Promise((resolve) => {
      window.addEventListener('message', (event) => { if (event.source === frame.contentWindow) resolve(event.data); });
    });
    const frameCall = (message) => `<script>window.__HOST_INTERNALS__.invoke('plugin:dialog|confirm', { message: '${message}' })
      .then((value) => parent.postMessage({ value }, '*'), (error) => parent.postMessage({ error: String(error) }, '*'));<\/script>`;
    const sandboxed = Object.assign(document.createElement('iframe'), { sandbox: 'allow-scripts', srcdoc: frameCall('from a sandboxed frame') });
    const sandboxedAnswer = fromFrame(sandboxed);
    document.body.append(sandboxed);
    results.sandboxedFrame = await Promise.race([sandboxedAnswer, sleep(30000).then(() => ({ pending: true }))]);
    const blank = document.createElement('iframe');
    document.body.append(blank);
    results.blankFrame = await within(blank.contentWindow.__HOST_INTERNALS__.invoke('plugin:dialog|confirm', { message: 'from a blank frame' }));

    // A view the host did not create, its page under no policy of the app scheme and pointing a
    // <base> element elsewhere.
    report({ openStrayView: true, base: config.elsewhere });
    results.strayView = await waitFor(() => window.__strayReport, 10000, 'the stray view\'s report');

    report({ event: 'results', results, done: true });
  } catch (error) {
    report({ event: 'error', message: `${error}\n${error && error.stack}`, done: true });
  }
})();
