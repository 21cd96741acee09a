// The project container: byte layout, independent readers (Python's zipfile, unzip -t) taking our
// files, our reader taking theirs (deflated), refusals, hostile archives, and the save-open round trip.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { constants as zlibConstants, deflateRawSync } from 'node:zlib';
import { crc32 } from '../../web/core/crc32.js';
import { encodePng8Grayscale } from '../../web/core/exportPng8.js';
import { encodeRgbaPng } from '../../web/core/grayscalePngEncoder.js';
import { isCanceledRun } from '../../web/core/slicedRun.js';
import { MAX_SCULPT_STROKES } from '../../web/operations/sculptOperation.js';
import { PROJECT_WORK_BUDGET, estimateProjectWork, projectWorkspaceSize } from '../../web/project/projectWorkBudget.js';
import { createProjectModelFromState } from '../../web/project/projectStateSnapshot.js';
import { serializeProjectModel } from '../../web/project/projectSerializer.js';
import { createProjectZipBlob, createZipEntry } from '../../web/project/projectZipWriter.js';
import {
  MAX_BASE_DEPTH_BYTES, MAX_PROJECT_JSON_BYTES, inflateIfNeeded, pngSizeBound, readProjectZip, readZipEntries, readZipEntriesOf,
} from '../../web/project/projectZipReader.js';
import { restoreWorkspaceStateFromProjectModel } from '../../web/project/projectRestore.js';
import { createProjectNaming } from '../../web/project/projectNaming.js';

const PYTHON = '/usr/bin/python3';
let dir;
before(() => { dir = mkdtempSync(join(tmpdir(), 'zqr-')); });
after(() => rmSync(dir, { recursive: true, force: true }));

function python(script, args = []) {
  const run = spawnSync(PYTHON, ['-c', script, ...args], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
}

const bytesOf = async (blob) => new Uint8Array(await blob.arrayBuffer());
const u16 = (bytes, at) => bytes[at] | (bytes[at + 1] << 8);
const u32 = (bytes, at) => (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;

function projectState(operations = []) {
  return {
    originalFileName: 'relief.png', originalBaseWidth: 3, originalBaseHeight: 2, width: 3, height: 2,
    zHeightMm: 4, baseHeight: 0, baseSurfaceRange: 1, baseMarginPercent: 0, operations,
  };
}
const OPTIONS = { projectId: 'zqr_test', createdAt: '2026-03-07', modifiedAt: '2026-03-07' };
const assetOperation = (id, extra = {}) => ({ id, type: 'depthAsset', enabled: true, ...extra });
const fakePng = (seed, length = 40) => Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 255);

/** A stored or deflated local record as another tool would write it. */
function localRecord(name, data, { method = 0, flags = 0, declaredSize = data.length, compressedSize } = {}) {
  const nameBytes = new TextEncoder().encode(name);
  const stored = method === 8 ? deflateRawSync(data) : data;
  const header = new Uint8Array(30 + nameBytes.length);
  const view = new DataView(header.buffer);
  view.setUint32(0, 0x04034b50, true);
  view.setUint16(4, 20, true);
  view.setUint16(6, flags, true);
  view.setUint16(8, method, true);
  view.setUint32(14, crc32(data), true);
  view.setUint32(18, compressedSize ?? stored.length, true);
  view.setUint32(22, declaredSize, true);
  view.setUint16(26, nameBytes.length, true);
  header.set(nameBytes, 30);
  return [header, stored];
}
const archive = (...records) => new Blob(records.flat());

/** A raw deflate stream of `total` bytes of `byte`, built from one flushed block repeated, so it costs little to make. */
function repeatedDeflate(byte, total) {
  const block = deflateRawSync(Buffer.alloc(1 << 20, byte), { finishFlush: zlibConstants.Z_FULL_FLUSH });
  return Buffer.concat([...Array(Math.ceil(total / (1 << 20))).fill(block), Buffer.from([0x03, 0x00])]);
}

/** A record whose data is already deflated, declaring `declaredSize`. */
function deflatedRecord(name, deflated, declaredSize) {
  const [header] = localRecord(name, new Uint8Array(0), { method: 8, compressedSize: deflated.length, declaredSize });
  return [header, deflated];
}

/** The bytes the platform's decompressor hands out while `run` runs. */
async function inflatedDuring(run) {
  const Original = globalThis.DecompressionStream;
  let produced = 0;
  globalThis.DecompressionStream = function CountingDecompressionStream(format) {
    const inner = new Original(format);
    const count = new TransformStream({ transform(chunk, controller) { produced += chunk.length; controller.enqueue(chunk); } });
    return { writable: inner.writable, readable: inner.readable.pipeThrough(count) };
  };
  try {
    await run();
  } finally {
    globalThis.DecompressionStream = Original;
  }
  return produced;
}

/** The signature and IHDR of a gray PNG of this size: all a header reader looks at. */
function pngHeader(width, height) {
  const ihdr = new Uint8Array(25);
  const view = new DataView(ihdr.buffer);
  view.setUint32(0, 13);
  ihdr.set([0x49, 0x48, 0x44, 0x52], 4);
  view.setUint32(8, width);
  view.setUint32(12, height);
  ihdr[16] = 8;
  view.setUint32(21, crc32(ihdr.subarray(4, 21)));
  return Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...ihdr]);
}
const minimalJson = (operations = []) => serializeProjectModel(createProjectModelFromState(projectState(operations), OPTIONS));
const jsonBytes = (operations) => new TextEncoder().encode(minimalJson(operations));

