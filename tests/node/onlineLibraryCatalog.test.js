// The library's catalogue rules, address checks, limits and file names, and its one fetch path against a
// real local server (stalls, caps, status and redirects).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import {
  assertPreviewImage,
  fetchLibraryResource,
  isAllowedLibraryAddress,
  libraryAssetFileName,
  matchesFilter,
  mergeLibraryEntries,
  normalizeCatalog,
  normalizeCategory,
  normalizeTier,
  previewImageType,
} from '../../web/ui/workspaceOnlineLibrary.module.js';

const PAGE = 'http://127.0.0.1:8080/index.html';
const SAMPLE_ENDPOINT = 'http://127.0.0.1:8080/data/library-catalog.sample.json';
const REMOTE = 'https://library.example.test/zqr-library/library-index.json';

describe('normalizeCatalog', () => {
  test('a bare list reads like an assets member; anything else has no entries', () => {
    const entries = [{ id: 'a', asset: 'a.png' }];
    const expected = normalizeCatalog({ assets: entries }, REMOTE);
    assert.equal(expected.length, 1);
    assert.deepEqual(normalizeCatalog(entries, REMOTE), expected);
    for (const raw of [{}, { assets: 'a.png' }, 'text', 7, null, undefined, { assets: { id: 'a' } }]) {
      assert.deepEqual(normalizeCatalog(raw, REMOTE), [], JSON.stringify(raw));
    }
  });

  test('fills missing texts by position, normalises tier and category, keeps cleanup as it stands', () => {
    const [first, second, third] = normalizeCatalog({
      assets: [
        { id: 7, name: 'Seven', category: '  TEXTURES ', tier: 'Premium ', author: 'Ann', cleanup: false, asset: 'seven.png' },
        { id: '', name: '', category: 'borders', tier: 'gold', author: '', cleanup: 'false', assetUrl: '/abs/two.png', thumbnail: 'two-thumb.png' },
        { asset: 'https://cdn.example.test/three.PNG', category: 'backgrounds', tier: 'community' },
      ],
    }, REMOTE);
    assert.deepEqual(first, {
      id: '7',
      name: 'Seven',
      category: 'Textures',
      tier: 'premium',
      author: 'Ann',
      cleanup: false,
      thumbnailUrl: 'https://library.example.test/zqr-library/seven.png',
      assetUrl: 'https://library.example.test/zqr-library/seven.png',
    });
    assert.deepEqual(second, {
      id: 'asset-2',
      name: 'Asset 2',
      category: 'Frames',
      tier: 'free',
      author: 'Quillmere',
      cleanup: 'false',
      thumbnailUrl: 'https://library.example.test/zqr-library/two-thumb.png',
      assetUrl: 'https://library.example.test/abs/two.png',
    });
    assert.equal(Object.hasOwn(third, 'cleanup'), false);
    assert.deepEqual([third.id, third.name, third.category, third.tier], ['asset-3', 'Asset 3', 'Backgrounds', 'community']);
    assert.equal(third.thumbnailUrl, 'https://cdn.example.test/three.PNG');
  });

  test('the thumbnail falls back in order: thumbnailUrl, thumbnail, assetUrl, asset', () => {
    const thumb = (raw) => normalizeCatalog([raw], REMOTE)[0].thumbnailUrl.split('/').pop();
    assert.equal(thumb({ thumbnailUrl: 't1', thumbnail: 't2', assetUrl: 'a1', asset: 'a2' }), 't1');
    assert.equal(thumb({ thumbnailUrl: ' ', thumbnail: 't2', assetUrl: 'a1', asset: 'a2' }), 't2');
    assert.equal(thumb({ assetUrl: '', asset: 'a2' }), 'a2');
    assert.equal(normalizeCatalog([{ assetUrl: 'a1', asset: 'a2' }], REMOTE)[0].assetUrl.split('/').pop(), 'a1');
  });

  test('leaves out entries without an asset path and plain values; a null entry or a bad path fails it all', () => {
    const kept = normalizeCatalog([{ id: 'none' }, { id: 'empty', asset: '', assetUrl: '' }, 'loose', 12, [], { id: 'ok', asset: 'ok.png' }], REMOTE);
    assert.deepEqual(kept.map((e) => e.id), ['ok']);
    assert.throws(() => normalizeCatalog([{ id: 'ok', asset: 'ok.png' }, null], REMOTE), /entry 2 is null/);
    assert.throws(() => normalizeCatalog([{ id: 'x', asset: 'https://exa mple.test/x.png' }], REMOTE), TypeError);
    assert.throws(() => normalizeCatalog([{ id: 'x', asset: 'x.png', thumbnail: 'http://[::1' }], REMOTE), TypeError);
  });

  test('refuses script, data, plain http and credentialed addresses, and page addresses from a remote catalogue', () => {
    const refused = [];
    const entries = normalizeCatalog([
      { id: 'script', asset: 'javascript:alert(1)' },
      { id: 'data', asset: 'data:image/png;base64,AAAA' },
      { id: 'http', asset: 'http://cdn.example.test/x.png' },
      { id: 'user', asset: 'https://user:secret@cdn.example.test/x.png' },
      { id: 'name-only', asset: 'https://user@cdn.example.test/x.png' },
      { id: 'thumb', asset: 'ok.png', thumbnailUrl: 'javascript:alert(1)' },
      { id: 'page', asset: 'http://127.0.0.1:8080/assets/borders/border_001.png' },
      { id: 'fine', asset: 'fine.png' },
    ], REMOTE, { pageUrl: PAGE, onRefused: (address) => refused.push(address) });
    assert.deepEqual(entries.map((e) => e.id), ['fine']);
    assert.equal(refused.length, 7);
    assert.ok(refused.includes('javascript:alert(1)'));
  });

  test('a catalogue on the page origin may name images there and on https hosts', () => {
    const entries = normalizeCatalog([
      { id: 'local', asset: '../assets/borders/border_001.png' },
      { id: 'remote', asset: 'https://cdn.example.test/x.png' },
      { id: 'other-port', asset: 'http://127.0.0.1:9999/x.png' },
    ], SAMPLE_ENDPOINT, { pageUrl: PAGE });
    assert.deepEqual(entries.map((e) => [e.id, e.assetUrl]), [
      ['local', 'http://127.0.0.1:8080/assets/borders/border_001.png'],
      ['remote', 'https://cdn.example.test/x.png'],
    ]);
  });
});

