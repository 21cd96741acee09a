// The online library dialog on a page of its own, with a fake asset loader and the remote catalogue
// stubbed: browsing, merging, stalled and hostile endpoints, and what insertion hands the loader.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { startHarness } from './harness.mjs';
import { SAMPLE_NAMES, clickInDialog, dialogStatus, libraryView, openDialog } from './libraryPage.mjs';

const REMOTE = 'https://library.example.test/zqr-library/library-index.json';
const SAMPLE = './data/library-catalog.sample.json';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const cors = { 'Access-Control-Allow-Origin': '*' };

/** A PNG header declaring width × height, then junk: it passes the size check and fails decoding. */
function pngHeader(width, height) {
  const bytes = Buffer.alloc(64);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]).copy(bytes);
  bytes.writeUInt32BE(width, 16);
  bytes.writeUInt32BE(height, 20);
  return bytes;
}

/**
 * A blank page holding only a "Load PNG Asset" button and the library made beside it. `remote` answers
 * the remote endpoint: a catalogue record, a status number, 'stall', or a function given the route to
 * answer when the test decides. Requests to any https host are recorded in `page.remoteRequests`;
 * images under https://cdn.example.test come from `images`.
 */
async function openLibraryPage({ remote, endpoints = [SAMPLE, REMOTE], hasMap = true, limits = {}, images = {}, frozenClock = false } = {}) {
  const page = await harness.newBlankPage({ width: 1200, height: 820 });
  // The page's timers then wait for the test to move its clock on.
  if (frozenClock) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  page.remoteRequests = [];
  page.consoleWarnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') page.consoleWarnings.push(m.text()); });
  await page.route(/^https:\/\//, async (route) => {
    const url = route.request().url();
    page.remoteRequests.push(url);
    if (url === REMOTE) {
      if (remote === 'stall') return; // never answered
      if (typeof remote === 'function') return remote(route);
      if (typeof remote === 'number') return route.fulfill({ status: remote, headers: cors, body: 'gone' });
      return route.fulfill({ status: 200, headers: cors, contentType: 'application/json', body: JSON.stringify(remote) });
    }
    const image = images[url];
    if (typeof image === 'number') return route.fulfill({ status: image, headers: cors, body: 'gone' });
    if (image) return route.fulfill({ status: 200, headers: cors, contentType: image.type ?? '', body: image.body });
    return route.fulfill({ status: 404, headers: cors, body: 'none' });
  });
  await page.addStyleTag({ url: `${harness.url}css/unified-workspace.css` });
  await page.evaluate(async ({ endpoints: list, hasMap: withMap, limits: overrides }) => {
    const { createWorkspaceOnlineLibrary } = await import('/ui/workspaceOnlineLibrary.module.js');
    const box = Object.assign(document.createElement('div'), { className: 'control' });
    const load = Object.assign(document.createElement('button'), { className: 'button primary', textContent: 'Load PNG Asset' });
    box.append(load);
    document.body.append(box);
    const fake = { state: { baseDepth: withMap ? new Float32Array(16) : null }, files: [], statuses: [], answer: 'record' };
    window.libraryFake = fake;
    createWorkspaceOnlineLibrary({
      state: fake.state,
      setStatus: (text) => fake.statuses.push(text),
      async loadAssetFromFile(file) {
        const bytes = new Uint8Array(await file.arrayBuffer());
        fake.files.push({ name: file.name, type: file.type, size: file.size, head: Array.from(bytes.slice(0, 8)), preserve: file.__preserveDepthAsset ?? null });
        return fake.answer === 'record' ? { id: `asset-${fake.files.length}` } : null;
      },
      mountAfterElement: load,
      catalogEndpoints: list ?? undefined, // null: no list at all
      limits: overrides,
    });
  }, { endpoints, hasMap, limits });
  return page;
}