describe('the writer', () => {
  test('a project without assets: 226 bytes of headers and the exact fields of the format', async () => {
    const model = createProjectModelFromState(projectState(), OPTIONS);
    const json = new TextEncoder().encode(serializeProjectModel(model));
    const png = fakePng(1, 57);
    const blob = await createProjectZipBlob(model, new Blob([png]));
    const bytes = await bytesOf(blob);
    assert.equal(blob.type, 'application/zip');
    assert.equal(bytes.length, 226 + json.length + png.length);
    assert.deepEqual([...bytes.subarray(0, 4)], [0x50, 0x4b, 0x03, 0x04]);

    // local header of project.json: version 20, flags 0, method 0, time and date 0, CRC, sizes, name
    assert.deepEqual([u16(bytes, 4), u16(bytes, 6), u16(bytes, 8), u16(bytes, 10), u16(bytes, 12)], [20, 0, 0, 0, 0]);
    assert.equal(u32(bytes, 14), crc32(json));
    assert.deepEqual([u32(bytes, 18), u32(bytes, 22), u16(bytes, 26), u16(bytes, 28)], [json.length, json.length, 12, 0]);
    const second = 42 + json.length;
    assert.equal(new TextDecoder().decode(bytes.subarray(second + 30, second + 44)), 'base-depth.png');
    assert.deepEqual([...bytes.subarray(second + 44, second + 44 + png.length)], [...png]);

    const directoryOffset = 86 + json.length + png.length;
    const end = bytes.length - 22;
    assert.equal(u32(bytes, end), 0x06054b50);
    assert.deepEqual([u16(bytes, end + 4), u16(bytes, end + 6), u16(bytes, end + 8), u16(bytes, end + 10)], [0, 0, 2, 2]);
    assert.deepEqual([u32(bytes, end + 12), u32(bytes, end + 16), u16(bytes, end + 20)], [118, directoryOffset, 0]);
    // central headers: made by 20, needs 20, and the local offsets 0 and 42 + json
    assert.equal(u32(bytes, directoryOffset), 0x02014b50);
    assert.deepEqual([u16(bytes, directoryOffset + 4), u16(bytes, directoryOffset + 6), u32(bytes, directoryOffset + 42)], [20, 20, 0]);
    assert.equal(u32(bytes, directoryOffset + 58 + 42), second);
  });

  test("Python's zipfile and unzip -t read our container: names in order, stored, CRCs right", async () => {
    const state = projectState([assetOperation('asset-2'), { id: 'text-1', type: 'text', text: 'Größe' }, assetOperation('asset-3')]);
    const model = createProjectModelFromState(state, OPTIONS);
    // One entry of several megabytes: its CRC is summed a piece at a time. The base map is our
    // encoder's, which comes with its CRC: the zip tools check that one too.
    const assets = { 'assets/asset-2.png': new Blob([fakePng(2)]), 'assets/asset-3.png': { blob: new Blob([fakePng(3, 2500000)]) } };
    const base = await encodePng8Grayscale(Float32Array.from({ length: 600 * 500 }, (_, i) => (i % 977) / 977), 600, 500);
    const file = join(dir, 'ours.zqr');
    writeFileSync(file, await bytesOf(await createProjectZipBlob(model, base, assets)));

    const listing = JSON.parse(python(`
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps([[i.filename, i.compress_type, i.flag_bits, i.file_size, list(z.read(i.filename)[:3])] for i in z.infolist()]))
json.loads(z.read('project.json').decode('utf-8'))`, [file]));
    const json = jsonBytes([assetOperation('asset-2'), { id: 'text-1', type: 'text', text: 'Größe' }, assetOperation('asset-3')]);
    assert.deepEqual(listing, [
      ['project.json', 0, 0, json.length, [...json.subarray(0, 3)]],
      ['base-depth.png', 0, 0, base.size, [0x89, 0x50, 0x4e]],
      ['assets/asset-2.png', 0, 0, 40, [...fakePng(2).subarray(0, 3)]],
      ['assets/asset-3.png', 0, 0, 2500000, [...fakePng(3).subarray(0, 3)]],
    ]);
    const unzip = spawnSync('unzip', ['-t', file], { encoding: 'utf8' });
    assert.equal(unzip.status, 0, unzip.stdout + unzip.stderr);
    assert.match(unzip.stdout, /No errors detected/);
  });

  test('the UTF-8 flag marks only names with non-ASCII bytes, and readers then decode them so', async () => {
    assert.equal(u16(createZipEntry('assets/a.png', fakePng(0)).local, 6), 0);
    const entry = createZipEntry('assets/ö.png', fakePng(0));
    assert.equal(u16(entry.local, 6), 0x0800);
    assert.equal(u16(entry.central, 8), 0x0800);

    const model = { ...createProjectModelFromState(projectState(), OPTIONS), operations: [{ id: 'a', type: 'depthAsset', assetFile: 'assets/ö.png' }] };
    const file = join(dir, 'utf8.zqr');
    writeFileSync(file, await bytesOf(await createProjectZipBlob(model, new Blob([fakePng(1)]), { 'assets/ö.png': new Blob([fakePng(2)]) })));
    assert.equal(python("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist()[2])", [file]).trim(), 'assets/ö.png');
  });

  test('resources still being made give the same container, and one that fails fails it', async () => {
    const model = createProjectModelFromState(projectState([assetOperation('asset-1')]), OPTIONS);
    const base = new Blob([fakePng(1)]);
    const assets = { 'assets/asset-1.png': new Blob([fakePng(2)]) };
    const later = (value) => new Promise((resolve) => setTimeout(() => resolve(value), 5));
    assert.deepEqual(await bytesOf(await createProjectZipBlob(model, later(base), later(assets))),
      await bytesOf(await createProjectZipBlob(model, base, assets)));
    const failing = new Promise((_, reject) => setTimeout(() => reject(new Error('encode failed')), 5));
    await assert.rejects(createProjectZipBlob(model, failing, later(assets)), { message: 'encode failed' });
  });

  test('refusals: resources, asset names, own keys only, and the limits of the format', async () => {
    const model = createProjectModelFromState(projectState([assetOperation('asset-1')]), OPTIONS);
    const base = new Blob([fakePng(1)]);
    const withAsset = (operation) => ({ ...model, operations: [operation] });
    const cases = [
      [[model, new Uint8Array(3)], 'baseDepthResource must be a Blob, File, or resource object containing a Blob.'],
      [[model, { blob: 'x' }], 'baseDepthResource must be a Blob, File, or resource object containing a Blob.'],
      [[model, base, {}], 'Missing asset resource for assets/asset-1.png.'],
      [[model, base], 'Missing asset resource for assets/asset-1.png.'],
      [[model, base, { 'assets/asset-1.png': fakePng(1) }], 'assetResourcesByFile[assets/asset-1.png] must be a Blob, File, or resource object containing a Blob.'],
      [[withAsset({ id: 'a-9', type: 'depthAsset', assetFile: ' ' }), base, {}], 'Depth asset operation "a-9" is missing assetFile.'],
      [[withAsset({ type: 'depthAsset' }), base, {}], 'Depth asset operation "unknown" is missing assetFile.'],
      [[withAsset({ id: 'c', type: 'depthAsset', assetFile: 'constructor' }), base, {}], 'Missing asset resource for constructor.'],
      [[withAsset({ id: 'c', type: 'depthAsset', assetFile: 'a'.repeat(65536) }), base, { ['a'.repeat(65536)]: base }], /^ZIP entry name is longer than 65535 bytes/],
      [[{ ...model, projectName: '' }, base], 'Project model field "projectName" must be a non-empty string.'],
    ];
    for (const [args, message] of cases) {
      await assert.rejects(createProjectZipBlob(...args), { message });
    }
    const many = { ...model, operations: Array.from({ length: 65534 }, (_, i) => ({ id: `a${i}`, type: 'depthAsset', assetFile: 'assets/x.png' })) };
    await assert.rejects(createProjectZipBlob(many, base, { 'assets/x.png': base }), { message: 'A project container holds at most 65535 entries.' });
  });
});

