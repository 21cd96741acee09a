// Takes a project container apart: walks the local headers from the start of the file (the central
// directory is never read), reading the file a window at a time and passing over the entries' data,
// then reads and inflates only the entries the project uses, each held to what a project can hold, and
// reads "project.json" off the page's thread when it is large.
import { readAllCapped } from '../core/cappedRead.js';
import { MAX_DEPTH_MAP_PIXELS, MAX_DEPTH_MAP_SIDE, readDeclaredImageSize } from '../core/depthMap.js';
import { SLICE_MS, canceledRunError, nextTurn } from '../core/slicedRun.js';
import { deserializeProjectModel } from './projectDeserializer.js';
import { BASE_DEPTH_ENTRY, isRecord } from './projectValueRules.js';
import { assertProjectWorkFits } from './projectWorkBudget.js';

const LOCAL_HEADER_SIGNATURE = 0x04034b50;
const CENTRAL_HEADER_SIGNATURE = 0x02014b50;
const END_RECORD_SIGNATURE = 0x06054b50;
const LOCAL_HEADER_LENGTH = 30;
const DATA_DESCRIPTOR_FLAG = 0x0008;

const MiB = 1024 * 1024;
export const MAX_PROJECT_FILE_BYTES = 1024 * MiB;
// What the format's 16-bit entry count can describe; more headers than that is no project.
export const MAX_ZIP_ENTRIES = 0xffff;

/**
 * The most a PNG of one zlib stream (the program's encoder: signature, IHDR, one IDAT, IEND) can take for
 * `scanlineBytes` of filtered rows: zlib's bound for a stream whose settings it does not know (fixed
 * blocks of 9-bit literals, about 13 % over), its 6-byte wrapper, and 57 bytes of PNG around it.
 */
export function pngSizeBound(scanlineBytes) {
  const n = scanlineBytes;
  return n + Math.floor(n / 8) + Math.floor(n / 256) + Math.floor(n / 512) + 4 + 6 + 57;
}

// A map within the size limits as 8-bit gray: a filter byte and one byte a pixel on each row.
export const MAX_BASE_DEPTH_BYTES = pngSizeBound(MAX_DEPTH_MAP_PIXELS + MAX_DEPTH_MAP_SIDE);
// The asset images of a project hold one map's worth of pixels together, as RGBA: four bytes a pixel and
// at most one filter byte for each (a one-pixel-wide image), and the PNG around each of up to 65535.
export const MAX_ASSET_ENTRY_BYTES = pngSizeBound(4 * MAX_DEPTH_MAP_PIXELS + MAX_DEPTH_MAP_SIDE);
export const MAX_ASSET_ENTRIES_BYTES = pngSizeBound(5 * MAX_DEPTH_MAP_PIXELS) + MAX_ZIP_ENTRIES * pngSizeBound(0);
/**
 * The writer's largest "project.json" is about 9 MB: one stroke record of 5000 samples with every number
 * at its longest (360 bytes each, 1.8 MB), and, though texts and assets have no count limit, 10,000 of
 * them with 32-character texts (about 700 bytes each). The cap leaves room beyond that.
 */
export const MAX_PROJECT_JSON_BYTES = 16 * MiB;
// Below this the parse and the normalising stay on the page. They take a millisecond or two, but on a
// page whose code has not run yet 120 KB (a record of 1000 samples) took 50 ms on a busy machine.
export const PAGE_JSON_BYTES = 32 * 1024;

// Names keep a leading byte-order mark as a character; the JSON text drops it.
const nameDecoder = new TextDecoder('utf-8', { ignoreBOM: true });
const textDecoder = new TextDecoder('utf-8');

/** The MIME type an entry's Blob gets from its name's ending, case ignored. */
export function guessMimeType(name) {
  const lower = name.toLowerCase();
  if (lower.endsWith('.png')) return 'image/png';
  if (lower.endsWith('.json')) return 'application/json';
  return 'application/octet-stream';
}

/**
 * The walk over the local records of a container of `size` bytes, as a generator that yields [offset,
 * length] for the bytes it reads next and is given them back (fewer at the end of the file); it returns
 * what readZipEntries returns. So one walk serves bytes in hand and a file read a window at a time.
 */
