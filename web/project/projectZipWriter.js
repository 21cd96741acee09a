// The project container: a minimal ZIP of stored entries ("project.json", "base-depth.png", then one
// PNG per depth asset), one central directory and the end record; no descriptors, extras or comments.
import { crc32, notedBlobCrc } from '../core/crc32.js';
import { createTurnPacer, nextTurn, runSteps } from '../core/slicedRun.js';
import { serializeProjectModelSteps } from './projectSerializer.js';
import { BASE_DEPTH_ENTRY, isRecord } from './projectValueRules.js';

const LOCAL_HEADER_SIGNATURE = 0x04034b50;
const CENTRAL_HEADER_SIGNATURE = 0x02014b50;
const END_RECORD_SIGNATURE = 0x06054b50;
const VERSION = 20;
const UTF8_NAME_FLAG = 0x0800;
const MAX_UINT16 = 0xffff;
const MAX_UINT32 = 0xffffffff;
const END_RECORD_LENGTH = 22;

const utf8 = new TextEncoder();

const isBlob = (value) => typeof Blob === 'function' && value instanceof Blob;

/**
 * The local and central headers of one stored entry of `size` bytes whose CRC-32 is `crc`; the central
 * header's offset field is written once the entry's place is known (`setLocalHeaderOffset`).
 */
function createZipHeaders(name, size, crc) {
  const nameBytes = utf8.encode(name);
  if (nameBytes.length > MAX_UINT16) throw new Error(`ZIP entry name is longer than 65535 bytes: ${name.slice(0, 64)}…`);
  if (size > MAX_UINT32) throw new Error(`ZIP entry ${name} is larger than 4 GiB.`);
  // Names are UTF-8 in any case; the flag says so only where a reader could take them for another code page.
  const flags = nameBytes.some((byte) => byte >= 0x80) ? UTF8_NAME_FLAG : 0;

  const local = new Uint8Array(30 + nameBytes.length);
  const l = new DataView(local.buffer);
  l.setUint32(0, LOCAL_HEADER_SIGNATURE, true);
  l.setUint16(4, VERSION, true);
  l.setUint16(6, flags, true);
  l.setUint32(14, crc, true);
  l.setUint32(18, size, true);
  l.setUint32(22, size, true);
  l.setUint16(26, nameBytes.length, true);
  local.set(nameBytes, 30);

  const central = new Uint8Array(46 + nameBytes.length);
  const c = new DataView(central.buffer);
  c.setUint32(0, CENTRAL_HEADER_SIGNATURE, true);
  c.setUint16(4, VERSION, true);
  c.setUint16(6, VERSION, true);
  c.setUint16(8, flags, true);
  c.setUint32(16, crc, true);
  c.setUint32(20, size, true);
  c.setUint32(24, size, true);
  c.setUint16(28, nameBytes.length, true);
  central.set(nameBytes, 46);

  return { name, local, central, setLocalHeaderOffset: (offset) => c.setUint32(42, offset, true) };
}

/** The headers of one stored entry holding `bytes`, with the bytes themselves. */
export function createZipEntry(name, bytes) {
  return { ...createZipHeaders(name, bytes.length, crc32(bytes)), bytes };
}

function resourceBlob(resource, label) {
  if (isBlob(resource)) return resource;
  if (isRecord(resource) && isBlob(resource.blob)) return resource.blob;
  throw new Error(`${label} must be a Blob, File, or resource object containing a Blob.`);
}

async function blobBytes(blob) {
  return new Uint8Array(await blob.arrayBuffer());
}

// Bytes summed into a CRC at once: a few milliseconds' work, so a large image is summed in short turns.
const CRC_PIECE = 1 << 20;

async function crcInTurns(bytes, pause) {
  let crc = 0;
  for (let at = 0; at < bytes.length; at += CRC_PIECE) {
    crc = crc32(bytes.subarray(at, at + CRC_PIECE), crc);
    await pause();
  }
  return crc;
}

