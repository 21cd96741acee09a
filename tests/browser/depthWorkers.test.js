// The long passes off the page's thread, in Chromium: a map of each kind loaded through the chooser,
// the canvas read a band at a time, the background cleanup and the PNG encoder in the depth worker,
// each giving what the page's own synchronous form gives, and the same once the worker is refused.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { decode } from 'fast-png';
import { startHarness } from './harness.mjs';
import { waitForStatus, waitForWorkspaceReady } from './workspacePage.mjs';
import { encode, samples } from '../node/pngFixtures.mjs';
import { seededRandom } from '../node/seededRandom.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

/** A page whose console warnings are kept; with `refuseWorker` the depth worker's script is not served. */
async function openPage(t, { workspace = true, refuseWorker = false } = {}) {
  const page = workspace ? await harness.newPage({ width: 720, height: 480, path: null }) : await harness.newBlankPage({ width: 400, height: 300 });
  t.after(() => page.context().close());
  page.warnings = [];
  page.on('console', (message) => { if (message.type() === 'warning') page.warnings.push(message.text()); });
  if (refuseWorker) await page.route('**/core/depthWorker.js', (route) => route.fulfill({ status: 404, body: '' }));
  if (workspace) {
    await page.goto(harness.url + 'index.html');
    await waitForWorkspaceReady(page);
  }
  return page;
}

/** A relief with colour and grain: 8-bit RGB samples. */
function photoSamples(width, height, seed) {
  const random = seededRandom(seed);
  const data = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const z = 0.5 + 0.4 * Math.sin(x / 9) * Math.cos(y / 7);
      for (let c = 0; c < 3; c += 1) data[(y * width + x) * 3 + c] = Math.max(0, Math.min(255, Math.round(255 * z * (0.6 + 0.2 * c) + 20 * (random() - 0.5))));
    }
  }
  return data;
}

/** A JPEG of the same kind of image, made by the page's own encoder. */
async function jpegFromPage(page, width, height) {
  const png = encode(width, height, 2, photoSamples(width, height, 3));
  const b64 = await page.evaluate(async ([source]) => {
    const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(source), (c) => c.charCodeAt(0))], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 })).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }, [png.toString('base64')]);
  return Buffer.from(b64, 'base64');
}

/** The field the page's canvas reads from these bytes at once, as 32-bit patterns. */
function canvasField(page, bytes) {
  return page.evaluate(async (b64) => {
    const { lumaInPlace, readImageFilePixels } = await import('/core/depthMap.js');
    const file = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'map', { type: 'image/png' });
    const { width, height, pixels } = await readImageFilePixels(file);
    return Array.from(new Uint32Array(lumaInPlace(pixels, width * height).buffer, 0, width * height));
  }, Buffer.from(bytes).toString('base64'));
}

async function mapsOfEachKind(page) {
  const [w, h] = [61, 45];
  return [
    ['relief.png', 'image/png', encode(w, h, 0, samples(w, h, 0, 4))],
    ['photo.png', 'image/png', encode(w, h, 2, photoSamples(w, h, 5))],
    ['photo.jpg', 'image/jpeg', await jpegFromPage(page, w, h)],
    ['deep.png', 'image/png', encode(w, h, 0, Buffer.from(new Uint16Array(Array.from(samples(w, h, 0, 6), (v, i) => v * 256 + (i % 251))).buffer), { bitDepth: 16 })],
  ].map(([name, mimeType, buffer]) => ({ name, mimeType, buffer, size: [w, h] }));
}

test('the two workers a PNG read takes are up before the first map is chosen', async (t) => {
  const page = await harness.newPage({ width: 720, height: 480, path: null });
  t.after(() => page.context().close());
  const started = [];
  let two;
  const bothUp = new Promise((resolve) => { two = resolve; });
  page.on('worker', (worker) => {
    if (!worker.url().endsWith('/core/depthWorker.js')) return;
    started.push(worker.url());
    if (started.length === 2) two();
  });
  await page.goto(harness.url + 'index.html');
  await waitForWorkspaceReady(page);
  // Without them the wait would last for ever: a bound, not a wait for something to pass.
  let bound;
  await Promise.race([bothUp, new Promise((_, reject) => { bound = setTimeout(() => reject(new Error(`${started.length} workers up`)), 120000); })]);
  clearTimeout(bound);
  const [w, h] = [61, 45];
  await page.setInputFiles('#depth-input', { name: 'relief.png', mimeType: 'image/png', buffer: encode(w, h, 0, samples(w, h, 0, 4)) });
  await waitForStatus(page, `Loaded relief.png (${w} × ${h}).`);
  assert.equal(started.length, 2, 'the read took the workers that were up');
  assert.deepEqual(page.consoleErrors, []);
});