test('the sample catalogue: ten cards in order, the filters, the preview and its images', async () => {
  const page = await openLibraryPage({ endpoints: null, hasMap: false });
  const libraryBox = await page.evaluate(() => {
    const library = Array.from(document.querySelectorAll('button')).find((b) => b.textContent === 'Library');
    return [library.parentElement.className, library.parentElement.nextElementSibling.textContent, library.disabled];
  });
  assert.deepEqual(libraryBox, ['control', 'Load PNG Asset', false], 'a box of its own before Load PNG Asset, never disabled');
  assert.equal((await libraryView(page)).open, false);

  await openDialog(page);
  // Until an image has its source and has loaded or failed, its width says nothing.
  await page.waitForFunction(() => Array.from(document.querySelectorAll('[aria-label="Library assets"] img[src]')).filter((img) => img.complete).length === 10);
  let view = await libraryView(page);
  assert.deepEqual(view.cards, SAMPLE_NAMES);
  assert.deepEqual(view.selected, ['Beads Ring']);
  assert.equal(view.loadedImages, 10);
  assert.deepEqual(view.preview, ['Beads Ring', 'Frames · Wendmoor', 'FREE']);
  assert.equal(view.previewImage, 827);
  assert.equal(view.add, 'disabled');
  assert.equal(view.status, 'Load a depth map before inserting assets.');
  await page.screenshot({ path: 'test-results/online-library-sample.png' });

  await clickInDialog(page, 'Premium');
  view = await libraryView(page);
  assert.deepEqual([view.pressed, view.cards, view.selected], [['Premium'], ['Ornate Ring', 'Metal Texture', 'Leaf Pattern'], ['Ornate Ring']]);
  await clickInDialog(page, 'Textures');
  view = await libraryView(page);
  assert.deepEqual([view.pressed, view.cards.length, view.preview], [['Textures'], 3, ['Wood Texture', 'Textures · Wendmoor', 'FREE']]);
  await clickInDialog(page, 'Textures');
  view = await libraryView(page);
  assert.deepEqual([view.pressed, view.cards.length, view.selected], [[], 10, ['Wood Texture']]);

  // Closing by the backdrop, not the panel; reopening keeps the selection without reading again.
  await page.mouse.click(5, 5);
  assert.equal((await libraryView(page)).open, false);
  await openDialog(page);
  await page.getByRole('dialog').getByText('Preview', { exact: true }).click();
  view = await libraryView(page);
  assert.deepEqual([view.open, view.selected], [true, ['Wood Texture']]);
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).last().click();
  assert.equal((await libraryView(page)).open, false);
  assert.deepEqual(page.consoleErrors, []);
});

test('merging: the sample wins an id, remote entries follow in order, hostile ones are text or refused', async () => {
  const markup = '<img src=x onerror="window.__pwned=1">Trap';
  const stamp = await readFile(new URL('../../web/assets/borders/border_002.png', import.meta.url));
  const page = await openLibraryPage({
    images: {
      // A real PNG served as a page, with a script after IEND: its preview must not be a page.
      'https://cdn.example.test/disguised.png': {
        type: 'text/html',
        body: Buffer.concat([stamp, Buffer.from('<script>window.opener.__pwned = 2</script>')]),
      },
    },
    remote: [
      { id: 'beads_ring', name: 'Remote Beads', asset: 'https://cdn.example.test/beads.png' },
      { id: 'remote_star', name: 'Remote Star', category: 'TEXTURES', tier: 'Premium', author: 'Ola', asset: 'https://cdn.example.test/star.png' },
      { id: 'trap', name: markup, author: '<b>bold</b>', asset: 'https://cdn.example.test/trap.png' },
      { id: 'script', name: 'Script', asset: 'javascript:alert(1)' },
      { id: 'login', name: 'Login', asset: 'https://user:secret@cdn.example.test/login.png' },
      { id: 'plain', name: 'Plain', asset: 'http://cdn.example.test/plain.png' },
      { name: 'Nameless id', asset: 'relative.png' },
      { id: 'disguised', name: 'Disguised', asset: 'https://cdn.example.test/disguised.png' },
    ],
  });
  await openDialog(page);
  await dialogStatus(page, '');
  const view = await libraryView(page);
  assert.deepEqual(view.cards, [...SAMPLE_NAMES, 'Remote Star', markup, 'Nameless id', 'Disguised']);
  await clickInDialog(page, 'Disguised');
  await page.waitForFunction(() => document.querySelector('[aria-label="Asset preview"] img').naturalWidth === 827);
  const previewTypes = await page.evaluate(() => {
    const card = Array.from(document.querySelectorAll('[aria-label="Library assets"] button')).find((b) => b.textContent === 'Disguised');
    const images = [card.querySelector('img'), document.querySelector('[aria-label="Asset preview"] img')];
    return Promise.all(images.map(async (img) => [img.src.slice(0, 5), (await (await fetch(img.src)).blob()).type]));
  });
  assert.deepEqual(previewTypes, [['blob:', 'image/png'], ['blob:', 'image/png']], 'previews carry the type of their bytes, never the server\'s');
  await clickInDialog(page, markup);
  assert.deepEqual((await libraryView(page)).preview, [markup, 'Frames · <b>bold</b>', 'FREE']);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('[role="dialog"] b').count(), 0);
  assert.equal(page.remoteRequests.some((u) => /user|plain|beads\.png/.test(u)), false, 'refused or dropped addresses are never read');
  assert.equal(page.consoleWarnings.filter((t) => t.startsWith('Library entry refused: ')).length, 3);
  await clickInDialog(page, 'Premium');
  assert.deepEqual((await libraryView(page)).cards, ['Ornate Ring', 'Metal Texture', 'Leaf Pattern', 'Remote Star']);
  assert.deepEqual(page.consoleErrors.filter((t) => !/Failed to load resource/.test(t)), []);
});