test('address rules: https without credentials, or the page origin when allowed', () => {
  const cases = [
    // [address, allowPage, pageUrl, allowed]
    ['https://cdn.example.test/a.png', false, PAGE, true],
    ['HTTPS://CDN.EXAMPLE.TEST/a.png', false, PAGE, true],
    ['https://u:p@cdn.example.test/a.png', false, PAGE, false],
    ['http://cdn.example.test/a.png', true, PAGE, false],
    ['http://127.0.0.1:8080/a.png', false, PAGE, false],
    ['http://127.0.0.1:8080/a.png', true, PAGE, true],
    ['http://127.0.0.1:8081/a.png', true, PAGE, false],
    ['app://localhost/data/x.json', true, 'app://localhost/index.html', true],
    ['app://elsewhere/data/x.json', true, 'app://localhost/index.html', false],
    ['file:///etc/passwd', true, 'file:///work/index.html', false],
    ['javascript:alert(1)', true, PAGE, false],
    ['blob:http://127.0.0.1:8080/1234', true, PAGE, false],
    ['not a url', true, PAGE, false],
  ];
  for (const [address, allowPage, pageUrl, allowed] of cases) {
    assert.equal(isAllowedLibraryAddress(address, { pageUrl, allowPage }), allowed, address);
  }
});

test('tier, category and filter rules', () => {
  assert.deepEqual(['free', ' COMMUNITY', 'premium\n', 'gold', undefined, 3].map(normalizeTier), ['free', 'community', 'premium', 'free', 'free', 'free']);
  assert.deepEqual(['Textures', ' backgrounds ', 'frames', 'Borders', null].map(normalizeCategory), ['Textures', 'Backgrounds', 'Frames', 'Frames', 'Frames']);
  const entry = { tier: 'premium', category: 'Textures' };
  assert.deepEqual([null, 'Premium', 'Textures', 'Free', 'Frames'].map((f) => matchesFilter(entry, f)), [true, true, true, false, false]);
});