for (const refuseWorker of [false, true]) {
  test(`a map of each kind loads through the chooser into the canvas's own field${refuseWorker ? ', with the depth worker refused' : ''}`, async (t) => {
    const page = await openPage(t, { refuseWorker });
    for (const map of await mapsOfEachKind(page)) {
      await page.setInputFiles('#depth-input', { name: map.name, mimeType: map.mimeType, buffer: map.buffer });
      await waitForStatus(page, `Loaded ${map.name} (${map.size[0]} × ${map.size[1]}).`);
      const loaded = await page.evaluate(async () => {
        const { workspace } = await import('/workspace/workspaceDriver.js');
        const { cleanupBackgroundDepthV1 } = await import('/core/backgroundCleanup.module.js');
        const bits = (field) => Array.from(new Uint32Array(field.buffer, field.byteOffset, field.length));
        const { rawOriginalBaseDepth: raw, cleanedOriginalBaseDepth: cleaned, backgroundCleanupMetadata: metadata, originalBaseWidth: width, originalBaseHeight: height } = workspace.state;
        // The cleanup the page would run on the raw field gives what the load kept.
        const expected = cleanupBackgroundDepthV1({ depth: raw, width, height });
        return {
          raw: bits(raw),
          cleanedSame: bits(cleaned).join() === bits(expected.depth).join() && JSON.stringify(metadata) === JSON.stringify(expected.metadata),
          removed: metadata.backgroundPixels,
        };
      });
      assert.deepEqual(loaded.raw, await canvasField(page, map.buffer), map.name);
      assert.equal(loaded.cleanedSame, true, `${map.name}: cleaned as the page cleans it`);
      assert.ok(loaded.removed > 0, `${map.name}: the cleanup removed something`);
    }
    const refused = page.warnings.filter((text) => /Depth worker failed/.test(text));
    assert.equal(refused.length, refuseWorker ? 1 : 0, page.warnings.join('\n'));
    assert.deepEqual(page.consoleErrors, []);
  });
}

test('the canvas read a band at a time gives the field of one read, transparency, 16 bits and a JPEG included, into a field made while it decodes', async (t) => {
  const page = await openPage(t, { workspace: false });
  // Taller than three bands of a million pixels; alpha from clear to opaque over colours.
  const [w, h] = [1100, 2100];
  const random = seededRandom(9);
  const rgba = Buffer.alloc(w * h * 4);
  for (let i = 0; i < rgba.length; i += 1) rgba[i] = i % 4 === 3 ? [0, 3, 128, 255, 255][Math.floor(random() * 5)] : Math.floor(random() * 256);
  const deep = Buffer.from(new Uint16Array(w * h).map(() => Math.floor(random() * 65536)).buffer);
  // Bytes after a PNG's end are found once its samples went to the worker that converts them.
  const files = [
    ['RGBA', encode(w, h, 6, rgba)], ['16-bit gray', encode(w, h, 0, deep, { bitDepth: 16 })], ['JPEG', await jpegFromPage(page, w, h)],
    ['RGB, bytes after its end', Buffer.concat([encode(w, h, 2, photoSamples(w, h, 11)), Buffer.from([1, 2, 3])])],
  ];
  for (const [label, file] of files) {
    const same = await page.evaluate(async (b64) => {
      const { lumaInPlace, readCanvasDepthMap, readImageFilePixels, loadDepthMapFromFile } = await import('/core/depthMap.js');
      const blob = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'tall.png', { type: 'image/png' });
      const { width, height, pixels } = await readImageFilePixels(blob);
      const whole = lumaInPlace(pixels, width * height);
      const banded = await readCanvasDepthMap(blob, 'png');
      // A field handed over while the image decodes takes the depths; one of another size does not.
      const given = new Float32Array(width * height);
      const into = await readCanvasDepthMap(blob, 'png', { whileDecoding: async () => given });
      const misfit = await readCanvasDepthMap(blob, 'png', { whileDecoding: async () => new Float32Array(width * height - 1) });
      // In the workers, which read it the same way, the opaque ones with their lower bands beside.
      const loaded = await loadDepthMapFromFile(blob);
      const equal = (a, b) => a.length === b.length && new Uint32Array(a.buffer, a.byteOffset, a.length).every((v, i) => v === new Uint32Array(b.buffer, b.byteOffset, b.length)[i]);
      return {
        banded: equal(banded.depth, whole), loaded: equal(loaded.depth, whole), size: [banded.width, banded.height],
        into: into.depth === given && equal(into.depth, whole), misfit: equal(misfit.depth, whole),
      };
    }, file.toString('base64'));
    assert.deepEqual(same, { banded: true, loaded: true, size: [w, h], into: true, misfit: true }, label);
  }
});