test('a stalled remote endpoint: the sample entries show at once and the wait ends', async () => {
  const page = await openLibraryPage({ remote: 'stall', limits: { catalogTimeoutMs: 1500 }, frozenClock: true });
  await openDialog(page);
  await page.waitForFunction(() => document.querySelectorAll('[aria-label="Library assets"] button').length === 10);
  let view = await libraryView(page);
  assert.deepEqual([view.status, view.add, view.selected], ['Loading library...', 'disabled', ['Beads Ring']]);
  await clickInDialog(page, 'Rope Ring');
  assert.deepEqual((await libraryView(page)).selected, ['Rope Ring'], 'a sample entry is chosen while the remote one waits');
  assert.equal((await libraryView(page)).status, 'Loading library...');
  await page.clock.runFor(1500);
  await dialogStatus(page, '');
  view = await libraryView(page);
  assert.deepEqual([view.cards.length, view.selected, view.add], [10, ['Rope Ring'], 'enabled']);
  assert.ok(page.consoleWarnings.some((t) => t.startsWith(`Library catalog endpoint failed: ${REMOTE}`)));

  // The library is never read again in this page's life.
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).first().click();
  await openDialog(page);
  assert.deepEqual(page.remoteRequests.filter((u) => u === REMOTE).length, 1);
});

test('Add stays disabled while the catalogue loads, and works once the held request is let go', async () => {
  let releaseRemote;
  const held = new Promise((resolve) => { releaseRemote = resolve; });
  const page = await openLibraryPage({ remote: (route) => held.then((answer) => route.fulfill(answer)) });
  await openDialog(page);
  await page.waitForFunction(() => document.querySelectorAll('[aria-label="Library assets"] button').length === 10);
  let view = await libraryView(page);
  assert.deepEqual([view.status, view.add, view.selected], ['Loading library...', 'disabled', ['Beads Ring']]);
  // A redraw during the load sets Add again from the selection, the map and the load.
  await clickInDialog(page, 'Rope Ring');
  view = await libraryView(page);
  assert.deepEqual([view.selected, view.add], [['Rope Ring'], 'disabled']);
  await page.screenshot({ path: 'test-results/online-library-loading.png' });

  releaseRemote({
    status: 200,
    headers: cors,
    contentType: 'application/json',
    body: JSON.stringify([{ id: 'late', name: 'Late Star', asset: 'https://cdn.example.test/late.png' }]),
  });
  await dialogStatus(page, '');
  view = await libraryView(page);
  assert.deepEqual([view.cards, view.selected, view.add], [[...SAMPLE_NAMES, 'Late Star'], ['Rope Ring'], 'enabled']);
  await clickInDialog(page, 'Add Asset to Workspace');
  await page.waitForFunction(() => window.libraryFake.statuses.length === 1);
  assert.deepEqual(await page.evaluate(() => [window.libraryFake.files.map((f) => f.name), window.libraryFake.statuses]),
    [['rope_ring.png'], ['Added asset: Rope Ring.']]);
});