describe('the reader', () => {
  test('reads a deflated archive that Python wrote, inflating only the entries the project uses', async () => {
    const operations = [assetOperation('asset-1'), assetOperation('asset-2', { assetId: 'x', assetFile: 'elsewhere/x.png' })];
    const json = minimalJson(operations);
    const file = join(dir, 'python.zqr');
    python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED) as z:
    z.writestr('notes.txt', b'n' * 5000)
    z.writestr('project.json', sys.argv[2].encode('utf-8'))
    z.writestr('base-depth.png', bytes(range(256)) * 40)
    z.writestr('assets/asset-1.png', bytes([7, 8, 9]) * 100)
    z.writestr('assets/unused.png', b'u' * 300)
    z.writestr('elsewhere/x.png', b'x')
`, [file, json]);
    const flags = python("import sys, zipfile; print([(i.compress_type, i.flag_bits & 8) for i in zipfile.ZipFile(sys.argv[1]).infolist()])", [file]);
    assert.equal(flags.trim(), '[(8, 0), (8, 0), (8, 0), (8, 0), (8, 0), (8, 0)]');

    const payload = await readProjectZip(new Blob([readFileSync(file)]));
    assert.equal(payload.projectModel.operations.length, 2);
    assert.equal(payload.baseDepthResource.type, 'image/png');
    assert.deepEqual(await bytesOf(payload.baseDepthResource), Uint8Array.from({ length: 10240 }, (_, i) => i & 255));
    assert.deepEqual(Object.keys(payload.assetResourcesByFile), ['assets/asset-1.png'], 'unused and outside-assets entries are not offered');
    assert.equal(payload.assetResourcesByFile['assets/asset-1.png'].type, 'image/png');
    assert.deepEqual([...(await bytesOf(payload.assetResourcesByFile['assets/asset-1.png'])).subarray(0, 6)], [7, 8, 9, 7, 8, 9]);
  });

  test('refuses an archive written with data descriptors (flag 8), as Python writes to a pipe', async () => {
    const run = spawnSync(PYTHON, ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w', compression=zipfile.ZIP_DEFLATED) as z:
    z.writestr('project.json', b'{}')
    z.writestr('base-depth.png', b'png')
`]);
    assert.equal(run.status, 0, String(run.stderr));
    assert.equal(u16(run.stdout, 6) & 8, 8, 'the fixture carries flag 8');
    await assert.rejects(readProjectZip(new Blob([run.stdout])), { message: 'ZIP data descriptors are not supported by this reader.' });
  });

  test('refusals name what is wrong with the container', async () => {
    const json = jsonBytes();
    const png = fakePng(1);
    const good = [localRecord('project.json', json), localRecord('base-depth.png', png)];
    const pngFile = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);
    const [header] = localRecord('base-depth.png', png);
    const cases = [
      [{ bytes: 'no' }, 'projectZipReader requires a Blob or File input.'],
      [null, 'projectZipReader requires a Blob or File input.'],
      [new Blob([pngFile]), 'Invalid ZIP local header signature at offset 0.'],
      [archive([Uint8Array.of(0x4d, 0x5a)], ...good), 'Invalid ZIP local header signature at offset 0.'],
      [archive(localRecord('project.json', json), [Uint8Array.of(1, 2, 3, 4, 5)]), `Invalid ZIP local header signature at offset ${42 + json.length}.`],
      [archive(localRecord('project.json', json), [header.subarray(0, 20)]), 'Truncated ZIP local file header.'],
      [archive(localRecord('project.json', json), [header, png.subarray(0, 10)]), 'Truncated ZIP entry data.'],
      [archive(localRecord('project.json', json, { compressedSize: 0xfffffff0 })), 'Truncated ZIP entry data.'],
      [archive(localRecord('project.json', json, { method: 12 })), 'Unsupported ZIP compression method: 12.'],
      [new Blob([]), 'ZQR container is missing required file "project.json".'],
      [archive(localRecord('Project.json', json), localRecord('base-depth.png', png)), 'ZQR container is missing required file "project.json".'],
      [archive(localRecord('project.json', json)), 'ZQR container is missing required file "base-depth.png".'],
      [archive(localRecord('project.json', new TextEncoder().encode('{"projectVersion": 1}')), localRecord('base-depth.png', png)), 'Project field "projectVersion" must be a non-empty string.'],
      [archive(localRecord('project.json', json, { method: 8, declaredSize: 10 }), localRecord('base-depth.png', png)), 'ZIP entry "project.json" inflates past its declared size.'],
    ];
    for (const [input, message] of cases) await assert.rejects(readProjectZip(input), { message }, message);
  });

  test('lenient where the format allows: BOM, wrong CRC, later duplicates, bytes after the directory', async () => {
    const model = createProjectModelFromState(projectState([assetOperation('asset-1')]), OPTIONS);
    const ours = await bytesOf(await createProjectZipBlob(model, new Blob([fakePng(1)]), { 'assets/asset-1.png': new Blob([fakePng(2)]) }));
    const payload = await readProjectZip(new Blob([ours, Uint8Array.of(1, 2, 3, 4, 5, 6, 7)]));
    assert.deepEqual(payload.projectModel, model);

    const [header, data] = localRecord('base-depth.png', fakePng(1));
    new DataView(header.buffer).setUint32(14, 12345, true);
    const withBom = new Uint8Array([0xef, 0xbb, 0xbf, ...jsonBytes()]);
    const read = await readProjectZip(archive(
      localRecord('project.json', withBom),
      [header, data],
      localRecord('base-depth.png', fakePng(9), { method: 8 }),
    ));
    assert.equal(read.projectModel.projectId, 'zqr_test');
    assert.deepEqual(await bytesOf(read.baseDepthResource), fakePng(9), 'the later entry of one name wins');
  });

  test('hostile archives: the walk only moves forward, counts are bounded, inflation is capped', async () => {
    const entries = readZipEntries(await bytesOf(archive(localRecord('a', new Uint8Array(0)), localRecord('b', fakePng(0)))));
    assert.deepEqual([...entries.keys()], ['a', 'b']);
    assert.deepEqual(entries.get('b'), { method: 0, start: 31 + 30 + 1, end: 31 + 30 + 1 + 40, declaredSize: 40 });

    const empty = localRecord('x', new Uint8Array(0)).flat();
    const tooMany = new Uint8Array(31 * 65536);
    for (let i = 0; i < 65536; i += 1) tooMany.set(empty[0], i * 31);
    assert.throws(() => readZipEntries(tooMany), { message: 'ZIP container holds more than 65535 entries.' });

    // A stream that inflates far past what it declares stops at the declared size, or at the cap.
    const bomb = new Uint8Array(4 * 1024 * 1024);
    const [bombHeader, bombData] = localRecord('base-depth.png', bomb, { method: 8, declaredSize: 0xffffffff });
    const bytes = await bytesOf(archive([bombHeader, bombData]));
    const entry = readZipEntries(bytes).get('base-depth.png');
    assert.equal(entry.declaredSize, 0xffffffff, 'sizes are read unsigned');
    await assert.rejects(inflateIfNeeded(bytes.subarray(entry.start, entry.end), entry, 'base-depth.png', 1000), { message: 'ZIP entry "base-depth.png" is larger than a project may hold.' });
    const storedBytes = await bytesOf(archive(localRecord('project.json', fakePng(0, 2000))));
    const stored = readZipEntries(storedBytes).get('project.json');
    await assert.rejects(inflateIfNeeded(storedBytes.subarray(stored.start, stored.end), stored, 'project.json', 1000), { message: 'ZIP entry "project.json" is larger than a project may hold.' });
    assert.equal((await inflateIfNeeded(bytes.subarray(entry.start, entry.end), entry, 'base-depth.png', bomb.length)).length, bomb.length);
    await assert.rejects(readProjectZip(archive(localRecord('project.json', jsonBytes()), localRecord('base-depth.png', bomb, { method: 8, declaredSize: 99 }))), {
      message: 'ZIP entry "base-depth.png" inflates past its declared size.',
    });
  });

  test('the file is read a header window at a time: the base map\'s data is passed over, headers across windows read whole', async () => {
    // A Blob that notes the byte ranges read from it, its slices included.
    const noted = (blob, reads, at = 0) => ({
      size: blob.size,
      type: blob.type,
      slice: (start = 0, end = blob.size, type = '') => noted(blob.slice(start, end, type), reads, at + Math.min(start, blob.size)),
      arrayBuffer: () => { reads.push([at, at + blob.size]); return blob.arrayBuffer(); },
    });
    const base = new Uint8Array([...pngHeader(640, 480), ...new Uint8Array(3 << 20)]);
    const json = jsonBytes();
    const file = archive(localRecord('project.json', json), localRecord('base-depth.png', base));
    const reads = [];
    const read = await readProjectZip(noted(file, reads));
    const total = reads.reduce((sum, [start, end]) => sum + end - start, 0);
    assert.ok(total < 3 * 64 * 1024 + json.length, `${total} bytes read of ${file.size}`);
    assert.deepEqual(read.baseMapSize, { width: 640, height: 480 });
    assert.deepEqual(await bytesOf(read.baseDepthResource), base);

    // Names of every length, so that headers and names fall across the windows' edges.
    const many = Array.from({ length: 4000 }, (_, i) => localRecord(`assets/${'n'.repeat(i % 97)}-${i}.png`, fakePng(i, i % 23)));
    const bytes = await bytesOf(archive(...many));
    assert.ok(bytes.length > 5 * 64 * 1024);
    assert.deepEqual(await readZipEntriesOf(new Blob([bytes])), readZipEntries(bytes));
    for (const cut of [29, 64 * 1024 + 7]) {
      await assert.rejects(readZipEntriesOf(new Blob([bytes.subarray(0, cut)])), /^Error: Truncated ZIP (local file header|entry data)\.$/, `cut at ${cut}`);
    }
  });

  test('entries are held to what a project can hold: the base map at its largest PNG, the JSON at the writer\'s largest', async () => {
    // The encoder's output for incompressible samples stays within the bound the caps are made from.
    let seed = 1;
    const noise = (n) => Uint8Array.from({ length: n }, () => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24);
    const gray = Float32Array.from(noise(300 * 40), (v) => v / 255);
    assert.ok((await encodePng8Grayscale(gray, 300, 40)).size <= pngSizeBound(40 * 301));
    assert.ok((await encodeRgbaPng(noise(300 * 40 * 4), 300, 40)).size <= pngSizeBound(40 * 1201));

    // A bomb past each cap is refused once the cap is passed, not after inflating it all: 64 MiB of nested
    // brackets, and a base map that would inflate 48 MiB past its cap.
    const slack = 48 * 1024 * 1024;
    const cases = [
      ['project.json', 0x5b, MAX_PROJECT_JSON_BYTES],
      ['base-depth.png', 0, MAX_BASE_DEPTH_BYTES],
    ];
    for (const [name, byte, cap] of cases) {
      const records = name === 'project.json' ? [] : [localRecord('project.json', jsonBytes())];
      const file = archive(...records, deflatedRecord(name, repeatedDeflate(byte, cap + slack), 0xffffffff), ...(name === 'project.json' ? [localRecord('base-depth.png', fakePng(1))] : []));
      const produced = await inflatedDuring(() => assert.rejects(readProjectZip(file), { message: `ZIP entry "${name}" is larger than a project may hold.` }));
      assert.ok(produced > cap && produced < cap + slack / 3, `${name}: ${produced} bytes inflated for a cap of ${cap}`);
    }
  });

  test('a project.json nesting deeper than a project is refused before it is parsed', async () => {
    const deep = new TextEncoder().encode('['.repeat(65) + ']'.repeat(65));
    await assert.rejects(readProjectZip(archive(localRecord('project.json', deep), localRecord('base-depth.png', fakePng(1)))), {
      message: 'Project JSON is invalid: it nests deeper than 64 levels.',
    });
  });

  test('a file without workspace sizes takes them from its base map\'s header', async () => {
    const json = JSON.parse(minimalJson());
    delete json.baseRelief.workspaceWidth;
    delete json.baseRelief.workspaceHeight;
    const base = new Uint8Array([...pngHeader(640, 480), ...fakePng(0)]);
    const read = await readProjectZip(archive(localRecord('project.json', new TextEncoder().encode(JSON.stringify(json))), localRecord('base-depth.png', base)));
    assert.deepEqual(read.baseMapSize, { width: 640, height: 480 });
    assert.deepEqual([read.projectModel.baseRelief.workspaceWidth, read.projectModel.baseRelief.workspaceHeight], [640, 480]);
    assert.equal((await readProjectZip(archive(localRecord('project.json', jsonBytes()), localRecord('base-depth.png', fakePng(1))))).baseMapSize, null);
  });

  test('a read that is no longer wanted stops at its next stage', async () => {
    const file = archive(localRecord('project.json', jsonBytes()), localRecord('base-depth.png', fakePng(1)));
    for (const stages of [0, 1, 3]) {
      let asked = 0;
      await assert.rejects(readProjectZip(file, { isCurrent: () => asked++ < stages }), (error) => isCanceledRun(error), `after ${stages}`);
    }
  });

  test('asset lookups use own names only: "constructor" is a missing asset', async () => {
    const operations = [assetOperation('c', { assetId: 'c' })];
    const model = createProjectModelFromState(projectState(operations), OPTIONS);
    model.operations[0].assetFile = 'assets/constructor';
    const json = new TextEncoder().encode(serializeProjectModel(model));
    const read = await readProjectZip(archive(localRecord('project.json', json), localRecord('base-depth.png', fakePng(1))));
    assert.deepEqual(Object.keys(read.assetResourcesByFile), []);
    assert.equal(Object.hasOwn(read.assetResourcesByFile, 'constructor'), false);
  });
});