function* localRecordWalk(size) {
  const entries = new Map();
  let records = 0;
  let offset = 0;
  while (size - offset >= 4) {
    const head = yield [offset, LOCAL_HEADER_LENGTH];
    const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
    const signature = view.getUint32(0, true);
    if (signature === CENTRAL_HEADER_SIGNATURE || signature === END_RECORD_SIGNATURE) break;
    if (signature !== LOCAL_HEADER_SIGNATURE) throw new Error(`Invalid ZIP local header signature at offset ${offset}.`);
    if (size - offset < LOCAL_HEADER_LENGTH) throw new Error('Truncated ZIP local file header.');
    const flags = view.getUint16(6, true);
    const method = view.getUint16(8, true);
    const compressedSize = view.getUint32(18, true);
    const declaredSize = view.getUint32(22, true);
    const nameLength = view.getUint16(26, true);
    const extraLength = view.getUint16(28, true);
    if (flags & DATA_DESCRIPTOR_FLAG) throw new Error('ZIP data descriptors are not supported by this reader.');
    const nameStart = offset + LOCAL_HEADER_LENGTH;
    const start = nameStart + nameLength + extraLength;
    const end = start + compressedSize;
    if (end > size) throw new Error('Truncated ZIP entry data.');
    const name = nameDecoder.decode(yield [nameStart, nameLength]);
    if (method === 8) {
      if (typeof DecompressionStream !== 'function') {
        throw new Error('ZIP entry uses deflate compression, but DecompressionStream is unavailable.');
      }
    } else if (method !== 0) {
      throw new Error(`Unsupported ZIP compression method: ${method}.`);
    }
    records += 1;
    if (records > MAX_ZIP_ENTRIES) throw new Error('ZIP container holds more than 65535 entries.');
    entries.set(name, { method, start, end, declaredSize });
    offset = end;
  }
  return entries;
}

/**
 * Entry name → { method, start, end, declaredSize } for every local record of `bytes`; a later entry of
 * one name replaces the earlier. Sizes are read unsigned and each step moves past a whole header.
 */
export function readZipEntries(bytes) {
  const walk = localRecordWalk(bytes.length);
  for (let step = walk.next(); ; ) {
    if (step.done) return step.value;
    const [offset, length] = step.value;
    step = walk.next(bytes.subarray(offset, offset + length));
  }
}

// The headers are read from the file in windows of this many bytes, or of what one header takes.
const HEADER_WINDOW_BYTES = 64 * 1024;

/**
 * readZipEntries over a Blob, reading only the windows that hold headers: the entries' data is passed
 * over, so a large base map is never read here. `current(value)` is given each window as it comes.
 */
export async function readZipEntriesOf(blob, current = (value) => value) {
  const walk = localRecordWalk(blob.size);
  let window = new Uint8Array(0);
  let windowStart = 0;
  for (let step = walk.next(); ; ) {
    if (step.done) return step.value;
    const [offset, length] = step.value;
    const end = Math.min(blob.size, offset + length);
    if (offset < windowStart || end > windowStart + window.length) {
      windowStart = offset;
      window = current(new Uint8Array(await blob.slice(offset, Math.min(blob.size, offset + Math.max(length, HEADER_WINDOW_BYTES))).arrayBuffer()));
    }
    step = walk.next(window.subarray(offset - windowStart, end - windowStart));
  }
}

// The decompressor inflates what is written to it, and the reads that follow, without leaving the task,
// so it is fed small chunks (a chunk of deflate expands at most about 1032-fold) with a turn of the event
// loop whenever a slice's time is up.
const INFLATE_CHUNK_BYTES = 8 * 1024;

/**
 * Inflates the byte pieces `parts` ("deflate-raw" or the zlib "deflate") through the platform's
 * decompressor, failing with `tooLarge()` as soon as the output passes `limit` bytes, before the rest
 * is inflated.
 */
export async function inflateLimited(parts, format, limit, tooLarge, { fill = false } = {}) {
  const stream = new DecompressionStream(format);
  const writer = stream.writable.getWriter();
  const feeding = (async () => {
    let turnEnd = performance.now() + SLICE_MS;
    for (const part of parts) {
      for (let at = 0; at < part.length; at += INFLATE_CHUNK_BYTES) {
        await writer.write(part.subarray(at, at + INFLATE_CHUNK_BYTES));
        if (performance.now() > turnEnd) {
          await nextTurn();
          turnEnd = performance.now() + SLICE_MS;
        }
      }
    }
    await writer.close();
  })();
  // A refused or corrupt stream fails the read below; the writer's own rejection says nothing more.
  feeding.catch(() => {});
  return readAllCapped(stream.readable.getReader(), limit, tooLarge, { fill });
}

