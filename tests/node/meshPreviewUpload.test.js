// A slab's way to the graphics card, against a recording stand-in for WebGL: every byte of every array
// arrives once, parts go only after the card has signalled the last ones, a re-send of the same grid
// leaves the triangles alone, shared buffers outlive one reader, and buffers of a lost context are never
// touched.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as THREE from '../../web/vendor/three.module.js';
import { buildSlabArrays } from '../../web/core/meshPreviewGeometry.js';
import { createSlabUploader } from '../../web/core/meshPreviewUpload.js';

/** Enough of WebGL 2 for the uploader: buffers hold bytes, fences signal when the test says. */
function fakeGl() {
  const gl = {
    ELEMENT_ARRAY_BUFFER: 1, ARRAY_BUFFER: 2, COPY_WRITE_BUFFER: 3, STATIC_DRAW: 4, UNSIGNED_INT: 5, FLOAT: 6,
    VERTEX_ARRAY_BINDING: 7, SYNC_GPU_COMMANDS_COMPLETE: 8, SYNC_STATUS: 9, SIGNALED: 10, UNSIGNALED: 11,
    bound: new Map(), vao: 'library-vao', vaoWhenIndexMade: [], fences: [], deleted: [], writes: 0, lost: false,
    createBuffer: () => ({ bytes: null, firstTarget: null }),
    bindBuffer(target, buffer) {
      if (buffer && buffer.firstTarget === null) buffer.firstTarget = target;
      gl.bound.set(target, buffer);
    },
    bufferData(target, size) {
      if (target === gl.ELEMENT_ARRAY_BUFFER) gl.vaoWhenIndexMade.push(gl.vao);
      gl.bound.get(target).bytes = new Uint8Array(size);
    },
    bufferSubData(target, offset, source, first, count) {
      const bytes = new Uint8Array(source.buffer, source.byteOffset + first * source.BYTES_PER_ELEMENT, count * source.BYTES_PER_ELEMENT);
      gl.bound.get(target).bytes.set(bytes, offset);
      gl.writes += 1;
    },
    getParameter: (name) => (name === gl.VERTEX_ARRAY_BINDING ? gl.vao : null),
    bindVertexArray(vao) { gl.vao = vao; },
    fenceSync() {
      const fence = { signaled: false };
      gl.fences.push(fence);
      return fence;
    },
    getSyncParameter: (fence) => (fence.signaled ? gl.SIGNALED : gl.UNSIGNALED),
    deleteSync() {},
    deleteBuffer(buffer) { gl.deleted.push(buffer); },
    isContextLost: () => gl.lost,
  };
  return gl;
}

const bytesOf = (array) => new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

function setup() {
  const gl = fakeGl();
  // Parts of 4 KiB, two per turn: a small slab takes many turns.
  const uploader = createSlabUploader(THREE, { getContext: () => gl }, { partBytes: 4096, turnBytes: 8192 });
  return { gl, uploader };
}

const wave = (k) => new Float32Array(70 * 45).map((_, i) => 0.5 + 0.4 * Math.sin(i / 11 + k));
const slab = (k) => buildSlabArrays(wave(k), 70, 45, {
  quality: 'refined', heightScale: 7.2, clipping: { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 },
});

/** Steps until the send ends, signalling each fence; gives the turns taken and the writes seen while a fence was open. */
function sendAll(gl, uploader) {
  let turns = 0;
  let writesWhileWaiting = 0;
  for (; turns < 10000; turns += 1) {
    const before = gl.writes;
    const open = gl.fences.at(-1);
    if (!uploader.step()) return { turns, writesWhileWaiting };
    if (open && !open.signaled) writesWhileWaiting += gl.writes - before;
    // Every other turn the card has not finished yet.
    if (turns % 2 === 1) for (const fence of gl.fences) fence.signaled = true;
  }
  throw new Error('the send never ended');
}

test('a whole send puts every array on the card, a part at a time, and only after the card has finished the last parts', () => {
  const { gl, uploader } = setup();
  const arrays = slab(0);
  const geometry = uploader.createGeometry(arrays, arrays.layout);
  assert.deepEqual(gl.vaoWhenIndexMade, [null], 'the index buffer is made with no vertex array bound');
  assert.equal(gl.vao, 'library-vao', 'the library\'s vertex array is bound again');
  assert.equal(geometry.index.buffer.firstTarget, gl.ELEMENT_ARRAY_BUFFER);
  let done = 0;
  uploader.send(geometry, arrays, true, () => { done += 1; });
  assert.equal(uploader.sending(geometry), true);
  const { turns, writesWhileWaiting } = sendAll(gl, uploader);
  assert.ok(turns > 10, `${turns} turns`);
  assert.equal(writesWhileWaiting, 0, 'nothing is sent while the card has not finished');
  assert.equal(done, 1);
  for (const [attribute, array] of [[geometry.index, arrays.indices], [geometry.attributes.position, arrays.positions],
    [geometry.attributes.normal, arrays.normals], [geometry.attributes.color, arrays.colors], [geometry.attributes.uv, arrays.uvs]]) {
    assert.ok(sameBytes(attribute.buffer.bytes, bytesOf(array)), `${attribute === geometry.index ? 'index' : attribute.itemSize} on the card`);
  }
  const heights = geometry.userData.slab.heights;
  assert.ok(heights.every((h, k) => Object.is(h, arrays.positions[k * 3 + 2])), 'picking heights are the top grid\'s');
  assert.equal(geometry.index.count, arrays.indices.length);
});