describe('the work budget', () => {
  const text = (i) => ({ id: `text-${i}`, type: 'text', text: 'ZOE', fontFamily: 'Arial', size: 0.95 });
  const modelOf = (operations, baseRelief = {}) => {
    const model = createProjectModelFromState(projectState(), OPTIONS);
    return { ...model, baseRelief: { ...model.baseRelief, ...baseRelief }, operations };
  };
  const containerOf = async (model, [width, height]) => archive(
    localRecord('project.json', new TextEncoder().encode(serializeProjectModel(model))),
    localRecord('base-depth.png', new Uint8Array([...pngHeader(width, height), ...fakePng(1)])),
  );
  // A drag flung back and forth between two corners, or far outside the field.
  const flung = (a, b, radius = 180) => Array.from({ length: MAX_SCULPT_STROKES }, (_, i) => ({ strokeId: 1, ...(i % 2 ? a : b), radius }));

  test('what the interface can make fits; far more is refused before anything is decoded', async () => {
    const cases = [
      // [label, operations, map size, margin, fits]
      ['200 large texts on a 4096² map', Array.from({ length: 200 }, (_, i) => text(i)), [4096, 4096], 0, true],
      ['65,537 texts on a 4096² map', Array.from({ length: 65537 }, (_, i) => text(i)), [4096, 4096], 0, false],
      ['20,000 assets on a 4096² map', Array.from({ length: 20000 }, (_, i) => ({ id: `asset-${i}`, type: 'depthAsset', assetFile: 'assets/a.png' })), [4096, 4096], 0, true],
      ['a full record flung corner to corner on the largest map', [{ id: '1', type: 'sculpt', strokes: flung({ x: 0, y: 0 }, { x: 16383, y: 4095 }) }], [16384, 4096], 0, true],
      ['five such records', Array.from({ length: 5 }, (_, i) => ({ id: `s-${i}`, type: 'sculpt', strokes: flung({ x: 0, y: 0 }, { x: 16383, y: 4095 }) })), [16384, 4096], 0, false],
      ['five such records, disabled', Array.from({ length: 5 }, (_, i) => ({ id: `s-${i}`, type: 'sculpt', enabled: false, strokes: flung({ x: 0, y: 0 }, { x: 16383, y: 4095 }) })), [16384, 4096], 0, true],
      ['five records flung far past the field cost only what reaches it', Array.from({ length: 5 }, (_, i) => ({ id: `s-${i}`, type: 'sculpt', strokes: flung({ x: 0, y: 1e15 }, { x: 1e15, y: 1e15 }) })), [16384, 4096], 0, true],
      ['40,000 texts on a 4096² map', Array.from({ length: 40000 }, (_, i) => text(i)), [4096, 4096], 0, true],
      ['the same with a 20 % margin', Array.from({ length: 40000 }, (_, i) => text(i)), [4096, 4096], 20, false],
    ];
    for (const [label, operations, size, margin, fits] of cases) {
      const file = await containerOf(modelOf(operations, { baseMarginPercent: margin }), size);
      const reading = readProjectZip(file);
      if (fits) assert.equal((await reading).projectModel.operations.length, operations.length, label);
      else await assert.rejects(reading, /^Error: Project would take too long to open: composing it touches about .+ pixels, over the limit of 1099511627776\.$/, label);
    }
  });

  test('stamps are counted as the replay steps a drag; a field of unknown size counts as the largest', () => {
    // Samples 250 px apart at radius 180: floor(250 / 45) + 1 = 6 stamps of 361² each, the first sample 1.
    const strokes = Array.from({ length: 10 }, (_, i) => ({ strokeId: 1, x: 100 + 250 * i, y: 2000, radius: 180 }));
    const work = estimateProjectWork([{ type: 'sculpt', strokes }], 4096, 4096);
    assert.equal(work, (1 + 9 * 6) * 361 ** 2);
    const small = strokes.map((stroke, i) => ({ ...stroke, x: 5 + 5 * i, y: 30 }));
    assert.equal(estimateProjectWork([{ type: 'sculpt', strokes: small }], 64, 64), (1 + 9 * 2) * 64 * 64, 'a stamp touches at most the field');
    assert.equal(estimateProjectWork([{ type: 'sculpt', strokes }], 64, 64), 64 * 64, 'segments that pass the field by stamp nothing');
    assert.ok(estimateProjectWork([{ type: 'sculpt', strokes: flung({ x: 0, y: 0 }, { x: 16383, y: 4095 }) }], 16384, 4096) * 4 <= PROJECT_WORK_BUDGET);
    assert.deepEqual(projectWorkspaceSize({ baseMarginPercent: 10 }, { width: 100, height: 50 }), { width: 120, height: 60 });
    assert.deepEqual(projectWorkspaceSize({ baseMarginPercent: 10 }, null), { width: 8192, height: 8192 });
  });
});