const entryTooLarge = (name) => new Error(`ZIP entry "${name}" is larger than a project may hold.`);

/** Refuses an entry stored as it is that alone passes `limit` bytes. */
function assertStoredFits(entry, name, limit) {
  if (entry.method !== 8 && entry.end - entry.start > limit) throw entryTooLarge(name);
}

/**
 * The bytes of one entry, at most `limit` of them, from `data`, its bytes as stored: stored data as it
 * is; deflated data inflated as raw deflate, never past the size its header declares either.
 */
export async function inflateIfNeeded(data, entry, name, limit) {
  const overLimit = () => entryTooLarge(name);
  if (entry.method !== 8) {
    assertStoredFits(entry, name, limit);
    return data;
  }
  const declared = entry.declaredSize <= limit;
  const tooLarge = () => (declared ? new Error(`ZIP entry "${name}" inflates past its declared size.`) : overLimit());
  return inflateLimited([data], 'deflate-raw', Math.min(entry.declaredSize, limit), tooLarge, { fill: declared });
}

/**
 * The normalised model of the bytes of "project.json" (UTF-8, a leading byte-order mark dropped),
 * refused when composing it over a base map of `baseMapSize` would pass the work budget.
 */
export function readProjectJsonBytes(bytes, baseMapSize) {
  const projectModel = deserializeProjectModel(textDecoder.decode(bytes), { baseMapSize });
  assertProjectWorkFits(projectModel, baseMapSize);
  return projectModel;
}

// A large read's worker is ended afterwards, which frees the parsed text, and the next read's is started
// then to wait here, as loading its modules takes longer than most parses. null while none waits; false
// once one could not be made or failed, and the page reads from then on.
let spareJsonWorker = null;
// Workers that failed (their script would not load, say), perhaps before a read that holds one asked them.
const failedJsonWorkers = new WeakSet();

function refuseJsonWorker(worker) {
  failedJsonWorkers.add(worker);
  worker.terminate();
  spareJsonWorker = false;
}

function startJsonWorker() {
  try {
    const worker = new Worker(new URL('./projectJsonWorker.js', import.meta.url), { type: 'module' });
    worker.onerror = (event) => {
      event.preventDefault?.();
      refuseJsonWorker(worker);
    };
    return worker;
  } catch {
    spareJsonWorker = false;
    return null;
  }
}

function takeJsonWorker() {
  if (spareJsonWorker === false || typeof Worker !== 'function') return null;
  const worker = spareJsonWorker ?? startJsonWorker();
  if (spareJsonWorker !== false) spareJsonWorker = null;
  return worker;
}

// A worker that read nothing waits for the next read as it is.
function endJsonWorker(worker, used) {
  if (!used && spareJsonWorker === null) {
    spareJsonWorker = worker;
    return;
  }
  worker.terminate();
  if (spareJsonWorker === null) spareJsonWorker = startJsonWorker();
}

// The rejection of a read whose worker failed: the page reads the text instead.
function jsonWorkerFailure(message) {
  const error = new Error(`Project JSON could not be read: ${message}`);
  error.jsonWorkerFailed = true;
  return error;
}

// The worker answers with the operations in batches and then the model without them, so no one message
// takes long to arrive on the page.
function readProjectJsonInWorker(worker, bytes, baseMapSize) {
  if (failedJsonWorkers.has(worker)) return Promise.reject(jsonWorkerFailure('the reader did not start'));
  const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
  const reading = new Promise((resolve, reject) => {
    const operations = [];
    worker.onmessage = ({ data }) => {
      if (data.operations) {
        for (const operation of data.operations) operations.push(operation);
        return;
      }
      if (data.error !== undefined) reject(new Error(data.error));
      else resolve({ ...data.model, operations });
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      refuseJsonWorker(worker);
      reject(jsonWorkerFailure(event.message ?? 'the reader stopped'));
    };
  });
  worker.postMessage({ bytes: own, baseMapSize }, [own.buffer]);
  return reading;
}