/**
 * Two opaque 1100 × 900 PNGs, four bands of the canvas read tall: 16-bit gray, whose low bytes the
 * read leaves out, and RGB. [label, bytes] each.
 */
function opaqueFourBandMaps(seed) {
  const [w, h] = [1100, 900];
  const random = seededRandom(seed);
  const deep = Buffer.from(new Uint16Array(w * h).map(() => Math.floor(random() * 65536)).buffer);
  return [['16-bit gray', encode(w, h, 0, deep, { bitDepth: 16 })], ['RGB', encode(w, h, 2, photoSamples(w, h, seed + 2))]];
}

test('an opaque image read from its video frame gives the field the canvas gives, and one the frame misreads falls back', async (t) => {
  const page = await openPage(t, { workspace: false });
  const files = opaqueFourBandMaps(21);
  // How the frame is made to misread: every band wrong in its second row, which the check first sees in
  // the third band's first row; the second band's copy refused; no frames at all.
  const faults = ['none', 'wrong, seen in the third band', 'second band refused', 'no frames'];
  for (const [label, file] of files) {
    const outcomes = await page.evaluate(async ([b64, faults]) => {
      const { lumaInPlace, readCanvasDepthMap, readImageFilePixels } = await import('/core/depthMap.js');
      const blob = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'map.png', { type: 'image/png' });
      const { width, height, pixels } = await readImageFilePixels(blob);
      const whole = new Uint32Array(lumaInPlace(pixels, width * height).buffer, 0, width * height);
      const { VideoFrame: PlatformFrame } = globalThis;
      const copyTo = PlatformFrame.prototype.copyTo;
      const results = {};
      for (const fault of faults) {
        let copies = 0;
        PlatformFrame.prototype.copyTo = async function (buffer, options) {
          copies += 1;
          if (fault === 'second band refused' && copies === 2) throw new DOMException('refused', 'NotSupportedError');
          const layout = await copyTo.call(this, buffer, options);
          if (fault === 'wrong, seen in the third band') {
            buffer[options.rect.width * 4 + 5] ^= 1;
            if (copies === 3) buffer[5] ^= 1;
          }
          return layout;
        };
        if (fault === 'no frames') delete globalThis.VideoFrame;
        try {
          const read = await readCanvasDepthMap(blob, 'png');
          const bits = new Uint32Array(read.depth.buffer, 0, read.depth.length);
          results[fault] = { same: bits.length === whole.length && bits.every((v, i) => v === whole[i]), framesRead: copies > 0 };
        } finally {
          PlatformFrame.prototype.copyTo = copyTo;
          globalThis.VideoFrame = PlatformFrame;
        }
      }
      return results;
    }, [file.toString('base64'), faults]);
    assert.deepEqual(outcomes, {
      none: { same: true, framesRead: true },
      'wrong, seen in the third band': { same: true, framesRead: true },
      'second band refused': { same: true, framesRead: true },
      'no frames': { same: true, framesRead: false },
    }, label);
  }
});

