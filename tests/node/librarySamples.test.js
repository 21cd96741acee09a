// The committed sample stamps: what the generator draws today, read back by a decoder we did not write,
// with no colour chunk that would make a browser change the stored grays.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { decode } from 'fast-png';
import { SAMPLE_STAMPS, STAMP_SIZE, renderStamp, sampleCatalog } from '../../scripts/generateLibrarySamples.mjs';

const stampFile = (name) => readFile(new URL(`../../web/assets/borders/${name}`, import.meta.url));

function chunkTypes(bytes) {
  const types = [];
  for (let offset = 8; offset < bytes.length;) {
    const length = bytes.readUInt32BE(offset);
    types.push(bytes.toString('latin1', offset + 4, offset + 8));
    offset += 12 + length;
  }
  return types;
}

/** Fraction of fully transparent pixels, and the alpha at the centre and on the ring's band. */
function alphaShape(data) {
  let clear = 0;
  for (let i = 1; i < data.length; i += 2) if (data[i] === 0) clear += 1;
  const alphaAt = (x, y) => data[(y * STAMP_SIZE + x) * 2 + 1];
  return { clear: clear / (data.length / 2), centre: alphaAt(413, 413), corner: alphaAt(2, 2), alphaAt };
}

test('the committed catalogue is the generator\'s', async () => {
  const committed = JSON.parse(await readFile(new URL('../../web/data/library-catalog.sample.json', import.meta.url), 'utf8'));
  assert.deepEqual(committed, sampleCatalog());
});

test('each stamp is an 827 px gray-with-alpha PNG at 600 dpi, holding exactly the generator\'s pixels', async () => {
  for (const stamp of SAMPLE_STAMPS) {
    const bytes = await stampFile(stamp.file);
    assert.deepEqual(chunkTypes(bytes), ['IHDR', 'pHYs', 'IDAT', 'IEND'], stamp.file);
    const png = decode(bytes);
    assert.deepEqual([png.width, png.height, png.channels, png.depth], [STAMP_SIZE, STAMP_SIZE, 2, 8], stamp.file);
    assert.deepEqual(png.resolution, { x: 23622, y: 23622, unit: 1 }, stamp.file);
    assert.ok(Buffer.from(png.data).equals(Buffer.from(renderStamp(stamp.draw))), `${stamp.file} differs from the generator`);

    const shape = alphaShape(png.data);
    assert.equal(shape.corner, 0, `${stamp.file}: transparent corners`);
    if (stamp.category === 'Frames') {
      assert.equal(shape.centre, 0, `${stamp.file}: a ring is open in the middle`);
      assert.ok(shape.clear > 0.6, `${stamp.file}: ${shape.clear}`);
    } else {
      assert.equal(shape.centre, 255, `${stamp.file}: a disc is solid`);
      assert.ok(Math.abs(shape.clear - 0.31) < 0.01, `${stamp.file}: ${shape.clear} transparent`);
    }
    let lowest = 255;
    let highest = 0;
    for (let i = 0; i < png.data.length; i += 2) {
      if (png.data[i + 1] === 0) {
        assert.equal(png.data[i], 0, `${stamp.file}: a clear pixel stores gray 0`);
      } else {
        lowest = Math.min(lowest, png.data[i]);
        highest = Math.max(highest, png.data[i]);
      }
    }
    assert.ok(highest - lowest > 100, `${stamp.file}: a relief, grays ${lowest}..${highest}`);
  }
});