function assetEntrySources(projectModel, assetResourcesByFile) {
  const resources = isRecord(assetResourcesByFile) ? assetResourcesByFile : {};
  return projectModel.operations
    .filter((operation) => isRecord(operation) && operation.type === 'depthAsset')
    .map((operation) => {
      const name = operation.assetFile;
      if (typeof name !== 'string' || !name.trim()) {
        const id = typeof operation.id === 'string' && operation.id ? operation.id : 'unknown';
        throw new Error(`Depth asset operation "${id}" is missing assetFile.`);
      }
      if (!Object.hasOwn(resources, name)) throw new Error(`Missing asset resource for ${name}.`);
      return { name, blob: resourceBlob(resources[name], `assetResourcesByFile[${name}]`) };
    });
}

function endRecord(count, directoryLength, directoryOffset) {
  const end = new Uint8Array(END_RECORD_LENGTH);
  const e = new DataView(end.buffer);
  e.setUint32(0, END_RECORD_SIGNATURE, true);
  e.setUint16(8, count, true);
  e.setUint16(10, count, true);
  e.setUint32(12, directoryLength, true);
  e.setUint32(16, directoryOffset, true);
  return end;
}

/**
 * Resolves once the browser can read `blob`. A Blob a worker has just made is still being handed to the
 * browser, and a Blob made on the page from it waits for that on the page's thread.
 */
async function blobReadable(blob) {
  if (typeof blob.stream !== 'function') return;
  const reader = blob.stream().getReader();
  try {
    await reader.read();
  } finally {
    reader.cancel().catch(() => {});
  }
}

/** The JSON text's bytes and their CRC-32, written and summed in short turns. */
async function projectJsonEntry(projectModel) {
  // Not in the caller's task, which starts the resources too.
  await nextTurn();
  const json = await runSteps(serializeProjectModelSteps(projectModel));
  // The text's encoding takes a turn of its own.
  await nextTurn();
  const bytes = utf8.encode(json);
  return { bytes, crc: await crcInTurns(bytes, createTurnPacer()) };
}

/**
 * Promise of the container as a Blob of type "application/zip". The resources may be promises still
 * being made: the JSON text is written meanwhile, in short turns, and the CRCs are summed in short
 * turns (or taken as noted by the PNG encoder); the resources' own Blobs become the entries' bytes, so
 * nothing large is copied on the page.
 */
export async function createProjectZipBlob(projectModel, baseDepthResource, assetResourcesByFile) {
  const [json, base, assets] = await Promise.all([projectJsonEntry(projectModel), baseDepthResource, assetResourcesByFile]);
  const baseBlob = resourceBlob(base, 'baseDepthResource');
  const assetSources = assetEntrySources(projectModel, assets);
  if (2 + assetSources.length > MAX_UINT16) throw new Error('A project container holds at most 65535 entries.');
  await blobReadable(baseBlob);
  const sources = [
    { name: 'project.json', blob: new Blob([json.bytes]), crc: json.crc },
    { name: BASE_DEPTH_ENTRY, blob: baseBlob },
    ...assetSources,
  ];
  const pause = createTurnPacer();
  const entries = [];
  for (const { name, blob, crc: known } of sources) {
    // A PNG that our encoder wrote comes with its CRC, so its bytes are never read here.
    let crc = known ?? notedBlobCrc(blob);
    if (crc === undefined) crc = await crcInTurns(await blobBytes(blob), pause);
    entries.push({ ...createZipHeaders(name, blob.size, crc), bytes: blob });
  }

  const parts = [];
  const directory = [];
  let offset = 0;
  let directoryLength = 0;
  for (const entry of entries) {
    entry.setLocalHeaderOffset(offset);
    parts.push(entry.local, entry.bytes);
    directory.push(entry.central);
    offset += entry.local.length + entry.bytes.size;
    directoryLength += entry.central.length;
    // Every offset and the directory must fit the format's 32-bit fields: refuse rather than wrap.
    if (offset + directoryLength + END_RECORD_LENGTH > MAX_UINT32) {
      throw new Error('A project container must stay below 4 GiB.');
    }
  }
  return new Blob([...parts, ...directory, endRecord(entries.length, directoryLength, offset)], { type: 'application/zip' });
}
