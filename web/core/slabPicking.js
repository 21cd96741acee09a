// Picking on the preview's slab. A ray is tested only against the triangles of the grid cells under its
// path, with the 3D library's own triangle test, so it finds exactly what a test of every triangle finds.
// A slab whose arrays live on the graphics card alone keeps the heights of its top grid and the first
// triangle of each cell; the few cells a ray can meet are then made again from those, as the arrays held
// them. Pure apart from the library it is handed.
import { faceInto, normalizeInto, writeCellTriangles } from './meshPreviewGeometry.js';

/**
 * The cells a ray can meet, as [j, ia, ib] (grid row j, columns ia to ib) in ascending order: per grid row,
 * the cells under the ray's path through the slab's box, with a cell to spare on each side. `slab` is
 * { segX, segY, W, H, top, cellStart }, `top` the highest a vertex can stand; the ray is { origin,
 * direction } in the slab's own frame.
 */
export function slabRayCells(slab, ray) {
  const { segX, segY, W, H, top } = slab;
  const o = [ray.origin.x, ray.origin.y, ray.origin.z];
  const d = [ray.direction.x, ray.direction.y, ray.direction.z];
  const margin = 1e-3 * Math.max(W, H, top, 1);
  const lo = [-W / 2 - margin, -H / 2 - margin, -margin];
  const hi = [W / 2 + margin, H / 2 + margin, top + margin];
  let t0 = 0;
  let t1 = Infinity;
  for (let a = 0; a < 3; a += 1) {
    if (d[a] === 0) {
      if (o[a] < lo[a] || o[a] > hi[a]) return [];
      continue;
    }
    let near = (lo[a] - o[a]) / d[a];
    let far = (hi[a] - o[a]) / d[a];
    if (near > far) [near, far] = [far, near];
    t0 = Math.max(t0, near);
    t1 = Math.min(t1, far);
  }
  if (!(t0 <= t1)) return [];
  const x0 = o[0] + d[0] * t0; const y0 = o[1] + d[1] * t0;
  const x1 = o[0] + d[0] * t1; const y1 = o[1] + d[1] * t1;
  const cellOf = (value, size, segments) => Math.floor((value / size + 0.5) * segments);
  const clampCell = (k, segments) => Math.min(segments - 1, Math.max(0, k));
  const ja = clampCell(cellOf(Math.min(y0, y1), H, segY) - 1, segY);
  const jb = clampCell(cellOf(Math.max(y0, y1), H, segY) + 1, segY);
  const cells = [];
  for (let j = ja; j <= jb; j += 1) {
    // The part of the path over this row of cells, widened by a cell's height either way.
    const bandLo = ((j - 1) / segY - 0.5) * H;
    const bandHi = ((j + 2) / segY - 0.5) * H;
    let xa = Math.min(x0, x1);
    let xb = Math.max(x0, x1);
    if (y1 !== y0) {
      const sa = Math.min(1, Math.max(0, (bandLo - y0) / (y1 - y0)));
      const sb = Math.min(1, Math.max(0, (bandHi - y0) / (y1 - y0)));
      const xs = x0 + (x1 - x0) * sa;
      const xe = x0 + (x1 - x0) * sb;
      xa = Math.min(xs, xe);
      xb = Math.max(xs, xe);
    }
    cells.push([j, clampCell(cellOf(xa, W, segX) - 1, segX), clampCell(cellOf(xb, W, segX) + 1, segX)]);
  }
  return cells;
}

/** slabRayCells as [first index, index count] ranges of the slab's index buffer. */
export function slabRayRanges(slab, ray) {
  const { segX, cellStart } = slab;
  const ranges = [];
  for (const [j, ia, ib] of slabRayCells(slab, ray)) {
    const first = cellStart[j * segX + ia] * 3;
    const end = cellStart[j * segX + ib + 1] * 3;
    if (end > first) ranges.push([first, end - first]);
  }
  return ranges;
}

/**
 * The heights of a slab's top grid, from its positions: all that picking needs of them once they are gone.
 * Fills vertices first..end - 1 of `heights` (all of them by default) and gives it.
 */
export function slabTopHeights(positions, segX, segY, heights = new Float32Array((segX + 1) * (segY + 1)), first = 0, end = heights.length) {
  for (let k = first; k < end; k += 1) heights[k] = positions[k * 3 + 2];
  return heights;
}

