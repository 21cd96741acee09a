// The grayscale PNG writers, read back by decoders we did not write: Python's zlib/struct,
// pngcheck and fast-png. Every case runs over both encoders.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32 as nodeCrc32, inflateSync } from 'node:zlib';
import { decode } from 'fast-png';
import { crc32 } from '../../web/core/crc32.js';
import { encodePng8Grayscale } from '../../web/core/exportPng8.js';
import { encodePng16Grayscale } from '../../web/core/exportPng16.js';

const ENCODERS = [
  { bitDepth: 8, max: 255, encode: encodePng8Grayscale },
  { bitDepth: 16, max: 65535, encode: encodePng16Grayscale },
];

async function pngBytes(blob) {
  assert.equal(blob.type, 'image/png');
  return new Uint8Array(await blob.arrayBuffer());
}

/** A field whose samples are known integers q / max, so the expected file is exact. */
function knownField(width, height, max) {
  const samples = new Uint32Array(width * height);
  const depth = new Float32Array(width * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const i = y * width + x;
      // both ends of the range, and values whose low byte differs from their high byte
      samples[i] = x === 0 ? 0 : x === width - 1 ? max : (x * 4099 + y * 9973) % (max + 1);
      depth[i] = samples[i] / max;
    }
  }
  return { samples, depth };
}

// Walks the file with struct and zlib: chunk list, CRCs, IHDR, and the inflated rows
// (zlib.decompress checks the Adler-32), then prints what it found as JSON.
const PYTHON_READER = String.raw`
import json, struct, sys, zlib
out = []
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    assert data[:8] == bytes([137, 80, 78, 71, 13, 10, 26, 10]), 'signature'
    pos, chunks, idat = 8, [], b''
    while pos < len(data):
        (n,) = struct.unpack('>I', data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + n]
        (crc,) = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
        assert crc == zlib.crc32(kind + body), 'crc of ' + kind.decode()
        chunks.append(kind.decode())
        if kind == b'IHDR':
            ihdr = list(struct.unpack('>IIBBBBB', body))
        if kind == b'IDAT':
            idat += body
        pos += 12 + n
    assert data[-12:] == bytes.fromhex('0000000049454e44ae426082'), 'IEND bytes'
    width, height, depth = ihdr[0], ihdr[1], ihdr[2]
    raw = zlib.decompress(idat)
    b = depth // 8
    row = 1 + width * b
    assert len(raw) == row * height, 'row bytes'
    filters = sorted(set(raw[y * row] for y in range(height)))
    samples = []
    for y in range(height):
        line = raw[y * row + 1:(y + 1) * row]
        samples += list(struct.unpack('>%d%s' % (width, 'B' if b == 1 else 'H'), line))
    out.append({'chunks': chunks, 'ihdr': ihdr, 'filters': filters, 'samples': samples})
print(json.dumps(out))
`;