test('the lower bands converted beside the read give the field the canvas gives; misread there, the whole image goes through the canvas, and not converted, the read does them', async (t) => {
  const page = await openPage(t, { workspace: false });
  // The lower two bands go beside the read.
  const files = opaqueFourBandMaps(31);
  const faults = ['none', 'second band misread', 'refused', 'declined'];
  for (const [label, file] of files) {
    const outcomes = await page.evaluate(async ([b64, faults]) => {
      const { frameBandDepths, lumaInPlace, lowerBandsStart, readCanvasDepthMap, readImageFilePixels } = await import('/core/depthMap.js');
      const blob = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'map.png', { type: 'image/png' });
      const { width, height, pixels } = await readImageFilePixels(blob);
      const whole = new Uint32Array(lumaInPlace(pixels, width * height).buffer, 0, width * height);
      const results = { split: lowerBandsStart(width, height) };
      const { VideoFrame: PlatformFrame } = globalThis;
      const platformCopyTo = PlatformFrame.prototype.copyTo;
      for (const fault of faults) {
        let from = null;
        // Bands below the split the read copies from its own frame, not the one it lent.
        let ownLower = 0;
        let lentFrame = null;
        PlatformFrame.prototype.copyTo = function (buffer, options) {
          if (this !== lentFrame && options.rect.y >= results.split) ownLower += 1;
          return platformCopyTo.call(this, buffer, options);
        };
        const lowerBands = async (lent) => {
          if (!lent) return null;
          from = lent.from;
          const { frame } = lent;
          lentFrame = frame;
          const copyTo = platformCopyTo.bind(frame);
          if (fault === 'declined') {
            frame.close();
            return null;
          }
          if (fault === 'refused') frame.copyTo = async () => { throw new DOMException('refused', 'NotSupportedError'); };
          if (fault === 'second band misread') {
            frame.copyTo = async (buffer, options) => {
              const layout = await copyTo(buffer, options);
              if (options.rect.y > lent.from) buffer[5] ^= 1;
              return layout;
            };
          }
          return frameBandDepths(lent);
        };
        try {
          const read = await readCanvasDepthMap(blob, 'png', { lowerBands });
          const bits = new Uint32Array(read.depth.buffer, 0, read.depth.length);
          results[fault] = { same: bits.length === whole.length && bits.every((v, i) => v === whole[i]), from, ownLower };
        } finally {
          PlatformFrame.prototype.copyTo = platformCopyTo;
        }
      }
      return results;
    }, [file.toString('base64'), faults]);
    const { split, ...byFault } = outcomes;
    assert.equal(split, 476, label);
    // Only the read the other side did not convert for copies the lower two bands from its own frame.
    assert.deepEqual(byFault, Object.fromEntries(faults.map((fault) => [fault, { same: true, from: split, ownLower: fault === 'declined' ? 2 : 0 }])), label);
  }
});

// How the second worker of a read is made to fail it, added to every depth worker's script: it fails
// once given the bands, or the frame cannot be handed to it at all.
const SECOND_WORKER_FAULTS = {
  'fails once given the bands': {
    script: `
      const take = self.onmessage;
      self.onmessage = (event) => {
        if (event.data?.type === 'lowerBands') event.data.port.onmessage = () => setTimeout(() => { throw new Error('lost'); });
        else take(event);
      };`,
    warnings: 1,
  },
  'cannot be handed the frame': {
    script: `
      const post = MessagePort.prototype.postMessage;
      MessagePort.prototype.postMessage = function (message, transfer) {
        if (message?.lent) throw new DOMException('VideoFrame refused', 'DataCloneError');
        return post.call(this, message, transfer);
      };`,
    warnings: 0,
  },
};

