// Runs inside the probe's page: reports what the user would see and what the page can fetch.
(() => {
  const post = (message) => window.webkit.messageHandlers.quillmereProbe.postMessage(message);
  const statusText = () => document.getElementById('status-text')?.textContent ?? null;
  // The driver marks the root element when its start-up has ended.
  const driverBooted = () => document.documentElement.dataset.workspaceReady === 'true';
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function probe(path) {
    const response = await fetch(path, { cache: 'no-store' });
    const body = await response.text();
    return { path, status: response.status, type: response.headers.get('content-type'), head: body.slice(0, 60) };
  }

  function refineInWorker() {
    return new Promise((resolve) => {
      const worker = new Worker('./core/meshRefineWorker.js', { type: 'module' });
      const timer = setTimeout(() => resolve({ ok: false, reason: 'no answer' }), 20000);
      worker.onerror = (event) => { clearTimeout(timer); resolve({ ok: false, reason: String(event.message ?? 'error') }); };
      worker.onmessage = ({ data }) => {
        clearTimeout(timer);
        worker.terminate();
        resolve({ ok: data.type === 'done', quality: data.arrays?.quality, vertices: (data.arrays?.positions.length ?? 0) / 3 });
      };
      const depth = new Float32Array(40 * 30).map((_, i) => (i % 40) / 40);
      worker.postMessage({ type: 'build', id: 1, depth, width: 40, height: 30, options: { heightScale: 7.2, shape: 'rect', clipping: null } }, [depth.buffer]);
    });
  }

  // A gray and an RGB PNG: the direct read must give the canvas's depths in this engine too.
  const PNGS = [
    'iVBORw0KGgoAAAANSUhEUgAAAAcAAAAFCAAAAACs8akEAAAAIUlEQVR4AR3BMQEAMAyAsB1YQQL+rbVrwvOQh/wiV5KmDmhBBW/V3XDSAAAAAElFTkSuQmCC',
    'iVBORw0KGgoAAAANSUhEUgAAAAYAAAAECAIAAAAiZtkUAAAANklEQVR4AQXBQQ0EMQwAMY9UGgEQCv0WxOI6xmeHzWaz2RyPRqPRaI5Ho6urq3s8Gl19+vT7A5G0BOQz67GyAAAAAElFTkSuQmCC',
  ];

  async function pngReads() {
    const { lumaInPlace, readImageFilePixels, readPngDepthMap } = await import(new URL('./core/depthMap.js', location.href).href);
    const reads = [];
    for (const [n, base64] of PNGS.entries()) {
      const file = new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], `read-${n}.png`, { type: 'image/png' });
      const direct = await readPngDepthMap(file);
      const { width, height, pixels } = await readImageFilePixels(file);
      const canvas = lumaInPlace(pixels, width * height);
      reads.push({ direct: direct ? Array.from(direct.depth) : null, canvas: Array.from(canvas) });
    }
    return reads;
  }

  // Texts drawn over their own box must give the whole-field drawing's pixels in this engine too: upright,
  // turned, and large outlines cut by the field's edges, on two field sizes.
  async function textDrawings() {
    const { drawTextBox, drawTextMask } = await import(new URL('./operations/textOperation.js', location.href).href);
    const cases = [[0.5, 0.98, 0.95], [0.9, 0.05, 0.35], [0.07, 0.93, 0.5]].map(([x, y, size]) => [3000, 2000, { type: 'text', text: 'ZOEg&', fontFamily: 'Arial', size, x, y }]);
    for (const [x, y] of [[0.07, 0.93], [0.5, 0.02]]) cases.push([1536, 1024, { type: 'text', text: 'ZOE', fontFamily: 'Arial', size: 0.95, x, y }]);
    for (const fontFamily of ['Arial', 'Georgia', 'Courier New']) {
      for (const size of [0.04, 0.13, 0.3, 0.6]) {
        for (const [x, y] of [[0.5, 0.5], [0.1234567, 0.77777], [0.93, 0.06], [0.31, 0.4141]]) cases.push([1536, 1024, { type: 'text', text: 'Quillg&', fontFamily, size, x, y }]);
      }
      for (const [radius, fontSize, startAngle, direction] of [[0.3, 0.18, -90, 'cw'], [0.45, 0.75, 33.3, 'ccw']]) {
        cases.push([1536, 1024, { type: 'textCircular', text: 'AROUND the ring', fontFamily, cx: 0.47, cy: 0.52, radius, fontSize, startAngle, direction, letterSpacing: 0.06, baseline: 'outside' }]);
      }
    }
    // Letters the family lacks, which another font supplies.
    for (const [fontFamily, text, size, x, y] of [
      ['Times New Roman', 'I♥NY', 0.446, 0.5032, 0.4704], ['Georgia', 'I♥NY', 0.441, 0.4256, 0.5516],
      ['Times New Roman', 'Ab漢', 0.41, 0.6507, 0.6349], ['Arial', 'Café 😀', 0.307, 0.5155, 0.5928],
    ]) cases.push([1536, 1024, { type: 'text', text, fontFamily, size, x, y }]);
    const differing = [];
    let boxRead = 0;
    for (const [W, H, record] of cases) {
      const whole = drawTextMask(W, H, record);
      const box = drawTextBox(W, H, record);
      const label = `${W} × ${H} ${JSON.stringify(record)}`;
      if (JSON.stringify(box.bounds) !== JSON.stringify(whole.bounds)) {
        differing.push(`${label}: bounds ${JSON.stringify(box.bounds)} vs ${JSON.stringify(whole.bounds)}`);
        continue;
      }
      if (!whole.bounds) continue;
      const { minX, minY, maxX, maxY } = whole.bounds;
      const bw = maxX - minX + 1;
      let pixels = 0;
      for (let y = minY; y <= maxY; y += 1) {
        for (let x = minX; x <= maxX; x += 1) if (box.alpha[(y - minY) * bw + x - minX] !== whole.rgba[(y * W + x) * 4 + 3]) pixels += 1;
      }
      if (pixels > 0) differing.push(`${label}: ${pixels} pixels`);
      const { read } = box.frame;
      if ((read.x1 - read.x0 + 1) * (read.y1 - read.y0 + 1) < (W * H) / 2) boxRead += 1;
    }
    return { cases: cases.length, differing, boxRead };
  }

  async function main() {
    post({ event: 'loaded', url: location.href, title: document.title, secure: window.isSecureContext });
    const fetched = [];
    for (const path of ['./', './index.html?from=probe#x', './css/unified-workspace.css', './missing/thing.js']) {
      fetched.push(await probe(path));
    }
    post({ event: 'fetched', fetched });

    const started = performance.now();
    while (!(driverBooted() && statusText() === 'Load a depth map to begin.') && performance.now() - started < 30000) {
      await sleep(25);
    }
    post({ event: 'boot', booted: driverBooted(), status: statusText() });

    // The refined 3D mesh is built in a module worker, which must start under the app scheme too.
    post({ event: 'worker', ...(await refineInWorker()) });
    post({ event: 'png', reads: await pngReads() });
    post({ event: 'texts', ...(await textDrawings()) });

    // Neither a plain link elsewhere nor a dropped file's URL may replace the workspace.
    for (const target of ['https://example.invalid/', 'file:///etc/hostname']) {
      location.href = target;
      await sleep(400);
    }
    post({ event: 'stayed', url: location.href, done: true });
  }

  const start = () => main().catch((error) => post({ event: 'error', message: String(error), done: true }));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