test('merging keeps the first entry of an id, appends the rest in order and stops at the limit', () => {
  const e = (id, from) => ({ id, from });
  const first = mergeLibraryEntries([], [e('a', 1), e('b', 1), e('a', 1)]);
  assert.deepEqual(first, { entries: [e('a', 1), e('b', 1)], truncated: false });
  const second = mergeLibraryEntries(first.entries, [e('b', 2), e('c', 2), e('d', 2)], 3);
  assert.deepEqual(second, { entries: [e('a', 1), e('b', 1), e('c', 2)], truncated: true });
  assert.equal(mergeLibraryEntries(first.entries, [e('a', 2)], 2).truncated, false, 'a repeated id is no overflow');
});

test('file names: the id made safe, then png when the address ends in .png', () => {
  const cases = [
    ['beads_ring', 'https://x.test/b.png', 'beads_ring.png'],
    ['beads_ring', 'https://x.test/B.PNG', 'beads_ring.png'],
    ['beads_ring', 'https://x.test/b.png?v=2', 'beads_ring.bin'],
    ['../../etc/passwd', 'https://x.test/a.png', 'etc-passwd.png'],
    ['C:\\Windows\\win.ini', 'https://x.test/a.webp', 'C-Windows-win.ini.bin'],
    ['<img src=x onerror=alert(1)>', 'https://x.test/a.png', 'img-src-x-onerror-alert-1.png'],
    ['rosé pétale', 'https://x.test/a.png', 'rosé-pétale.png'],
    ['...', 'https://x.test/a.png', 'library-asset.png'],
    ['', 'https://x.test/a.png', 'library-asset.png'],
    ['CON', 'https://x.test/a.png', '_CON.png'],
    ['a'.repeat(300), 'https://x.test/a.png', `${'a'.repeat(96)}.png`],
  ];
  for (const [id, address, name] of cases) assert.equal(libraryAssetFileName(id, address), name, id);
});

/** A PNG signature and IHDR declaring the size; enough for the header check. */
function pngHeader(width, height) {
  const bytes = new Uint8Array(33);
  bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  const view = new DataView(bytes.buffer);
  view.setUint32(16, width);
  view.setUint32(20, height);
  return bytes;
}