test('a send of a new field into a kept geometry leaves its triangles and texture coordinates alone; a newer send drops the older', () => {
  const { gl, uploader } = setup();
  const first = slab(0);
  const geometry = uploader.createGeometry(first, first.layout);
  uploader.send(geometry, first, true, () => {});
  sendAll(gl, uploader);
  const indexBefore = Uint8Array.from(geometry.index.buffer.bytes);
  const uvBefore = Uint8Array.from(geometry.attributes.uv.buffer.bytes);
  const second = slab(1);
  // Index and uv arrays that would show if they were sent.
  second.indices = new Uint32Array(second.indices.length).fill(7);
  second.uvs = new Float32Array(second.uvs.length).fill(-1);
  let dropped = 0;
  uploader.send(geometry, slab(2), false, () => { dropped += 1; });
  uploader.step();
  let done = 0;
  uploader.send(geometry, second, false, () => { done += 1; });
  sendAll(gl, uploader);
  assert.deepEqual([dropped, done], [0, 1]);
  assert.ok(sameBytes(geometry.index.buffer.bytes, indexBefore) && sameBytes(geometry.attributes.uv.buffer.bytes, uvBefore));
  for (const [name, key] of [['position', 'positions'], ['normal', 'normals'], ['color', 'colors']]) {
    assert.ok(sameBytes(geometry.attributes[name].buffer.bytes, bytesOf(second[key])), name);
  }
});

test('buffers of a lost context are never deleted, and nothing is sent while it is lost', () => {
  const { gl, uploader } = setup();
  const arrays = slab(0);
  const kept = uploader.createGeometry(arrays, arrays.layout);
  uploader.send(kept, arrays, true, () => {});
  gl.lost = true;
  const writes = gl.writes;
  for (let n = 0; n < 5; n += 1) assert.equal(uploader.step(), true);
  assert.equal(gl.writes, writes);
  gl.lost = false;
  uploader.contextRestored();
  assert.equal(uploader.owns(kept), false);
  assert.equal(uploader.step(), false, 'the send of the lost context is gone');
  uploader.release(kept);
  assert.deepEqual(gl.deleted, []);
  const fresh = uploader.createGeometry(arrays, arrays.layout);
  const buffers = [fresh.index.buffer, ...Object.values(fresh.attributes).map((a) => a.buffer)];
  uploader.release(fresh);
  assert.deepEqual(gl.deleted, buffers, 'the index and attribute buffers of the new context');
  assert.equal(gl.deleted.length, 5);
});

test('a geometry made like another reads its triangles until the last one reading them goes; a small change is sent at once', () => {
  const { gl, uploader } = setup();
  const first = slab(0);
  const older = uploader.createGeometry(first, first.layout);
  uploader.send(older, first, true, () => {});
  sendAll(gl, uploader);
  const second = slab(1);
  const newer = uploader.createGeometry(second, second.layout, older);
  assert.equal(newer.index, older.index);
  assert.equal(newer.attributes.uv, older.attributes.uv);
  assert.notEqual(newer.attributes.position.buffer, older.attributes.position.buffer);
  const drops = [];
  uploader.send(newer, slab(2), false, () => drops.push('done too early'), () => drops.push('newer'));
  uploader.send(newer, second, false, () => {}, () => drops.push('second'));
  assert.deepEqual(drops, ['newer'], 'a newer send drops the one under way');
  sendAll(gl, uploader);
  const shared = [older.index.buffer, older.attributes.uv.buffer];
  const own = ['position', 'normal', 'color'].map((name) => older.attributes[name].buffer);
  uploader.release(older);
  assert.deepEqual(gl.deleted, own, 'only the buffers no other geometry reads');
  assert.equal(newer.index.buffer.bytes.length, first.indices.byteLength);

  // Top-grid rows 3 and 4 moved and are sent, and picking sees them; row 10, changed but not sent, stays.
  const row = second.segX + 1;
  for (let k = 3 * row; k < 5 * row; k += 1) second.positions[k * 3 + 2] = 100 + k;
  const expected = Float32Array.from(second.positions);
  for (let k = 10 * row; k < 11 * row; k += 1) second.positions[k * 3 + 2] = -1;
  uploader.sendNow(newer, 'position', second.positions, 3 * row, 2 * row);
  assert.ok(sameBytes(newer.attributes.position.buffer.bytes, bytesOf(expected)));
  assert.ok(newer.userData.slab.heights.every((h, k) => Object.is(h, expected[k * 3 + 2])));
  second.positions.set(expected);

  // The last reader of the triangles takes them with it.
  const third = uploader.createGeometry(second, second.layout, newer);
  uploader.release(newer);
  assert.ok(!gl.deleted.some((buffer) => shared.includes(buffer)), 'a reader is left');
  uploader.release(third);
  assert.ok(shared.every((buffer) => gl.deleted.includes(buffer)), 'the last reader is gone');
  const deleted = gl.deleted.length;

  const lostOne = uploader.createGeometry(second, second.layout);
  uploader.send(lostOne, second, true, () => {}, () => drops.push('lost'));
  uploader.contextRestored();
  assert.deepEqual(drops, ['newer', 'lost'], 'a send of a lost context is dropped');
  uploader.release(lostOne);
  assert.equal(gl.deleted.length, deleted, 'and its buffers are left alone');
});