test('a read whose second worker fails, or cannot be handed the frame, still gives the canvas\'s field', async (t) => {
  for (const [fault, { script, warnings }] of Object.entries(SECOND_WORKER_FAULTS)) {
    const page = await harness.newPage({ width: 720, height: 480, path: null });
    t.after(() => page.context().close());
    page.warnings = [];
    page.on('console', (message) => { if (message.type() === 'warning') page.warnings.push(message.text()); });
    let served = 0;
    await page.route('**/core/depthWorker.js', async (route) => {
      served += 1;
      const response = await route.fetch();
      await route.fulfill({ response, body: (await response.text()) + script });
    });
    await page.goto(harness.url + 'index.html');
    await waitForWorkspaceReady(page);
    const [w, h] = [700, 900];
    const jpeg = await jpegFromPage(page, w, h);
    await page.setInputFiles('#depth-input', { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: jpeg });
    await waitForStatus(page, `Loaded photo.jpg (${w} × ${h}).`);
    const raw = await page.evaluate(async () => {
      const { workspace } = await import('/workspace/workspaceDriver.js');
      const field = workspace.state.rawOriginalBaseDepth;
      return Array.from(new Uint32Array(field.buffer, field.byteOffset, field.length));
    });
    assert.equal(served, 2, fault);
    assert.deepEqual(raw, await canvasField(page, jpeg), fault);
    assert.equal(page.warnings.filter((text) => /Depth worker failed/.test(text)).length, warnings, `${fault}: ${page.warnings.join('\n')}`);
    assert.deepEqual(page.consoleErrors, [], fault);
  }
});

test('the cleanup and the encoder in the worker give what the page gives, and stop once superseded', async (t) => {
  for (const refuseWorker of [false, true]) {
    const page = await openPage(t, { workspace: false, refuseWorker });
    const outcome = await page.evaluate(async () => {
      const { createWorkspaceBackgroundCleanupBridge } = await import('/ui/workspaceBackgroundCleanupBridge.module.js');
      const { encodePng16Grayscale } = await import('/core/exportPng16.js');
      const { isCanceledRun } = await import('/core/slicedRun.js');
      const bridge = createWorkspaceBackgroundCleanupBridge();
      const [width, height] = [1500, 900];
      // Discs and specks on a ground of 0: more than one piece to copy over, and pixels to remove.
      const depth = Float32Array.from({ length: width * height }, (_, i) => {
        const x = i % width;
        const y = Math.floor(i / width);
        return Math.hypot(x - 700, y - 450) < 380 ? 0.3 + 0.5 * ((x * 7 + y * 3) % 11) / 11 : i % 997 === 0 ? 0.8 : 0;
      });
      const bits = (field) => Array.from(new Uint32Array(field.buffer, field.byteOffset, field.length));
      const sync = bridge.runBackgroundCleanupForDepth({ depth, width, height });
      const progress = [];
      const worker = await bridge.runBackgroundCleanupForDepthAsync({ depth, width, height, onProgress: (p) => progress.push(p) });
      const clean = sync.cleanedDepth;
      const shared = await bridge.runBackgroundCleanupForDepthAsync({ depth: clean, width, height, shareUnchanged: true });
      let current = true;
      const superseded = bridge.runBackgroundCleanupForDepthAsync({ depth, width, height, isCurrent: () => current });
      current = false;
      const canceled = isCanceledRun(await superseded.catch((error) => error));

      // The encoder reads its field before it answers: a change after the call does not reach the file.
      // More than one piece of samples, so it goes to the worker.
      const field = Float32Array.from({ length: 1200 * 1000 }, (_, i) => ((i * 7919) % 65536) / 65535);
      const encoding = encodePng16Grayscale(field, 1200, 1000);
      field.fill(0.5);
      const blob = await encoding;
      const png = new Uint8Array(await blob.arrayBuffer());
      // The CRC the encoder noted for the file, which a project container takes without reading it.
      const { crc32, notedBlobCrc } = await import('/core/crc32.js');
      return {
        crcNoted: notedBlobCrc(blob) === crc32(png),
        cleanupSame: bits(worker.cleanedDepth).join() === bits(sync.cleanedDepth).join(),
        metadataSame: JSON.stringify(worker.metadata) === JSON.stringify(sync.metadata),
        usedFallback: worker.usedFallback,
        progressRises: progress.every((p, i) => p >= 0 && p <= 1 && (i === 0 || p >= progress[i - 1])),
        shared: shared.cleanedDepth === clean,
        canceled,
        png: btoa(Array.from(png, (b) => String.fromCharCode(b)).join('')),
      };
    });
    const label = refuseWorker ? 'on the page' : 'in the worker';
    const { png, ...rest } = outcome;
    assert.deepEqual(rest, { crcNoted: true, cleanupSame: true, metadataSame: true, usedFallback: false, progressRises: true, shared: true, canceled: true }, label);
    const decoded = decode(Buffer.from(png, 'base64'));
    assert.deepEqual([decoded.width, decoded.height, decoded.depth, decoded.channels], [1200, 1000, 16, 1], label);
    const expected = Uint16Array.from({ length: 1200 * 1000 }, (_, i) => Math.round(Math.fround(((i * 7919) % 65536) / 65535) * 65535));
    assert.ok(decoded.data.every((v, i) => v === expected[i]), `${label}: the samples as they were at the call`);
    assert.equal(page.warnings.some((text) => /Depth worker failed/.test(text)), refuseWorker, label);
  }
});