test('previews are checked by their declared size before any decoding', async () => {
  assert.deepEqual(await assertPreviewImage(pngHeader(827, 827)), { width: 827, height: 827 });
  assert.deepEqual(await assertPreviewImage(pngHeader(4096, 1)), { width: 4096, height: 1 });
  const jpeg = Uint8Array.of(0xff, 0xd8, 0xff, 0xc0, 0, 11, 8, 0, 20, 0, 30, 1, 1, 0x11, 0);
  assert.deepEqual(await assertPreviewImage(jpeg), { width: 30, height: 20 });
  await assert.rejects(assertPreviewImage(pngHeader(4097, 16)), /4097 × 16 pixels/);
  await assert.rejects(assertPreviewImage(pngHeader(0, 16)), RangeError);
  await assert.rejects(assertPreviewImage(new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg"/>')), /not an image/);
});

test('a preview is typed by the format its bytes show, never by what the server says', () => {
  const text = (t) => new TextEncoder().encode(t);
  const types = [
    [new Uint8Array([...pngHeader(8, 8), ...text('<script>alert(1)</script>')]), 'image/png'],
    [Uint8Array.of(0xff, 0xd8, 0xff, 0xc0, 0, 11, 8, 0, 20, 0, 30, 1, 1, 0x11, 0), 'image/jpeg'],
    [text('GIF89a\x08\x00\x08\x00'), 'image/gif'],
    [text('<svg xmlns="http://www.w3.org/2000/svg"/>'), 'application/octet-stream'],
    [text('<!doctype html><p>hi</p>'), 'application/octet-stream'],
    [new Uint8Array(0), 'application/octet-stream'],
  ];
  assert.deepEqual(types.map(([bytes]) => previewImageType(bytes)), types.map(([, type]) => type));
});

test('the sample catalogue names the ten stamps in order, all on the page origin', async () => {
  const raw = JSON.parse(await readFile(new URL('../../web/data/library-catalog.sample.json', import.meta.url), 'utf8'));
  assert.deepEqual([raw.version, raw.sources], [1, [{ id: 'local-sample', name: 'Quillmere Local Sample' }]]);
  const entries = normalizeCatalog(raw, SAMPLE_ENDPOINT, { pageUrl: PAGE });
  assert.deepEqual(entries.map((e) => [e.id, e.name, e.category, e.tier, e.assetUrl.split('/assets/borders/')[1]]), [
    ['beads_ring', 'Beads Ring', 'Frames', 'free', 'border_001.png'],
    ['thin_ring', 'Thin Ring', 'Frames', 'community', 'border_002.png'],
    ['ornate_ring', 'Ornate Ring', 'Frames', 'premium', 'border_025.png'],
    ['rope_ring', 'Rope Ring', 'Frames', 'free', 'border_022.png'],
    ['wood_texture', 'Wood Texture', 'Textures', 'free', 'border_014.png'],
    ['marble_texture', 'Marble Texture', 'Textures', 'community', 'border_015.png'],
    ['metal_texture', 'Metal Texture', 'Textures', 'premium', 'border_023.png'],
    ['fog_background', 'Fog Texture', 'Backgrounds', 'free', 'border_020.png'],
    ['cells_background', 'Cells Texture', 'Backgrounds', 'community', 'border_021.png'],
    ['leaf_background', 'Leaf Pattern', 'Backgrounds', 'premium', 'border_019.png'],
  ]);
  for (const e of entries) {
    assert.equal(e.thumbnailUrl, e.assetUrl);
    assert.equal(e.assetUrl.startsWith('http://127.0.0.1:8080/assets/borders/'), true);
    assert.equal(e.author, 'Wendmoor');
    assert.equal(Object.hasOwn(e, 'cleanup'), false);
  }
});

describe('fetchLibraryResource against a local server', () => {
  let server;
  let origin;
  const open = new Set();
  before(async () => {
    server = http.createServer((req, res) => {
      open.add(res);
      const routes = {
        '/ok.json': () => res.end('{"assets":[]}'),
        '/missing.json': () => { res.writeHead(404); res.end('no'); },
        '/stall.json': () => {},
        '/slow-body.json': () => { res.writeHead(200); res.write('{"assets":'); },
        '/big.json': () => { res.writeHead(200); for (let i = 0; i < 20; i += 1) res.write('x'.repeat(100)); res.end(); },
        // the same server under another host name: another origin
        '/away.json': () => { res.writeHead(302, { Location: `http://localhost:${server.address().port}/ok.json` }); res.end(); },
      };
      (routes[req.url] ?? routes['/missing.json'])();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => {
    for (const res of open) res.destroy();
    server.close();
  });

  // Only a stalled answer may meet the time limit: the others get one no busy machine reaches.
  const read = (path, options = {}) => fetchLibraryResource(origin + path, {
    pageUrl: `${origin}/index.html`,
    timeoutMs: 30000,
    maxBytes: 1000,
    failureMessage: `Catalog request failed: ${path}`,
    ...options,
  });

  test('reads a body and its final address', async () => {
    const { bytes, url } = await read('/ok.json');
    assert.equal(new TextDecoder().decode(bytes), '{"assets":[]}');
    assert.equal(url, `${origin}/ok.json`);
  });

  test('fails a stall, a stalled body, an oversize body, a bad status and a redirect off the page', async () => {
    await assert.rejects(read('/stall.json', { timeoutMs: 300 }), /No answer from .*\/stall\.json within 0\.3 s/);
    await assert.rejects(read('/slow-body.json', { timeoutMs: 300 }), /No answer from .*slow-body/);
    await assert.rejects(read('/big.json'), /larger than 1000 bytes/);
    await assert.rejects(read('/missing.json'), { message: 'Catalog request failed: /missing.json' });
    await assert.rejects(read('/away.json'), /Refused redirect to http:\/\/localhost:\d+\/ok\.json/);
  });

  test('refuses an address before any request when it is not allowed', async () => {
    await assert.rejects(read('/ok.json', { pageUrl: 'http://127.0.0.1:1/index.html' }), /Refused library address/);
  });
});