function withFiles(buffers, fn) {
  const dir = mkdtempSync(join(tmpdir(), 'quillmere-png-'));
  try {
    const paths = buffers.map((bytes, i) => {
      const path = join(dir, `case-${i}.png`);
      writeFileSync(path, bytes);
      return path;
    });
    return fn(paths);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const SIZES = [
  [1, 1],
  [3, 2],
  [257, 5],
];

describe('CRC-32', () => {
  test('check value of the nine digits, and continuing a CRC equals one pass', () => {
    const digits = new TextEncoder().encode('123456789');
    assert.equal(crc32(digits), 0xcbf43926);
    assert.equal(crc32(digits.subarray(4), crc32(digits.subarray(0, 4))), 0xcbf43926);
    assert.equal(crc32(new Uint8Array(0)), 0);
  });

  test('agrees with zlib on every length around the eight-byte step, from any offset and start value', () => {
    const bytes = Uint8Array.from({ length: 1100 }, (_, i) => (i * 131 + (i >> 3) * 7) & 255);
    for (let length = 0; length <= 40; length += 1) {
      for (const offset of [0, 3]) {
        const slice = bytes.subarray(offset, offset + length);
        assert.equal(crc32(slice), nodeCrc32(slice), `length ${length} offset ${offset}`);
        assert.equal(crc32(slice, 0xdeadbeef), nodeCrc32(slice, 0xdeadbeef), `length ${length} continued`);
      }
    }
    assert.equal(crc32(bytes), nodeCrc32(bytes));
  });
});

describe('grayscale PNG encoders', () => {
  for (const { bitDepth, max, encode } of ENCODERS) {
    test(`${bitDepth}-bit: independent readers agree on layout and samples (widths 1, 3, 257)`, async () => {
      const fields = SIZES.map(([w, h]) => ({ w, h, ...knownField(w, h, max) }));
      const files = [];
      for (const { w, h, depth } of fields) files.push(await pngBytes(await encode(depth, w, h)));

      const parsed = withFiles(files, (paths) => {
        for (const path of paths) {
          // pngcheck exits non-zero on any structural fault
          const report = execFileSync('pngcheck', ['-v', path], { encoding: 'utf8' });
          assert.match(report, /No errors detected/);
        }
        return JSON.parse(execFileSync('/usr/bin/python3', ['-c', PYTHON_READER, ...paths], { encoding: 'utf8' }));
      });

      fields.forEach(({ w, h, samples }, i) => {
        const info = parsed[i];
        assert.deepEqual(info.chunks, ['IHDR', 'IDAT', 'IEND']);
        assert.deepEqual(info.ihdr, [w, h, bitDepth, 0, 0, 0, 0]);
        assert.deepEqual(info.filters, [0]);
        assert.deepEqual(info.samples, Array.from(samples));

        const image = decode(files[i]);
        assert.equal(image.width, w);
        assert.equal(image.height, h);
        assert.equal(image.depth, bitDepth);
        assert.equal(image.channels, 1);
        assert.deepEqual(Array.from(image.data), Array.from(samples));
      });
    });
  }

  test('fixed bytes: IHDR of a 2 × 3 map, IEND, and the rows of a 1 × 1 map of 0.5', async () => {
    const file8 = await pngBytes(await encodePng8Grayscale(new Float32Array(6).fill(0.25), 2, 3));
    const ihdrBody = [0x49, 0x48, 0x44, 0x52, 0, 0, 0, 2, 0, 0, 0, 3, 8, 0, 0, 0, 0];
    const crc = nodeCrc32(Uint8Array.from(ihdrBody));
    assert.deepEqual(
      Array.from(file8.subarray(0, 33)),
      [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, ...ihdrBody, crc >>> 24, (crc >>> 16) & 255, (crc >>> 8) & 255, crc & 255],
    );
    assert.deepEqual(Array.from(file8.subarray(-12)), [0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82]);

    const half = Float32Array.of(0.5);
    const idatRows = (file) => Array.from(inflateSync(file.subarray(41, file.length - 16)));
    const one8 = await pngBytes(await encodePng8Grayscale(half, 1, 1));
    const one16 = await pngBytes(await encodePng16Grayscale(half, 1, 1));
    assert.deepEqual(idatRows(one8), [0, 0x80]);
    assert.deepEqual(idatRows(one16), [0, 0x80, 0x00]);
    // a zlib stream (RFC 1950 header), not raw deflate or gzip
    assert.equal(one8[41], 0x78);
  });

  test('quantisation: non-finite and negative give 0, above 1 gives the maximum, halves round up', async () => {
    const inputs = [NaN, Infinity, -Infinity, -0.2, -0, 0, 0.25, 0.5, 0.75, 1, 1.7];
    const expected = {
      8: [0, 0, 0, 0, 0, 0, 64, 128, 191, 255, 255],
      16: [0, 0, 0, 0, 0, 0, 16384, 32768, 49151, 65535, 65535],
    };
    for (const { bitDepth, encode } of ENCODERS) {
      const image = decode(await pngBytes(await encode(Float32Array.from(inputs), inputs.length, 1)));
      assert.deepEqual(Array.from(image.data), expected[bitDepth], `${bitDepth}-bit`);
    }
  });

  test('the caller may change its field as soon as the call returns', async () => {
    for (const { max, encode } of ENCODERS) {
      const { samples, depth } = knownField(64, 8, max);
      const pending = encode(depth, 64, 8);
      depth.fill(0.5);
      const image = decode(await pngBytes(await pending));
      assert.deepEqual(Array.from(image.data), Array.from(samples));
    }
  });

  test('an image of several pieces of rows is one stream of every row, the last piece short', async () => {
    for (const { max, encode } of ENCODERS) {
      const { samples, depth } = knownField(513, 1100, max);
      const progress = [];
      const image = decode(await pngBytes(await encode(depth, 513, 1100, { onProgress: (p) => progress.push(p) })));
      assert.deepEqual([image.width, image.height], [513, 1100]);
      assert.ok(image.data.every((v, i) => v === samples[i]), `${max}: every sample`);
      assert.ok(progress.length >= 3 && progress.at(-1) === 1 && progress.every((p, i) => i === 0 || p > progress[i - 1]), progress.join(' '));
    }
  });

  test('a large image still has exactly one IDAT chunk', async () => {
    // incompressible samples, so the compressor hands back many pieces
    const w = 512;
    const h = 512;
    const depth = new Float32Array(w * h);
    let seed = 12345;
    for (let i = 0; i < depth.length; i += 1) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      depth[i] = seed / 2 ** 32;
    }
    const file = await pngBytes(await encodePng16Grayscale(depth, w, h));
    const view = new DataView(file.buffer, file.byteOffset);
    const types = [];
    for (let pos = 8; pos < file.length; pos += 12 + view.getUint32(pos)) {
      types.push(String.fromCharCode(...file.subarray(pos + 4, pos + 8)));
    }
    assert.deepEqual(types, ['IHDR', 'IDAT', 'IEND']);
    assert.ok(file.length > 400000, 'noise should not compress');
    assert.equal(decode(file).data[1000], Math.round(depth[1000] * 65535));
  });

  test('invalid arguments are refused in order, with their own message, leaving the field alone', async () => {
    const good = new Float32Array(6).fill(0.3);
    const cases = [
      [good, 0, 3, 'PNG width must be a positive integer.'],
      [good, -3, 3, 'PNG width must be a positive integer.'],
      [good, 2.5, 3, 'PNG width must be a positive integer.'],
      [good, NaN, 3, 'PNG width must be a positive integer.'],
      [good, '2', 3, 'PNG width must be a positive integer.'],
      [good, 0, 0, 'PNG width must be a positive integer.'],
      [good, 2, 0, 'PNG height must be a positive integer.'],
      [good, 2, Infinity, 'PNG height must be a positive integer.'],
      [[0, 0, 0, 0, 0, 0], 2, 3, 'Depth data must be a Float32Array.'],
      [new Float64Array(6), 2, 3, 'Depth data must be a Float32Array.'],
      [null, 2, 3, 'Depth data must be a Float32Array.'],
      [new Float32Array(5), 2, 3, 'Depth data size does not match width and height.'],
      [new Float32Array(7), 2, 3, 'Depth data size does not match width and height.'],
    ];
    for (const { bitDepth, encode } of ENCODERS) {
      for (const [depth, w, h, message] of cases) {
        await assert.rejects(encode(depth, w, h), { message }, `${bitDepth}-bit ${w}×${h}`);
      }
    }
    assert.deepEqual(Array.from(good), new Array(6).fill(Math.fround(0.3)));
  });

  test('without a streaming compressor the encoders fail, after the argument checks', async (t) => {
    const original = globalThis.CompressionStream;
    t.after(() => {
      globalThis.CompressionStream = original;
    });
    globalThis.CompressionStream = undefined;
    for (const { encode } of ENCODERS) {
      await assert.rejects(encode(new Float32Array(4), 2, 2), { message: 'CompressionStream is not available in this browser.' });
      await assert.rejects(encode(new Float32Array(4), 0, 2), { message: 'PNG width must be a positive integer.' });
    }
  });

  test('a failing compressor passes its own error through', async (t) => {
    const original = globalThis.CompressionStream;
    t.after(() => {
      globalThis.CompressionStream = original;
    });
    const failure = new Error('deflate broke');
    globalThis.CompressionStream = class {
      constructor() {
        const stream = new TransformStream({
          transform() {
            throw failure;
          },
        });
        this.readable = stream.readable;
        this.writable = stream.writable;
      }
    };
    for (const { encode } of ENCODERS) {
      await assert.rejects(encode(new Float32Array(4), 2, 2), (error) => error === failure);
    }
  });
});