test('a first opening while the remote endpoint fails shows the sample with the usual line', async () => {
  for (const [hasMap, status, add] of [[true, '', 'enabled'], [false, 'Load a depth map before inserting assets.', 'disabled']]) {
    const page = await openLibraryPage({ remote: 503, hasMap });
    await openDialog(page);
    await page.waitForFunction(() => document.querySelector('[role="dialog"] [role="status"]').textContent !== 'Loading library...');
    const view = await libraryView(page);
    assert.deepEqual([view.cards, view.status, view.add], [SAMPLE_NAMES, status, add], `map: ${hasMap}`);
    assert.ok(page.consoleWarnings.some((t) => t.startsWith(`Library catalog endpoint failed: ${REMOTE}`)), 'the failure is still logged');
    assert.deepEqual(await page.evaluate(() => window.libraryFake.statuses), [], 'the workspace line is not touched');
    await page.close();
  }
});

test('when every endpoint fails the library says so once and stays empty', async () => {
  const page = await openLibraryPage({ remote: 500, endpoints: ['./data/missing.json', REMOTE] });
  await openDialog(page);
  await dialogStatus(page, 'Library unavailable.');
  const view = await libraryView(page);
  assert.deepEqual([view.cards, view.gridText, view.add], [[], 'No assets match this category yet.', 'hidden']);
  assert.deepEqual(view.preview, ['Select an asset', 'Choose an asset from the grid to inspect it here.', '']);
  assert.deepEqual(await page.evaluate(() => window.libraryFake.statuses), ['Library catalog load failed.']);
  const warned = page.consoleWarnings.filter((t) => t.startsWith('Library catalog endpoint failed: '));
  assert.deepEqual(warned.map((t) => t.split(' ')[4]), ['./data/missing.json', REMOTE]);
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).first().click();
  await openDialog(page);
  assert.equal((await libraryView(page)).status, '');
  assert.equal(page.remoteRequests.length, 1);
});

