// CRC-32 of PNG chunks and ZIP records: the reflected IEEE 802.3 polynomial, table-driven.

export const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) {
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    table[n] = c >>> 0;
  }
  return table;
})();

// Slice k holds the CRC of a byte followed by k zero bytes, so eight bytes fold in one step;
// a 16-bit 4096² export runs tens of megabytes through here, a byte at a time is too slow.
const SLICES = (() => {
  const slices = new Uint32Array(256 * 8);
  slices.set(CRC_TABLE);
  for (let k = 1; k < 8; k += 1) {
    for (let n = 0; n < 256; n += 1) {
      const previous = slices[(k - 1) * 256 + n];
      slices[k * 256 + n] = (previous >>> 8) ^ CRC_TABLE[previous & 255];
    }
  }
  return slices;
})();

/**
 * CRC-32 of `bytes`, an unsigned 32-bit number. Pass the CRC of the bytes before as `previous`
 * to continue it: crc32(b, crc32(a)) equals the CRC of a followed by b.
 */
export function crc32(bytes, previous = 0) {
  const t = SLICES;
  let crc = ~previous;
  let i = 0;
  const n = bytes.length;
  for (const end = n - 7; i < end; i += 8) {
    const a = crc ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24));
    crc =
      t[1792 + (a & 255)] ^
      t[1536 + ((a >>> 8) & 255)] ^
      t[1280 + ((a >>> 16) & 255)] ^
      t[1024 + (a >>> 24)] ^
      t[768 + bytes[i + 4]] ^
      t[512 + bytes[i + 5]] ^
      t[256 + bytes[i + 6]] ^
      t[bytes[i + 7]];
  }
  for (; i < n; i += 1) crc = t[(crc ^ bytes[i]) & 255] ^ (crc >>> 8);
  return ~crc >>> 0;
}

// CRC-32 values of whole Blobs, noted by the code that wrote their bytes, so that a container that
// stores such a Blob need not read it back to sum it.
const blobCrcs = new WeakMap();

/** Notes that `crc` is the CRC-32 of all of `blob`'s bytes. */
export function noteBlobCrc(blob, crc) {
  blobCrcs.set(blob, crc);
}

/** The CRC-32 noted for `blob`, or undefined. */
export const notedBlobCrc = (blob) => blobCrcs.get(blob);