/**
 * Promise of { projectModel, baseDepthResource, assetResourcesByFile, baseMapSize } from a chosen file;
 * baseMapSize is the size the base map's header declares (null when it declares none). Rejects with
 * canceledRunError() at the next stage once `isCurrent()` is false. `onBaseDepth(resource)` is called
 * once the base map is found, before "project.json" is parsed, so its pixels can be read meanwhile.
 */
export async function readProjectZip(input, { isCurrent = () => true, onBaseDepth = null } = {}) {
  if (!input || typeof input.arrayBuffer !== 'function') throw new Error('projectZipReader requires a Blob or File input.');
  if (input.size > MAX_PROJECT_FILE_BYTES) throw new Error('Project file is larger than 1 GiB.');
  // A file this large may hold a large "project.json"; its worker comes up meanwhile.
  const json = { worker: input.size > PAGE_JSON_BYTES ? takeJsonWorker() : null, used: false };
  try {
    return await readContainer(input, isCurrent, json, onBaseDepth);
  } finally {
    if (json.worker) endJsonWorker(json.worker, json.used);
  }
}

async function readContainer(input, isCurrent, reader, onBaseDepth) {
  const current = (value) => {
    if (!isCurrent()) throw canceledRunError();
    return value;
  };
  const entries = await readZipEntriesOf(input, current);
  for (const required of ['project.json', BASE_DEPTH_ENTRY]) {
    if (!entries.has(required)) throw new Error(`ZQR container is missing required file "${required}".`);
  }
  // Stored data past the cap is refused before any of it is read.
  const take = async (name, cap) => {
    const entry = entries.get(name);
    assertStoredFits(entry, name, cap);
    const data = current(new Uint8Array(await input.slice(entry.start, entry.end).arrayBuffer()));
    return current(await inflateIfNeeded(data, entry, name, cap));
  };
  // A stored entry's Blob is a slice of the file itself, never read here: copying tens of megabytes
  // would hold up the page.
  const blobOf = async (name, cap, type) => {
    const entry = entries.get(name);
    if (entry.method === 8) return new Blob([await take(name, cap)], { type });
    assertStoredFits(entry, name, cap);
    return input.slice(entry.start, entry.end, type);
  };

  let json = await take('project.json', MAX_PROJECT_JSON_BYTES);
  // A small file can inflate to a large text: its worker comes up now, while the base map is read.
  if (json.length > PAGE_JSON_BYTES && reader.worker === null) reader.worker = takeJsonWorker();
  const baseDepthResource = await blobOf(BASE_DEPTH_ENTRY, MAX_BASE_DEPTH_BYTES, 'image/png');
  const baseMapSize = current(await readDeclaredImageSize(baseDepthResource));
  onBaseDepth?.(baseDepthResource);
  reader.used = reader.worker !== null && json.length > PAGE_JSON_BYTES;
  let projectModel = null;
  if (reader.used) {
    try {
      projectModel = await readProjectJsonInWorker(reader.worker, json, baseMapSize);
    } catch (error) {
      if (!error?.jsonWorkerFailed) throw error;
      console.warn(`${error.message}; it is read on the page.`);
      // The text went to the worker: it is read from the file again.
      json = await take('project.json', MAX_PROJECT_JSON_BYTES);
    }
  }
  if (projectModel === null) {
    projectModel = readProjectJsonBytes(json, baseMapSize);
    // The page's parse and checks are a turn's work of their own, the first time longer.
    await nextTurn();
  }
  current(projectModel);

  // Only the images that the model's depth assets name are offered (and inflated), each once, and all of
  // them together within what one map's worth of asset pixels can take.
  const assetResourcesByFile = {};
  let assetBytesLeft = MAX_ASSET_ENTRIES_BYTES;
  for (const operation of projectModel.operations) {
    if (!isRecord(operation) || operation.type !== 'depthAsset') continue;
    const name = operation.assetFile;
    if (!name.startsWith('assets/') || !entries.has(name) || Object.hasOwn(assetResourcesByFile, name)) continue;
    const image = await blobOf(name, Math.min(MAX_ASSET_ENTRY_BYTES, assetBytesLeft), guessMimeType(name));
    assetBytesLeft -= image.size;
    assetResourcesByFile[name] = image;
  }
  return { projectModel, baseDepthResource, assetResourcesByFile, baseMapSize };
}