test('insertion hands the loader a checked, sanitised File and reports each outcome', async () => {
  const stamp = await readFile(new URL('../../web/assets/borders/border_002.png', import.meta.url));
  const png = { type: 'image/png', body: stamp };
  const thumbnail = 'https://cdn.example.test/RAW.PNG';
  const page = await openLibraryPage({
    limits: { assetBytes: 100000 },
    remote: [
      { id: '../raw/plain', name: 'Raw Plain', cleanup: false, asset: 'https://cdn.example.test/RAW.PNG' },
      { id: 'typeless', name: 'Typeless', cleanup: 'false', asset: 'https://cdn.example.test/typeless' },
      { id: 'huge', name: 'Huge', asset: 'https://cdn.example.test/huge.png', thumbnail },
      { id: 'broken', name: 'Broken', asset: 'https://cdn.example.test/broken.png', thumbnail },
      { id: 'page', name: 'Page', asset: 'https://cdn.example.test/page.png', thumbnail },
      { id: 'heavy', name: 'Heavy', asset: 'https://cdn.example.test/heavy.png', thumbnail },
      { id: 'gone', name: 'Gone', asset: 'https://cdn.example.test/gone.png', thumbnail },
    ],
    images: {
      [thumbnail]: png,
      'https://cdn.example.test/typeless': { body: stamp },
      'https://cdn.example.test/huge.png': { type: 'image/png', body: pngHeader(5000, 5000) },
      'https://cdn.example.test/broken.png': { type: 'image/png', body: pngHeader(8, 8) },
      'https://cdn.example.test/page.png': { type: 'text/html', body: '<!doctype html><p>Not here</p>' },
      'https://cdn.example.test/heavy.png': { type: 'image/png', body: Buffer.concat([pngHeader(8, 8), Buffer.alloc(100000)]) },
      'https://cdn.example.test/gone.png': 404,
    },
  });
  const fake = () => page.evaluate(() => ({ files: window.libraryFake.files, statuses: window.libraryFake.statuses }));
  const add = () => clickInDialog(page, 'Add Asset to Workspace');

  await openDialog(page);
  await dialogStatus(page, '');
  await add();
  await page.waitForFunction(() => window.libraryFake.statuses.length === 1);
  let seen = await fake();
  const sampleBytes = (await readFile(new URL('../../web/assets/borders/border_001.png', import.meta.url))).length;
  assert.deepEqual(seen.files[0], {
    name: 'beads_ring.png', type: 'image/png', size: sampleBytes, head: [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], preserve: null,
  });
  assert.deepEqual(seen.statuses, ['Added asset: Beads Ring.']);
  assert.equal((await libraryView(page)).open, false, 'a successful insertion closes the dialog');

  for (const [index, name] of ['Raw Plain', 'Typeless'].entries()) {
    await openDialog(page);
    await clickInDialog(page, name);
    await add();
    await page.waitForFunction((count) => window.libraryFake.files.length === count, index + 2);
  }
  seen = await fake();
  assert.deepEqual(seen.files.slice(1).map((f) => [f.name, f.type, f.size, f.preserve]), [
    ['raw-plain.png', 'image/png', stamp.length, true],
    ['typeless.bin', 'image/png', stamp.length, null],
  ]);

  // Whatever arrives whole goes to the loader, whose answer decides; only a failed download stops short.
  await openDialog(page);
  const outcomes = [
    // [card, the loader's answer, dialog line, workspace lines added, File handed over]
    ['Broken', null, 'Asset insert failed.', [], ['broken.png', 'image/png']],
    ['Page', null, 'Asset insert failed.', [], ['page.png', 'text/html']],
    ['Heavy', 'record', 'Asset download failed.', ['Library asset load failed.'], null],
    ['Gone', 'record', 'Asset download failed.', ['Library asset load failed.'], null],
    ['Huge', 'record', null, ['Added asset: Huge.'], ['huge.png', 'image/png']],
  ];
  for (const [name, answer, dialogLine, added, handed] of outcomes) {
    const before = await fake();
    await page.evaluate((a) => { window.libraryFake.answer = a; }, answer);
    await clickInDialog(page, name);
    await add();
    if (dialogLine) await dialogStatus(page, dialogLine);
    else await page.waitForFunction((count) => window.libraryFake.statuses.length > count, before.statuses.length);
    seen = await fake();
    assert.deepEqual(seen.statuses.slice(before.statuses.length), added, name);
    assert.deepEqual(seen.files.slice(before.files.length).map((f) => [f.name, f.type]), handed ? [handed] : [], name);
    assert.equal((await libraryView(page)).open, dialogLine !== null, name);
  }
  const downloadErrors = page.consoleErrors.filter((t) => t.startsWith('Online library asset load failed:'));
  assert.equal(downloadErrors.length, 2);
  assert.match(downloadErrors[0], /larger than 100000 bytes/);
});

test('Chromium decodes every sample stamp to its stored grays, with no colour management', async () => {
  const { decode } = await import('fast-png');
  const { createHash } = await import('node:crypto');
  const { SAMPLE_STAMPS } = await import('../../scripts/generateLibrarySamples.mjs');
  const page = await harness.newBlankPage();
  for (const { file } of SAMPLE_STAMPS) {
    // The gray of every opaque pixel, 0 elsewhere: premultiplied read-back only blurs the others.
    const stored = decode(await readFile(new URL(`../../web/assets/borders/${file}`, import.meta.url))).data;
    const opaque = new Uint8Array(stored.length / 2).map((_, i) => (stored[2 * i + 1] === 255 ? stored[2 * i] : 0));
    const decoded = await page.evaluate(async (path) => {
      const bitmap = await createImageBitmap(await (await fetch(path, { cache: 'no-store' })).blob());
      const context = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
      context.drawImage(bitmap, 0, 0);
      const rgba = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const gray = new Uint8Array(rgba.length / 4);
      let coloured = 0;
      for (let i = 0, p = 0; i < gray.length; i += 1, p += 4) {
        if (rgba[p] !== rgba[p + 1] || rgba[p] !== rgba[p + 2]) coloured += 1;
        gray[i] = rgba[p + 3] === 255 ? rgba[p] : 0;
      }
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', gray));
      return { size: [bitmap.width, bitmap.height], coloured, digest: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
    }, `/assets/borders/${file}`);
    const digest = createHash('sha256').update(opaque).digest('hex');
    assert.deepEqual(decoded, { size: [827, 827], coloured: 0, digest }, file);
  }
});
