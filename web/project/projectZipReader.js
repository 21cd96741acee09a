// Takes a project container apart: walks the local headers from the start of the file (the central
// directory is never read), then inflates only the entries the project uses, each held to its
// declared size and to a hard cap, so a crafted archive cannot exhaust memory.
import { readAllCapped } from '../core/cappedRead.js';
import { deserializeProjectModel } from './projectDeserializer.js';
import { BASE_DEPTH_ENTRY, isRecord } from './projectValueRules.js';

const LOCAL_HEADER_SIGNATURE = 0x04034b50;
const CENTRAL_HEADER_SIGNATURE = 0x02014b50;
const END_RECORD_SIGNATURE = 0x06054b50;
const LOCAL_HEADER_LENGTH = 30;
const DATA_DESCRIPTOR_FLAG = 0x0008;

const MiB = 1024 * 1024;
export const MAX_PROJECT_FILE_BYTES = 1024 * MiB;
// Everything inflated from one file together; project.json alone gets far less.
export const MAX_INFLATED_BYTES = 1024 * MiB;
export const MAX_PROJECT_JSON_BYTES = 64 * MiB;
// What the format's 16-bit entry count can describe; more headers than that is no project.
export const MAX_ZIP_ENTRIES = 0xffff;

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
 * Entry name → { method, start, end, declaredSize } for every local record; a later entry of one
 * name replaces the earlier. Sizes are read unsigned and each step moves past a whole header.
 */
export function readZipEntries(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const entries = new Map();
  let records = 0;
  let offset = 0;
  while (bytes.length - offset >= 4) {
    const signature = view.getUint32(offset, true);
    if (signature === CENTRAL_HEADER_SIGNATURE || signature === END_RECORD_SIGNATURE) break;
    if (signature !== LOCAL_HEADER_SIGNATURE) throw new Error(`Invalid ZIP local header signature at offset ${offset}.`);
    if (bytes.length - offset < LOCAL_HEADER_LENGTH) throw new Error('Truncated ZIP local file header.');
    const flags = view.getUint16(offset + 6, true);
    const method = view.getUint16(offset + 8, true);
    const compressedSize = view.getUint32(offset + 18, true);
    const declaredSize = view.getUint32(offset + 22, true);
    const nameLength = view.getUint16(offset + 26, true);
    const extraLength = view.getUint16(offset + 28, true);
    if (flags & DATA_DESCRIPTOR_FLAG) throw new Error('ZIP data descriptors are not supported by this reader.');
    const nameStart = offset + LOCAL_HEADER_LENGTH;
    const start = nameStart + nameLength + extraLength;
    const end = start + compressedSize;
    if (end > bytes.length) throw new Error('Truncated ZIP entry data.');
    const name = nameDecoder.decode(bytes.subarray(nameStart, nameStart + nameLength));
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
 * Inflates the byte pieces `parts` ("deflate-raw" or the zlib "deflate") through the platform's
 * decompressor, failing with `tooLarge()` as soon as the output passes `limit` bytes.
 */
export async function inflateLimited(parts, format, limit, tooLarge) {
  const stream = new Blob(parts).stream().pipeThrough(new DecompressionStream(format));
  return readAllCapped(stream.getReader(), limit, tooLarge);
}

/**
 * The bytes of one entry, at most `limit` of them: stored data as it is; deflated data inflated as raw
 * deflate, never past the size its header declares either.
 */
export async function inflateIfNeeded(bytes, entry, name, limit) {
  const data = bytes.subarray(entry.start, entry.end);
  const overLimit = () => new Error(`ZIP entry "${name}" is larger than a project may hold.`);
  if (entry.method !== 8) {
    if (data.length > limit) throw overLimit();
    return data;
  }
  const declared = entry.declaredSize <= limit;
  const tooLarge = () => (declared ? new Error(`ZIP entry "${name}" inflates past its declared size.`) : overLimit());
  return inflateLimited([data], 'deflate-raw', Math.min(entry.declaredSize, limit), tooLarge);
}

/** Promise of { projectModel, baseDepthResource, assetResourcesByFile } from a chosen file. */
export async function readProjectZip(input) {
  if (!input || typeof input.arrayBuffer !== 'function') throw new Error('projectZipReader requires a Blob or File input.');
  if (input.size > MAX_PROJECT_FILE_BYTES) throw new Error('Project file is larger than 1 GiB.');
  const bytes = new Uint8Array(await input.arrayBuffer());
  const entries = readZipEntries(bytes);
  for (const required of ['project.json', BASE_DEPTH_ENTRY]) {
    if (!entries.has(required)) throw new Error(`ZQR container is missing required file "${required}".`);
  }

  // Stored entries are already in memory; what is inflated counts against one budget for the file.
  let inflatable = MAX_INFLATED_BYTES;
  const take = async (name, cap = MAX_PROJECT_FILE_BYTES) => {
    const entry = entries.get(name);
    const out = await inflateIfNeeded(bytes, entry, name, Math.min(cap, entry.method === 8 ? inflatable : MAX_PROJECT_FILE_BYTES));
    if (entry.method === 8) inflatable -= out.length;
    return out;
  };

  const projectModel = deserializeProjectModel(textDecoder.decode(await take('project.json', MAX_PROJECT_JSON_BYTES)));
  const baseDepthResource = new Blob([await take(BASE_DEPTH_ENTRY)], { type: 'image/png' });

  // Only the images that the model's depth assets name are offered (and inflated).
  const assetResourcesByFile = {};
  for (const operation of projectModel.operations) {
    if (!isRecord(operation) || operation.type !== 'depthAsset') continue;
    const name = operation.assetFile;
    if (!name.startsWith('assets/') || !entries.has(name) || Object.hasOwn(assetResourcesByFile, name)) continue;
    assetResourcesByFile[name] = new Blob([await take(name)], { type: guessMimeType(name) });
  }
  return { projectModel, baseDepthResource, assetResourcesByFile };
}