test('a read in the workers tells how far it has got and stops once it is no longer current', async (t) => {
  const page = await openPage(t, { workspace: false });
  const [w, h] = [1500, 1200];
  for (const file of [encode(w, h, 2, photoSamples(w, h, 11)), encode(w, h, 0, Buffer.from(new Uint16Array(w * h).map((_, i) => (i * 37) % 65536).buffer), { bitDepth: 16 })]) {
    const outcome = await page.evaluate(async (b64) => {
      const { loadDepthMapFromFile } = await import('/core/depthMap.js');
      const { isCanceledRun } = await import('/core/slicedRun.js');
      const blob = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'map.png', { type: 'image/png' });
      const progress = [];
      const map = await loadDepthMapFromFile(blob, { onProgress: (p) => progress.push(p) });
      let current = true;
      const superseded = await loadDepthMapFromFile(blob, { isCurrent: () => current, onProgress: () => { current = false; } }).catch((error) => error);
      // The next read still finds a worker.
      const again = await loadDepthMapFromFile(blob);
      return {
        size: [map.width, map.height],
        rises: progress.length > 0 && progress.every((p, i) => p > 0 && p <= 1 && (i === 0 || p > progress[i - 1])),
        canceled: isCanceledRun(superseded),
        same: again.depth.every((v, i) => v === map.depth[i]),
      };
    }, file.toString('base64'));
    assert.deepEqual(outcome, { size: [w, h], rises: true, canceled: true, same: true });
  }
  assert.deepEqual(page.warnings.filter((text) => /Depth worker failed/.test(text)), []);
});

test('fields readied ahead are made in their worker: zeros, every one asked for, one of them for other work, and a newer request ends an older one', async (t) => {
  const page = await openPage(t, { workspace: false });
  let asked = 0;
  await page.route('**/core/fieldWorker.js', (route) => { asked += 1; route.continue(); });
  const outcome = await page.evaluate(async () => {
    const { readyFieldsAhead } = await import('/core/incrementalStack.js');
    const length = (1 << 18) * 3 + 5;
    const zeros = (fields) => fields.every((field) => field.length === length && field.every((v) => v === 0));
    const older = readyFieldsAhead(length, 3);
    const newer = readyFieldsAhead(length, 2);
    // The older one ends as the newer one starts, with what it had by then; the newer one makes both.
    await older.done;
    await newer.done;
    const [before, made] = [older.take(), newer.take()];
    // The first field made after next() goes to it, not to take(); once the making has stopped, next() has none.
    const shared = readyFieldsAhead(length, 2);
    const first = await shared.next();
    await shared.done;
    const rest = shared.take();
    const late = await shared.next();
    return {
      before: before.length, made: made.length, zeros: zeros(before) && zeros(made), distinct: new Set([...before, ...made].map((f) => f.buffer)).size,
      first: zeros([first]) && !rest.includes(first), rest: rest.length, late,
    };
  });
  assert.deepEqual(outcome, { before: 0, made: 2, zeros: true, distinct: 2, first: true, rest: 1, late: null });
  assert.equal(asked, 1, 'the worker was asked for');
});
