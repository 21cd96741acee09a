// A slab on the graphics card. Its geometry reads buffers that this module makes and fills itself, a few
// parts per frame, and only once the card has finished what it was handed before: megabytes handed over
// in one call hold the page until the card has taken them all, and on a software renderer that also
// waits for the frames it is still drawing. The geometry keeps no arrays: picking reads the heights of
// its top grid (slabPicking), which are taken while the parts go.
import { planeSize } from './meshPreviewGeometry.js';
import { slabTopHeights } from './slabPicking.js';

const TURN_MS = 4;
const HEIGHTS_STEP = 1 << 16;

// The attributes of a slab's arrays record: name, array key, components per vertex.
const ATTRIBUTES = [['position', 'positions', 3], ['normal', 'normals', 3], ['color', 'colors', 3], ['uv', 'uvs', 2]];

/**
 * `renderer` is the library's WebGLRenderer; `now` a clock in ms. A turn sends parts of `partBytes`
 * until `turnBytes` or 4 ms have gone.
 */
export function createSlabUploader(THREE, renderer, { now = () => performance.now(), partBytes = 1 << 20, turnBytes = 4 << 20 } = {}) {
  const gl = renderer.getContext();
  // Buffers die with a lost context; those of an earlier context are never touched again.
  let generation = 0;
  let job = null; // { geometry, parts: [[buffer, array, first, count]], next, fence, done, dropped }
  // How many geometries read each buffer: one made like another shares its triangles and texture
  // coordinates.
  const readers = new Map();

  function allocate(target, byteLength) {
    const buffer = gl.createBuffer();
    gl.bindBuffer(target, buffer);
    gl.bufferData(target, byteLength, gl.STATIC_DRAW);
    readers.set(buffer, 1);
    return buffer;
  }

  function share(attribute) {
    readers.set(attribute.buffer, readers.get(attribute.buffer) + 1);
    return attribute;
  }

  /**
   * A slab geometry over empty buffers sized for `arrays`; nothing is sent yet. Made `like` a geometry
   * of this context with the same triangles, it reads that one's index and texture coordinates, which
   * a send without `whole` then leaves alone.
   */
  function createGeometry(arrays, layout, like = null) {
    const geometry = new THREE.BufferGeometry();
    if (like && owns(like)) {
      geometry.setIndex(share(like.index));
      geometry.setAttribute('uv', share(like.attributes.uv));
    } else {
      // An index buffer takes its kind from its first binding, and binding one changes the vertex array
      // the library has bound: bind it with none bound, then give the library's back.
      const bound = gl.getParameter(gl.VERTEX_ARRAY_BINDING);
      gl.bindVertexArray(null);
      const index = allocate(gl.ELEMENT_ARRAY_BUFFER, arrays.indices.byteLength);
      gl.bindVertexArray(bound);
      geometry.setIndex(new THREE.GLBufferAttribute(index, gl.UNSIGNED_INT, 1, 4, arrays.indices.length));
    }
    for (const [name, key, size] of ATTRIBUTES) {
      const array = arrays[key];
      if (!array || geometry.attributes[name]) continue;
      geometry.setAttribute(name, new THREE.GLBufferAttribute(allocate(gl.ARRAY_BUFFER, array.byteLength), gl.FLOAT, size, 4, array.length / size));
    }
    const { W, H } = planeSize(layout.width, layout.height);
    geometry.userData.quality = arrays.quality;
    geometry.userData.slab = { segX: layout.segX, segY: layout.segY, W, H, top: layout.heightScale, cellStart: arrays.cellStart, heights: null };
    geometry.userData.generation = generation;
    return geometry;
  }

  const owns = (geometry) => geometry.userData.generation === generation;

  /**
   * Sends `arrays` into the geometry's buffers: the heights, normals and colours, and with `whole` the
   * triangles and texture coordinates too. A send under way is dropped, and its `dropped()` runs.
   * `done()` runs once all is sent.
   */
  function send(geometry, arrays, whole, done, dropped = () => {}) {
    cancel();
    const targets = [['index', geometry.index, arrays.indices], ...ATTRIBUTES.map(([name, key]) => [name, geometry.attributes[name], arrays[key]])];
    const parts = [];
    for (const [name, attribute, array] of targets) {
      if (!attribute || !array || (!whole && (name === 'index' || name === 'uv'))) continue;
      const perPart = partBytes / array.BYTES_PER_ELEMENT;
      for (let first = 0; first < array.length; first += perPart) {
        parts.push([attribute.buffer, array, first, Math.min(perPart, array.length - first)]);
      }
    }
    const { segX, segY } = geometry.userData.slab;
    job = { geometry, parts, next: 0, fence: null, done, dropped, positions: arrays.positions, heights: new Float32Array((segX + 1) * (segY + 1)), lifted: 0 };
  }

  // The heights picking reads, taken from the positions a share per turn.
  function liftHeights(until) {
    const { positions, heights } = job;
    const { segX, segY } = job.geometry.userData.slab;
    while (job.lifted < heights.length && now() < until) {
      const end = Math.min(heights.length, job.lifted + HEIGHTS_STEP);
      slabTopHeights(positions, segX, segY, heights, job.lifted, end);
      job.lifted = end;
    }
    return job.lifted === heights.length;
  }

  /** One turn's share of the send under way, if the card is ready for it; true while parts remain. */
  function step() {
    if (!job) return false;
    if (gl.isContextLost()) return true;
    if (job.fence) {
      if (gl.getSyncParameter(job.fence, gl.SYNC_STATUS) !== gl.SIGNALED) return true;
      gl.deleteSync(job.fence);
      job.fence = null;
    }
    const end = now() + TURN_MS;
    if (!liftHeights(end)) return true;
    let bytes = 0;
    const { parts } = job;
    while (job.next < parts.length && bytes < turnBytes && now() < end) {
      const [buffer, array, first, count] = parts[job.next];
      gl.bindBuffer(gl.COPY_WRITE_BUFFER, buffer);
      gl.bufferSubData(gl.COPY_WRITE_BUFFER, first * array.BYTES_PER_ELEMENT, array, first, count);
      bytes += count * array.BYTES_PER_ELEMENT;
      job.next += 1;
    }
    gl.bindBuffer(gl.COPY_WRITE_BUFFER, null);
    if (job.next < parts.length) {
      job.fence = gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0);
      return true;
    }
    const { done, geometry, heights } = job;
    job = null;
    geometry.userData.slab.heights = heights;
    done();
    return false;
  }

  function cancel() {
    if (!job) return;
    if (job.fence && !gl.isContextLost()) gl.deleteSync(job.fence);
    const { dropped } = job;
    job = null;
    dropped();
  }

  /**
   * Sends vertices first..first + count - 1 of `array`, attribute `name` of a geometry made here, at
   * once, also while a send of it is under way: a small change is not worth a turn. The picking
   * heights follow the positions.
   */
  function sendNow(geometry, name, array, first, count) {
    if (!owns(geometry)) return;
    if (name === 'position') {
      // Heights a send under way has not taken yet it takes from the changed positions.
      const lifting = job?.geometry === geometry;
      const heights = lifting ? job.heights : geometry.userData.slab.heights;
      const end = Math.min(lifting ? job.lifted : Infinity, heights?.length ?? 0, first + count);
      const { segX, segY } = geometry.userData.slab;
      if (end > first) slabTopHeights(array, segX, segY, heights, first, end);
    }
    if (gl.isContextLost()) return;
    const size = geometry.attributes[name].itemSize;
    gl.bindBuffer(gl.COPY_WRITE_BUFFER, geometry.attributes[name].buffer);
    gl.bufferSubData(gl.COPY_WRITE_BUFFER, first * size * array.BYTES_PER_ELEMENT, array, first * size, count * size);
    gl.bindBuffer(gl.COPY_WRITE_BUFFER, null);
  }

  /** Lets a geometry made here go, with the buffers no other one reads. */
  function release(geometry) {
    // Let go already.
    if (geometry.index === null) return;
    if (job?.geometry === geometry) cancel();
    if (owns(geometry) && !gl.isContextLost()) {
      for (const attribute of [geometry.index, ...Object.values(geometry.attributes)]) {
        const left = readers.get(attribute.buffer) - 1;
        if (left > 0) readers.set(attribute.buffer, left);
        else {
          readers.delete(attribute.buffer);
          gl.deleteBuffer(attribute.buffer);
        }
      }
    }
    // The library deletes the buffers of a geometry it disposes: it must not, for those shared or of a
    // lost context.
    geometry.setIndex(null);
    for (const name of Object.keys(geometry.attributes)) geometry.deleteAttribute(name);
    geometry.dispose();
  }

  return {
    createGeometry,
    owns,
    send,
    sendNow,
    step,
    cancel,
    release,
    sending: (geometry) => job?.geometry === geometry,
    /** After a restored context: every buffer made before is gone. */
    contextRestored() {
      const dropped = job?.dropped;
      job = null;
      readers.clear();
      generation += 1;
      dropped?.();
    },
  };
}