// A piece of a slab made again from its heights: the triangles of `cells` (cell numbers, ascending) with
// their vertices renumbered from 0, each vertex's position, texture coordinates and normal as the slab's
// own arrays hold them wherever every triangle around the vertex is among the cells.
function slabPiece(slab, cells) {
  const { segX, segY, W, H, cellStart, heights } = slab;
  const perLayer = (segX + 1) * (segY + 1);
  const inSlab = (i, j) => i >= 0 && j >= 0 && i < segX && j < segY && cellStart[j * segX + i + 1] > cellStart[j * segX + i];
  let total = 0;
  for (const cell of cells) total += cellStart[cell + 1] - cellStart[cell];
  const indices = new Uint32Array(total * 3);
  const triangleOf = new Int32Array(total);
  const cellOf = new Int32Array(total);
  const local = new Map();
  const vertices = [];
  let t = 0;
  for (const cell of cells) {
    if (cellStart[cell + 1] === cellStart[cell]) continue;
    const j = Math.floor(cell / segX);
    const from = t;
    t = writeCellTriangles(indices, t, cell - j * segX, j, segX, perLayer, inSlab);
    for (let n = from / 3; n < t / 3; n += 1) {
      triangleOf[n] = cellStart[cell] + n - from / 3;
      cellOf[n] = cell;
    }
    for (let q = from; q < t; q += 1) {
      let id = local.get(indices[q]);
      if (id === undefined) {
        id = vertices.length;
        local.set(indices[q], id);
        vertices.push(indices[q]);
      }
      indices[q] = id;
    }
  }
  const positions = new Float32Array(vertices.length * 3);
  const uvs = new Float32Array(vertices.length * 2);
  vertices.forEach((k, id) => {
    const bottom = k >= perLayer;
    const kk = bottom ? k - perLayer : k;
    const j = Math.floor(kk / (segX + 1));
    const i = kk - j * (segX + 1);
    // As slabTopologySteps works them out.
    const u = i / segX;
    const v = j / segY;
    positions[id * 3] = (u - 0.5) * W;
    positions[id * 3 + 1] = (v - 0.5) * H;
    positions[id * 3 + 2] = bottom ? 0 : heights[kk];
    uvs[id * 2] = u;
    uvs[id * 2 + 1] = 1 - v;
  });
  // Face sums in index order onto 32-bit floats, then unit length, as computeSlabNormals does.
  const normals = new Float32Array(positions.length);
  const face = new Float64Array(3);
  for (let q = 0; q < indices.length; q += 3) {
    faceInto(positions, indices, q, face);
    for (let c = 0; c < 3; c += 1) {
      const o = indices[q + c] * 3;
      normals[o] += face[0]; normals[o + 1] += face[1]; normals[o + 2] += face[2];
    }
  }
  for (let o = 0; o < normals.length; o += 3) normalizeInto(normals, o);
  return { indices, triangleOf, cellOf, vertices, positions, uvs, normals };
}

// The library's triangle test over the cells under the ray of a slab picked from its heights. The cells'
// neighbours come into the piece too, so every normal the test reads is complete; hits are then given
// the slab's own triangle and vertex numbers.
function pickFromHeights(THREE, mesh, everyTriangle, raycaster, intersects, ray, slab) {
  const { segX, segY } = slab;
  const asked = [];
  const around = new Set();
  for (const [j, ia, ib] of slabRayCells(slab, ray)) {
    for (let i = ia; i <= ib; i += 1) {
      asked.push(j * segX + i);
      for (let jj = Math.max(0, j - 1); jj <= Math.min(segY - 1, j + 1); jj += 1) {
        for (let ii = Math.max(0, i - 1); ii <= Math.min(segX - 1, i + 1); ii += 1) around.add(jj * segX + ii);
      }
    }
  }
  if (asked.length === 0) return;
  const piece = slabPiece(slab, [...around].sort((a, b) => a - b));
  // The asked cells' triangles, in the order the slab's index buffer holds them.
  const askedSet = new Set(asked);
  const picked = [];
  const pickedTriangles = [];
  for (let n = 0; n < piece.triangleOf.length; n += 1) {
    if (!askedSet.has(piece.cellOf[n])) continue;
    picked.push(piece.indices[n * 3], piece.indices[n * 3 + 1], piece.indices[n * 3 + 2]);
    pickedTriangles.push(piece.triangleOf[n]);
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(piece.positions, 3));
  geometry.setAttribute('uv', new THREE.BufferAttribute(piece.uvs, 2));
  geometry.setAttribute('normal', new THREE.BufferAttribute(piece.normals, 3));
  geometry.setIndex(new THREE.BufferAttribute(Uint32Array.from(picked), 1));
  const before = intersects.length;
  const own = mesh.geometry;
  mesh.geometry = geometry;
  try {
    everyTriangle.call(mesh, raycaster, intersects, ray);
  } finally {
    mesh.geometry = own;
  }
  for (let h = before; h < intersects.length; h += 1) {
    const hit = intersects[h];
    hit.faceIndex = pickedTriangles[hit.faceIndex];
    hit.face.a = piece.vertices[hit.face.a];
    hit.face.b = piece.vertices[hit.face.b];
    hit.face.c = piece.vertices[hit.face.c];
  }
}

/**
 * Makes picking on a slab mesh test only the triangles of the cells under the ray, with the library's
 * own triangle test, so it finds exactly what a test of every triangle finds: a refined slab has two
 * million of them. A slab geometry whose `userData.slab.heights` is set has given its arrays up and is
 * picked from its heights. Geometries without slab data are tested whole.
 */
export function installSlabPicking(THREE, mesh) {
  const everyTriangle = THREE.Mesh.prototype._computeIntersections;
  mesh._computeIntersections = function computeIntersections(raycaster, intersects, ray) {
    const slab = this.geometry.userData.slab;
    if (!slab || this.geometry.index === null) {
      everyTriangle.call(this, raycaster, intersects, ray);
      return;
    }
    if (slab.heights) {
      pickFromHeights(THREE, this, everyTriangle, raycaster, intersects, ray, slab);
      return;
    }
    const range = this.geometry.drawRange;
    const { start, count } = range;
    try {
      for (const [first, length] of slabRayRanges(slab, ray)) {
        range.start = first;
        range.count = length;
        everyTriangle.call(this, raycaster, intersects, ray);
      }
    } finally {
      range.start = start;
      range.count = count;
    }
  };
}
