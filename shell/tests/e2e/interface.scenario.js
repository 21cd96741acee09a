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

  // A 16-bit gray PNG and a partly transparent RGBA one: loading reads them through the canvas, in the
  // depth worker where this engine gives workers a canvas, and must give the page canvas's depths.
  const CANVAS_PNGS = [
    'iVBORw0KGgoAAAANSUhEUgAAAAUAAAAEEAAAAAAzyHbfAAAAM0lEQVR4AQXBQQ0AIAwEwTZNEIAGwv1wV4P8UHEq9s9MRmyEEHmfEELUOrjdbteYGOP2B8yjF30VRZ1fAAAAAElFTkSuQmCC',
    'iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAYAAAC09K7GAAAAPklEQVR4AQEzAMz/AwswVQCarL+A5PYJv67A04EDVmh7gHJycn/ycnIBcnLygARQUFB/UOTkAZRQUIDk5JR/XYIYVmFt6c8AAAAASUVORK5CYII=',
  ];

  async function loads() {
    const { loadDepthMapFromFile, lumaInPlace, readImageFilePixels } = await import(new URL('./core/depthMap.js', location.href).href);
    const { depthWorkersUsable } = await import(new URL('./core/depthWorkers.js', location.href).href);
    const reads = [];
    for (const [n, base64] of [...PNGS, ...CANVAS_PNGS].entries()) {
      const file = new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], `load-${n}.png`, { type: 'image/png' });
      const loaded = await loadDepthMapFromFile(file);
      const { width, height, pixels } = await readImageFilePixels(file);
      reads.push({ loaded: Array.from(loaded.depth), canvas: Array.from(lumaInPlace(pixels, width * height)) });
    }
    // Whether a worker can read back a canvas in this engine: the reads above used one or the page's.
    const workerCanvas = await new Promise((resolve) => {
      const source = 'postMessage(typeof OffscreenCanvas === "function" && typeof createImageBitmap === "function")';
      const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
      worker.onmessage = ({ data }) => { worker.terminate(); resolve(data); };
      worker.onerror = () => resolve(null);
    });
    return { reads, workersUsable: depthWorkersUsable(), workerCanvas, ...(await workerPasses()) };
  }

  // The cleanup and the encoder on fields of more than one piece, which go to the depth worker.
  async function workerPasses() {
    const { createWorkspaceBackgroundCleanupBridge } = await import(new URL('./ui/workspaceBackgroundCleanupBridge.module.js', location.href).href);
    const { encodePng16Grayscale } = await import(new URL('./core/exportPng16.js', location.href).href);
    const [width, height] = [1200, 1000];
    const depth = Float32Array.from({ length: width * height }, (_, i) => (Math.hypot((i % width) - 600, Math.floor(i / width) - 500) < 400 ? 0.2 + ((i * 7) % 13) / 20 : i % 997 === 0 ? 0.9 : 0));
    const bridge = createWorkspaceBackgroundCleanupBridge();
    const sync = bridge.runBackgroundCleanupForDepth({ depth, width, height });
    const async = await bridge.runBackgroundCleanupForDepthAsync({ depth, width, height });
    const cleanupSame = !async.usedFallback && async.cleanedDepth.length === sync.cleanedDepth.length
      && async.cleanedDepth.every((v, i) => Object.is(v, sync.cleanedDepth[i])) && JSON.stringify(async.metadata) === JSON.stringify(sync.metadata);

    const png = new Uint8Array(await (await encodePng16Grayscale(depth, width, height)).arrayBuffer());
    const view = new DataView(png.buffer);
    const idat = png.subarray(8 + 25 + 8, 8 + 25 + 8 + view.getUint32(8 + 25));
    const rows = new Uint8Array(await new Response(new Blob([idat]).stream().pipeThrough(new DecompressionStream('deflate'))).arrayBuffer());
    let encodeSame = rows.length === height * (1 + 2 * width);
    for (let y = 0; encodeSame && y < height; y += 1) {
      encodeSame = rows[y * (1 + 2 * width)] === 0;
      for (let x = 0; encodeSame && x < width; x += 1) {
        const q = Math.round(depth[y * width + x] * 65535);
        const at = y * (1 + 2 * width) + 1 + 2 * x;
        encodeSame = rows[at] === q >> 8 && rows[at + 1] === (q & 255);
      }
    }
    return { cleanupSame, encodeSame };
  }

  async function main() {
    post({ event: 'loaded', url: location.href, title: document.title, secure: window.isSecureContext });
    const fetched = [];
    for (const path of ['./', './index.html?from=probe#x', './css/unified-workspace.css', './missing/thing.js']) {
      fetched.push(await probe(path));
    }
    post({ event: 'fetched', fetched });

    for (const end = performance.now() + 30000; !(driverBooted() && statusText() === 'Load a depth map to begin.');) {
      if (performance.now() > end) throw new Error(`the workspace did not start within 30 s (status "${statusText()}")`);
      await sleep(25);
    }
    post({ event: 'boot', booted: driverBooted(), status: statusText() });

    // The refined 3D mesh is built in a module worker, which must start under the app scheme too.
    post({ event: 'worker', ...(await refineInWorker()) });
    post({ event: 'png', reads: await pngReads() });
    post({ event: 'preview', ...(await preview()) });
    post({ event: 'texts', ...(await textDrawings()) });
    post({ event: 'loads', ...(await loads()) });

    // Neither a plain link elsewhere nor a dropped file's URL may replace the workspace.
    for (const target of ['https://example.invalid/', 'file:///etc/hostname']) {
      location.href = target;
      await sleep(400);
    }
    post({ event: 'stayed', url: location.href, done: true });
  }

  // The 3D preview in this engine, whose workers have no WebGL: a loaded map ends with a refined slab shown.
  async function preview() {
    const { workspaceReady } = await import(new URL('./workspace/workspaceDriver.js', location.href).href);
    const ws = await workspaceReady;
    const canvas = document.createElement('canvas');
    canvas.width = 96;
    canvas.height = 64;
    const g = canvas.getContext('2d');
    const gradient = g.createRadialGradient(48, 32, 2, 48, 32, 44);
    gradient.addColorStop(0, '#ffffff');
    gradient.addColorStop(1, '#404040');
    g.fillStyle = gradient;
    g.fillRect(0, 0, 96, 64);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    await ws.loadDepthMap(new File([blob], 'dome.png', { type: 'image/png' }));
    const quality = () => ws.state.meshPreview?.getRaycastContext().mesh?.geometry.userData.quality ?? null;
    const badge = () => document.querySelector('#mesh-preview-host .mesh-preview-overlay');
    const started = performance.now();
    while (!(quality() === 'refined' && badge()?.classList.contains('is-hidden')) && performance.now() - started < 30000) {
      await sleep(25);
    }
    const host = document.getElementById('mesh-preview-host');
    return { quality: quality(), badge: badge()?.className ?? null, canvases: host.querySelectorAll('canvas').length, message: host.querySelector('.mesh-preview-message')?.textContent ?? null };
  }

  const start = () => main().catch((error) => post({ event: 'error', message: String(error), done: true }));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
