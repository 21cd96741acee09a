// Runs in the workspace page of the bridge test build; bridge.e2e.mjs fills in the config.
(async () => {
  const report = (message) => window.webkit.messageHandlers.quillmereE2e.postMessage(message);
  const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: error instanceof Error ? error.message : String(error) }));
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  try {
    const config = __E2E_CONFIG__;
    const invoke = (...args) => window.__HOST__.core.invoke(...args);
    const results = {};

    results.confirmYes = await settle(window.confirm('You have unsaved changes. Continue?'));
    results.confirmNo = await settle(window.confirm('Second question'));

    // The export path of the interface: encoder, save dialog, then the byte body to the chosen path.
    const { encodePng16Grayscale, downloadPng16Grayscale } = await import(new URL('core/exportPng16.js', location.href).href);
    const width = 40, height = 24;
    const depth = new Float32Array(width * height).map((_, i) => ((i % width) / (width - 1)) * ((i / width) | 0) / (height - 1));
    const expected = await (await encodePng16Grayscale(depth, width, height)).arrayBuffer();
    results.encoded = { length: expected.byteLength, sha256: hex(await crypto.subtle.digest('SHA-256', expected)) };
    results.exported = await settle(downloadPng16Grayscale(depth, width, height, 'live-sculpt-export-e2e.png'));

    results.neverChosen = await settle(invoke('plugin:fs|write_file', new Uint8Array([1, 2, 3]),
      { headers: { path: encodeURIComponent(config.neverChosen), options: 'undefined' } }));
    results.wrappedNumbers = await settle(invoke('plugin:fs|write_file', [1, 2, 300],
      { headers: { path: encodeURIComponent(config.chosen), options: 'undefined' } }));
    results.saveCanceled = await settle(invoke('plugin:dialog|save', { options: { defaultPath: 'x.zqr' } }));

    results.openHttps = await settle(invoke('plugin:opener|open_url', { url: config.httpsUrl }));
    results.openFile = await settle(invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
    results.openWithoutHandler = await settle(invoke('plugin:opener|open_url', { url: 'tel:+15550100' }));
    // The last address handed over: once it is in the recorder's log, so is anything handed over before it.
    results.openLast = await settle(invoke('plugin:opener|open_url', { url: config.lastUrl }));
    results.refused = await settle(invoke('plugin:dialog|message', { message: 'hi' }));
    results.notServed = await settle(invoke('plugin:fs|remove', {}));
    // A caller without the per-run key: the route is there for any page script, the key is not.
    const post = (init) => fetch('/__quillmere/invoke', { method: 'POST', ...init })
      .then(async (r) => { if (!r.ok) throw await r.text(); return r.text(); });
    results.noKey = await settle(post({ body: JSON.stringify({ message: 'sneaky' }), headers: {
      'x-quillmere-invoke-command': 'plugin:dialog%7Cconfirm', 'x-quillmere-invoke-body': 'json',
      'x-quillmere-invoke-key': 'not-the-key' } }));
    results.noKeyPost = await settle(post({ body: new Uint8Array([1]), headers: {
      'x-quillmere-invoke-command': 'plugin:fs%7Cwrite_file', path: encodeURIComponent(config.chosen) } }));

    // The user's path: a map through the page's file input, then the Export 16-bit PNG button.
    const statusText = () => document.getElementById('status-text').textContent;
    const waitForStatus = async (accept, ms) => {
      for (const end = Date.now() + ms; !accept(statusText());) {
        if (Date.now() > end) throw new Error(`the status line stayed "${statusText()}": ${accept}`);
        await new Promise((r) => setTimeout(r, 50));
      }
      return statusText();
    };
    const canvas = Object.assign(document.createElement('canvas'), { width: 48, height: 32 });
    const g = canvas.getContext('2d');
    const ramp = g.createLinearGradient(0, 0, 48, 0);
    ramp.addColorStop(0, '#000');
    ramp.addColorStop(1, '#fff');
    g.fillStyle = ramp;
    g.fillRect(0, 0, 48, 32);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const input = document.getElementById('depth-input');
    const transfer = new DataTransfer();
    transfer.items.add(new File([blob], 'e2e map.png', { type: 'image/png' }));
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    results.loadStatus = await waitForStatus((s) => !/^(Loading depth map\.\.\.( \d+ %)?|Load a depth map to begin\.)$/.test(s), 20000);
    document.getElementById('export-final-png').click();
    results.exportStatus = await waitForStatus((s) => /^Export/.test(s), 20000);

    report({ event: 'results', results, done: true });
  } catch (error) {
    report({ event: 'error', message: `${error}\n${error && error.stack}`, done: true });
  }
})();