describe('round trip', () => {
  test('save, open, restore and save again give the same bytes', async () => {
    const base = Float32Array.from({ length: 6 }, (_, i) => i / 5);
    const state = projectState([
      { id: 1, type: 'sculpt', enabled: true, strokes: [{ strokeId: 1, x: 1, y: 1, delta: 0.05, radius: 70, mode: 'push', hardness: 'medium', surfaceAware: true }] },
      { id: 'text-2', type: 'text', text: 'Hé', x: 0.3 },
      assetOperation('asset-3', { preserveDepthAsset: true, scale: 0.5 }),
      { id: 'relief-cleanup', type: 'reliefCleanup', level: 'light' },
    ]);
    const basePng = await encodePng8Grayscale(base, 3, 2);
    const assets = { 'assets/asset-3.png': new Blob([fakePng(3)], { type: 'image/png' }) };
    const first = await bytesOf(await createProjectZipBlob(createProjectModelFromState(state, { ...OPTIONS, appVersion: '0.1.0' }), basePng, assets));

    const payload = await readProjectZip(new Blob([first]));
    const restored = restoreWorkspaceStateFromProjectModel(payload.projectModel);
    const reopened = { ...state, ...restored, projectMetadata: null, projectFileName: '' };
    createProjectNaming(reopened).applyProjectMetadataFromModel(payload.projectModel, 'saved.zqr');
    const { projectVersion, projectId, projectName, createdAt, appVersion } = reopened.projectMetadata;
    const again = createProjectModelFromState(reopened, { projectVersion, projectId, projectName, createdAt, appVersion, modifiedAt: OPTIONS.modifiedAt });
    const second = await bytesOf(await createProjectZipBlob(again, payload.baseDepthResource, payload.assetResourcesByFile));
    assert.deepEqual(second, first);
  });
});
