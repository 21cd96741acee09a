// The lit 3D slab of the current depth: a fast mesh on every change, a refined one once
// changes pause. The library is imported on first use, so the page starts without it.
import { createMeshRefiner } from './meshRefiner.js';
import { createSimpleOrbitControls } from './simpleOrbitControls.js';
import { isEmptyRect } from './depthChanges.js';
import {
  CLIPPING_HIGH_COLOR, CLIPPING_HIGH_THRESHOLD, DEFAULT_HEIGHT_SCALE, DEFAULT_MATERIAL_PRESET,
  fastSlabSteps, formatPreviewKey, gatherFastSlabPixelsSteps, resolveMaterialPreset, sameSlabTopology, slabEnvelope,
  slabLayout, updateSlabArrays,
} from './meshPreviewGeometry.js';
import { createSlabUploader } from './meshPreviewUpload.js';
import { nextTurn, runSteps } from './slicedRun.js';
import { installSlabPicking } from './slabPicking.js';

export {
  CLIPPING_HIGH_COLOR, CLIPPING_HIGH_THRESHOLD, DEFAULT_MATERIAL_PRESET, FAST_DEPTH_SMOOTH_ITERATIONS,
  FAST_MAX_SEG, FAST_SEGMENT_FACTOR, MATERIAL_PRESETS, REFINED_DEPTH_SMOOTH_ITERATIONS, REFINED_MAX_SEG,
  REFINED_MICRO_DETAIL_FACTOR, REFINED_SEGMENT_FACTOR, resolveMaterialPreset,
} from './meshPreviewGeometry.js';

export const THREE_URL = '../vendor/three.module.js';
export const REFINE_DELAY_MS = 40;
export const REFINE_WARNING_MS = 1800;
// A smaller fast slab is built on the page in about one turn, sooner than a worker answers.
const WORKER_SLAB_VERTICES = 1 << 16;

const LIBRARY_MISSING_TEXT = 'Mesh preview unavailable: missing or invalid local /vendor/three.module file.';
const WEBGL_MISSING_TEXT = '3D preview unavailable: this browser could not start WebGL.';

let cachedDepsPromise = null;
let graphicsWarmed = null;
const WARMUP_BOUND_MS = 10000;

/**
 * Has a worker make (and drop) the page's first WebGL context; resolves when it is done or cannot, to
 * whether the worker had WebGL.
 */
function warmGraphics() {
  if (!graphicsWarmed) {
    graphicsWarmed = new Promise((resolve) => {
      let worker;
      try {
        worker = new Worker(new URL('./meshPreviewWarmupWorker.js', import.meta.url));
      } catch {
        resolve(false);
        return;
      }
      const done = (hadWebgl) => {
        clearTimeout(bound);
        worker.terminate();
        resolve(hadWebgl);
      };
      // A worker that never answers must not keep the preview from starting.
      const bound = setTimeout(() => done(false), WARMUP_BOUND_MS);
      worker.onmessage = (event) => done(event.data === 'ready');
      worker.onerror = (event) => {
        event.preventDefault?.();
        done(false);
      };
    });
  }
  return graphicsWarmed;
}

const canWarmGraphics = () => typeof Worker === 'function' && typeof OffscreenCanvas === 'function';

function createRenderer(THREE) {
  const renderer = new THREE.WebGLRenderer({ antialias: true, powerPreference: 'high-performance' });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.setClearColor(0x080c12, 1);
  if (THREE.ACESFilmicToneMapping !== undefined) {
    renderer.toneMapping = THREE.ACESFilmicToneMapping;
    renderer.toneMappingExposure = 1.18;
  }
  return renderer;
}

/** The slab's scene: its lights, camera and material; the material's preset is set by its preview. */
function createScene(THREE) {
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(40, 1, 0.1, 1000);
  camera.position.set(0, -128, 76);
  scene.add(new THREE.AmbientLight(0xffffff, 0.12));
  for (const [color, intensity, position] of [
    [0xfff3df, 2.8, [-128, -178, 62]],
    [0xc8d9ff, 0.18, [104, 126, 118]],
    [0xe8eeff, 0.78, [150, -58, 98]],
  ]) {
    const light = new THREE.DirectionalLight(color, intensity);
    light.position.set(...position);
    scene.add(light);
  }
  const material = new THREE.MeshStandardMaterial({ side: THREE.DoubleSide });
  return { scene, camera, material };
}

let preparedGraphics = null;
let preparing = null;

/**
 * Makes the page's renderer before the first map needs it, each part in a task of its own: WebGL's
 * first context (in a worker), the 2D canvases' context, the library's import, the page's WebGL
 * context, its drawing buffer at `container`'s size, and the slab's shader programs. The page's
 * thread waits for each of these, hundreds of milliseconds on a software renderer, and more while a
 * load keeps the graphics process busy. Where a worker has no WebGL nothing is made, and the first
 * preview makes its renderer itself.
 */
export function prepareGraphics(container = null) {
  if (!preparing) {
    preparing = (async () => {
      if (!canWarmGraphics() || !(await warmGraphics())) return;
      // The page's 2D canvases share one context in the graphics process, made on their first write.
      const flat = document.createElement('canvas');
      flat.width = 256;
      flat.height = 256;
      flat.getContext('2d')?.putImageData(new ImageData(1, 1), 0, 0);
      await nextTurn();
      const THREE = await loadThreeDeps();
      await nextTurn();
      let renderer;
      try {
        renderer = createRenderer(THREE);
      } catch (error) {
        // The library has reported it; the first preview says so without a second attempt.
        preparedGraphics = { error };
        return;
      }
      await nextTurn();
      if (container) renderer.setSize(Math.max(1, container.clientWidth), Math.max(1, container.clientHeight), false);
      await nextTurn();
      // A triangle drawn in the slab's material, plain and with the clipping marks' colours: both its
      // programs are linked, and their first use waited for, now.
      const parts = createScene(THREE);
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(9), 3));
      geometry.setAttribute('normal', new THREE.BufferAttribute(new Float32Array(9), 3));
      geometry.setIndex([0, 1, 2]);
      const probe = new THREE.Mesh(geometry, parts.material);
      probe.frustumCulled = false;
      parts.scene.add(probe);
      for (const vertexColors of [true, false]) {
        parts.material.vertexColors = vertexColors;
        parts.material.needsUpdate = true;
        renderer.render(parts.scene, parts.camera);
        await nextTurn();
      }
      parts.scene.remove(probe);
      geometry.dispose();
      preparedGraphics = { THREE, renderer, ...parts };
    })().catch(() => {});
  }
  return preparing;
}

/** One import per page; a failure is remembered, so the file is never fetched twice. */
export function loadThreeDeps() {
  if (!cachedDepsPromise) {
    cachedDepsPromise = import(new URL(THREE_URL, import.meta.url).href).catch((error) => {
      throw new Error(`Local Three.js dependency could not be loaded from /vendor: ${error?.message ?? error}`);
    });
  }
  return cachedDepsPromise;
}

export function createMeshPreview(container) {
  const state = {
    THREE: null,
    renderer: null,
    scene: null,
    camera: null,
    controls: null,
    mesh: null,
    material: null,
    overlay: null,
    resizeObserver: null,
    frameId: null,
    refineTimerId: null,
    overlayTimerId: null,
    updateToken: 0,
    loaded: false,
    lastFastKey: '',
    lastRefinedKey: '',
    heightScale: DEFAULT_HEIGHT_SCALE,
    materialPreset: DEFAULT_MATERIAL_PRESET,
    previewShape: 'rect',
    clippingOverlayEnabled: false,
    clippingHighThreshold: CLIPPING_HIGH_THRESHOLD,
  };
  let initPromise = null;
  // Without WebGL every attempt costs a context and a console error: try once per page.
  let webglUnavailable = false;
  // Reused for the refined build's private copy; a stale refinement never reads it again.
  let depthCopy = null;
  let refiner = null;

  // What a refinement builds from. With the composition's change log the composite itself serves until
  // its version moves on (then a newer update follows); any other field is copied now, since its owner
  // may change it at once.
  function refineSource(depth, width, height, changes) {
    if (changes) {
      const serial = changes.serial;
      return { depth, isCurrent: () => changes.serial === serial };
    }
    const n = width * height;
    if (!depthCopy || depthCopy.length !== n) depthCopy = new Float32Array(n);
    depthCopy.set(depth.subarray(0, n));
    return { depth: depthCopy, isCurrent: () => true };
  }
  // Set by anything that changes the picture other than the camera; the frame loop draws then.
  let sceneChanged = true;
  let sizedWidth = 0;
  let sizedHeight = 0;

  // The loop asks for frames only while there is something to draw or send, and rests otherwise: a
  // page that draws every frame keeps the machine busy for nothing. Whatever changes the picture
  // wakes it again.
  function wake() {
    if (state.loaded && state.frameId === null) state.frameId = requestAnimationFrame(tick);
  }

  function changed() {
    sceneChanged = true;
    wake();
  }

  function showMessage(text) {
    const message = document.createElement('div');
    message.className = 'mesh-preview-message';
    message.textContent = text;
    container.replaceChildren(message);
  }

  function setBadge(text, stateClass) {
    if (!state.overlay) return;
    state.overlay.className = `mesh-preview-overlay ${stateClass}`;
    state.overlay.textContent = text;
  }

  function hideBadge() {
    setBadge('', 'is-hidden');
  }

  function resizeRenderer() {
    if (!state.renderer || !state.camera) return;
    const w = Math.max(1, container.clientWidth);
    const h = Math.max(1, container.clientHeight);
    // Resizing clears the drawing buffer, so only a real change of size pays for a redraw.
    if (w !== sizedWidth || h !== sizedHeight) {
      state.renderer.setSize(w, h, false);
      sizedWidth = w;
      sizedHeight = h;
      changed();
    }
    state.camera.aspect = w / h;
    state.camera.updateProjectionMatrix();
  }

  // A draw with a shader program still being compiled waits for it on the page's thread: while one is
  // compiled, nothing is drawn, and its end draws. (Without the browser's parallel compile extension the
  // library can only guess when that is.)
  let shadersReady = true;
  let shaderRound = 0;

  function prepareShaders() {
    if (!state.mesh) return;
    shadersReady = false;
    shaderRound += 1;
    const round = shaderRound;
    const ready = () => {
      if (round !== shaderRound) return;
      shadersReady = true;
      changed();
    };
    state.renderer.compileAsync(state.scene, state.camera).then(ready, ready);
  }

  function renderFrame() {
    if (!shadersReady) return;
    sceneChanged = false;
    if (state.renderer && state.scene && state.camera) state.renderer.render(state.scene, state.camera);
  }

  // Camera pose of the last frame drawn.
  let drawnPosition = null;
  let drawnQuaternion = null;

  // How far, in device pixels, the camera's move since the last frame drawn shifts the picture: its turn,
  // and its travel seen from the target's distance (the two together for an orbit, which turns the view
  // as much as it carries the camera round).
  function cameraShiftPixels() {
    const { camera, controls, renderer } = state;
    const perRadian = (sizedHeight * renderer.getPixelRatio()) / ((camera.fov * Math.PI) / 180);
    const distance = Math.max(camera.near, camera.position.distanceTo(controls.target));
    return perRadian * (camera.quaternion.angleTo(drawnQuaternion) + camera.position.distanceTo(drawnPosition) / distance);
  }

  // Each frame steps the orbit and draws only when the picture can have changed: on software GL one
  // draw of a large grid takes most of a frame. The damped glide shrinks by a constant share per frame
  // and would go on for hundreds of frames below anything visible: it ends once a frame would shift
  // the picture by less than this.
  const REST_SHIFT_PIXELS = 0.05;

  function tick() {
    state.frameId = null;
    state.controls.update();
    // Parts go to the card before this frame's drawing, while it has nothing else to do.
    const sending = uploader.step();
    // Waiting for shaders, the loop rests but for the parts it sends.
    const moving = shadersReady && cameraShiftPixels() >= REST_SHIFT_PIXELS;
    const drawing = shadersReady && (sceneChanged || moving);
    if (drawing) {
      drawnPosition.copy(state.camera.position);
      drawnQuaternion.copy(state.camera.quaternion);
      renderFrame();
    }
    if (drawing || sending) wake();
  }

  function startLoop() {
    drawnPosition = state.camera.position.clone();
    drawnQuaternion = state.camera.quaternion.clone();
    const canvas = state.renderer.domElement;
    // The orbit's own input moves the camera: it wakes the loop to follow.
    for (const type of ['pointerdown', 'pointermove', 'wheel']) {
      canvas.addEventListener(type, () => { if (state.controls.enabled) wake(); }, { passive: true });
    }
    tick();
  }

  function applyMaterialPreset(name) {
    state.materialPreset = name;
    const material = state.material;
    if (!material) return;
    const preset = resolveMaterialPreset(name);
    material.color.setHex(state.clippingOverlayEnabled ? 0xffffff : preset.color);
    material.roughness = preset.roughness;
    material.metalness = preset.metalness;
    const newProgram = material.vertexColors !== state.clippingOverlayEnabled;
    material.vertexColors = state.clippingOverlayEnabled;
    material.needsUpdate = true;
    if (newProgram) prepareShaders();
    changed();
  }

  async function initialise() {
    let THREE;
    try {
      THREE = await loadThreeDeps();
    } catch (error) {
      showMessage(LIBRARY_MISSING_TEXT);
      throw error;
    }
    if (canWarmGraphics()) await (preparing ?? warmGraphics());
    // A renderer made ahead serves one preview; a failure to make one stands for every preview.
    const prepared = preparedGraphics;
    if (!prepared?.error) preparedGraphics = null;
    let parts = prepared;
    try {
      if (parts?.error) throw parts.error;
      if (!parts) parts = { THREE, renderer: createRenderer(THREE), ...createScene(THREE) };
    } catch (error) {
      webglUnavailable = true;
      showMessage(WEBGL_MISSING_TEXT);
      console.warn('3D preview disabled:', error?.message ?? error);
      return;
    }
    const { renderer } = parts;
    if (parts === prepared) {
      const size = renderer.getSize(new THREE.Vector2());
      [sizedWidth, sizedHeight] = [size.x, size.y];
    }
    state.THREE = THREE;
    state.renderer = renderer;
    uploader = createSlabUploader(THREE, renderer);
    fastUploader = createSlabUploader(THREE, renderer);
    state.scene = parts.scene;
    state.camera = parts.camera;
    state.material = parts.material;
    applyMaterialPreset(state.materialPreset);

    const controls = createSimpleOrbitControls(THREE, state.camera, renderer.domElement);
    controls.enableDamping = true;
    controls.dampingFactor = 0.08;
    controls.target.set(0, 0, 0.8);
    controls.minDistance = 35;
    controls.maxDistance = 260;
    state.controls = controls;

    // Every buffer went with the lost context, and nothing is drawn until a slab is on the card again.
    // The fast one is sent again from its arrays (a send under way starts again by itself); the refined
    // one kept none, so the refinement is made anew where it was shown or still being sent.
    renderer.domElement.addEventListener('webglcontextrestored', () => {
      const sending = refined !== null && uploader.sending(refined.geometry);
      uploader.contextRestored();
      fastUploader.contextRestored();
      prepareShaders();
      changed();
      if (state.mesh) state.mesh.visible = false;
      if (fast) resendFast();
      if (!refined) return;
      const shown = state.mesh?.geometry === refined.geometry;
      disposeGeometry(refined.geometry);
      refined = null;
      if (shown || sending) {
        state.lastRefinedKey = '';
        if (lastRefinement) scheduleRefinedBuild(...lastRefinement);
      }
    });
    container.replaceChildren(renderer.domElement);
    state.overlay = document.createElement('div');
    container.appendChild(state.overlay);
    hideBadge();
    resizeRenderer();
    if (typeof ResizeObserver === 'function') {
      state.resizeObserver = new ResizeObserver(() => resizeRenderer());
      state.resizeObserver.observe(container);
    }
    state.loaded = true;
    startLoop();
  }

  function ensureInitialised() {
    if (state.loaded || webglUnavailable) return Promise.resolve();
    if (!initPromise) {
      initPromise = initialise().catch((error) => {
        initPromise = null;
        throw error;
      });
    }
    return initPromise;
  }

  function buildOptions(quality) {
    const clipping = state.clippingOverlayEnabled
      ? { threshold: state.clippingHighThreshold, baseColor: resolveMaterialPreset(state.materialPreset).color, markColor: CLIPPING_HIGH_COLOR }
      : null;
    return { quality, heightScale: state.heightScale, shape: state.previewShape, clipping };
  }

  // The fast geometry is kept and updated where the depth changed; it is what a fresh fast build would be.
  // { geometry, arrays, settings, heightScale, depth, serial, sent, landed, triangles }: serial is the
  // version of `depth` it shows (null: unknown); sent (see sendFast) settles once it is on the card, and
  // then it has landed; triangles: its triangles and texture coordinates are there.
  let fast = null;

  // What a fast slab's triangles and attributes depend on; a new height scale only lifts it anew.
  function fastSettings(width, height, options) {
    const { shape, clipping } = options;
    return `${width}x${height}:${shape}:${clipping ? `${clipping.threshold}:${clipping.baseColor}` : 'off'}`;
  }

  // Culling and picking test against these bounds first: they hold the slab at any depth, so an update
  // of the heights never leaves them stale.
  function setEnvelope(geometry, layout) {
    const { THREE } = state;
    const { min, max } = slabEnvelope(layout);
    geometry.boundingBox = new THREE.Box3(new THREE.Vector3(...min), new THREE.Vector3(...max));
    geometry.boundingSphere = geometry.boundingBox.getBoundingSphere(new THREE.Sphere());
    geometry.userData.slab.top = layout.heightScale;
  }

  // Both slabs live on buffers of their own uploader, which sends them in parts.
  function disposeGeometry(geometry) {
    (geometry.userData.quality === 'fast' ? fastUploader : uploader).release(geometry);
  }

  // Fast builds run one after another: a whole-field one takes several turns, and the next update, which
  // may bring only a small change on top of it, waits for it. A job gives { geometry }, on the card
  // already, or { sent }, a promise of the geometry once it is (null if it never will be).
  let fastQueue = Promise.resolve();

  function queueFast(job) {
    const run = fastQueue.then(job);
    fastQueue = run.catch(() => {});
    return run;
  }

  /**
   * The fast geometry for this depth: the kept one brought up to date where it changed, or built anew.
   * A kept one still on its way to the card takes the change there too.
   */
  function fastGeometry(depth, width, height, changes, options, onProgress = null, sendAfter = null) {
    const settings = fastSettings(width, height, options);
    const kept = fast && fast.settings === settings && fast.heightScale === options.heightScale
      && changes && fast.depth === depth && fast.serial !== null ? fast : null;
    const rect = kept ? changes.since(kept.serial) : null;
    if (rect === null) return wholeFastGeometry(depth, width, height, changes, options, settings, onProgress, sendAfter);
    const { geometry, arrays } = kept;
    if (!isEmptyRect(rect)) {
      try {
        const touched = updateSlabArrays(arrays, depth, rect);
        if (touched) {
          const row = arrays.segX + 1;
          const [t0, t1] = touched.topRows;
          const [n0, n1] = touched.normalRows;
          const bottom = arrays.layout.perLayer;
          fastUploader.sendNow(geometry, 'position', arrays.positions, t0 * row, (t1 - t0 + 1) * row);
          if (arrays.colors) fastUploader.sendNow(geometry, 'color', arrays.colors, t0 * row, (t1 - t0 + 1) * row);
          fastUploader.sendNow(geometry, 'normal', arrays.normals, n0 * row, (n1 - n0 + 1) * row);
          fastUploader.sendNow(geometry, 'normal', arrays.normals, bottom + n0 * row, (n1 - n0 + 1) * row);
        }
      } catch (error) {
        // Half updated: the next update builds afresh.
        dropFast();
        throw error;
      }
    }
    kept.serial = changes.serial;
    return kept.landed ? { geometry } : { sent: kept.sent };
  }

  // After a restored context: a kept fast slab that was on the card goes there again (one on its way
  // starts again by itself).
  function resendFast() {
    queueFast(() => {
      if (!fast?.landed) return null;
      const old = fast.geometry;
      sendFast(fast, null);
      if (old !== state.mesh?.geometry) disposeGeometry(old);
      return null;
    });
  }

  function dropFast() {
    if (fast?.geometry && state.mesh?.geometry !== fast.geometry) disposeGeometry(fast.geometry);
    fast = null;
  }

  // While the context is lost, a send under way asks this seldom whether it is back.
  const LOST_CONTEXT_POLL_MS = 100;

  /**
   * Sends the arrays of `entry` (the fast slab's record) to a new geometry, made like `like`, one whose
   * triangles are on the card, when it has the same ones. The geometry is entry.geometry at once;
   * entry.sent settles with it once it is all on the card, or with null once it was let go for another.
   */
  function sendFast(entry, like) {
    entry.landed = false;
    entry.sent = (async () => {
      for (;;) {
        const geometry = fastUploader.createGeometry(entry.arrays, entry.arrays.layout, like);
        setEnvelope(geometry, entry.arrays.layout);
        entry.geometry = geometry;
        entry.triangles = geometry.index === like?.index;
        const sent = await new Promise((resolve) => {
          fastUploader.send(geometry, entry.arrays, !entry.triangles, () => resolve(true), () => resolve(false));
          const turn = () => {
            if (!fastUploader.sending(geometry) || !fastUploader.step()) return;
            setTimeout(turn, state.renderer.getContext().isContextLost() ? LOST_CONTEXT_POLL_MS : 0);
          };
          turn();
        });
        if (sent) break;
        if (fastUploader.owns(geometry)) return null;
        // The context was lost: its buffers are gone, and the send starts again in the new one.
        disposeGeometry(geometry);
        like = null;
      }
      entry.landed = true;
      entry.triangles = true;
      // After a restored context nothing is drawn until a slab is on the card again.
      if (fast === entry && state.mesh && !state.mesh.visible) applyGeometry(entry.geometry);
      return entry.geometry;
    })();
  }

  /**
   * The fast slab's arrays, built by the refiner's worker from the pixels they read while the page goes
   * on (with the 2D picture, on a load); null where no worker builds it. A kept slab of the same grid
   * lends its triangles and texture coordinates, as in a build on the page.
   */
  async function fastArraysInWorker(depth, width, height, options, kept, onProgress) {
    const layout = slabLayout(width, height, { ...options, quality: 'fast' });
    if (layout.perLayer < WORKER_SLAB_VERTICES) return null;
    const shared = kept && sameSlabTopology(kept.layout, layout) ? kept : null;
    refiner ??= createMeshRefiner();
    if (!refiner.buildsFast()) return null;
    const pixels = await runSteps(gatherFastSlabPixelsSteps(depth, width, height, options), { onProgress: onProgress && ((f) => onProgress(0.5 * f)) });
    const arrays = await refiner.buildFast({ pixels, width, height, options, topology: !shared });
    if (!arrays) return null;
    const { uvs, indices, cellStart } = shared ?? arrays;
    const { positions, normals, colors } = arrays;
    return { quality: 'fast', segX: layout.segX, segY: layout.segY, positions, uvs, colors, indices, normals, layout, cellStart };
  }

  /**
   * A whole-field fast build, in a worker or in slices, then sent to the card in parts (what was shown
   * stays until they are all there), as { sent }. The field may change in place during the build (a
   * newer composite); the result is then kept as showing the version it started from, and the next
   * update mends what changed since. The sending waits for `sendAfter` to settle, where it is given.
   */
  async function wholeFastGeometry(depth, width, height, changes, options, settings, onProgress, sendAfter) {
    const serial = changes ? changes.serial : null;
    let arrays;
    try {
      arrays = await fastArraysInWorker(depth, width, height, options, fast?.arrays ?? null, onProgress)
        ?? await runSteps(fastSlabSteps(depth, width, height, options, fast?.arrays ?? null), { onProgress });
    } catch (error) {
      dropFast();
      throw error;
    }
    await sendAfter;
    const old = fast;
    const same = old?.triangles && old.arrays.indices === arrays.indices && Boolean(old.arrays.colors) === Boolean(arrays.colors);
    fast = { arrays, settings, heightScale: options.heightScale, depth, serial };
    sendFast(fast, same ? old.geometry : null);
    // The old one goes once it is off screen; a send of it still under way is dropped.
    if (old?.geometry && old.geometry !== state.mesh?.geometry) disposeGeometry(old.geometry);
    return { sent: fast.sent };
  }

  // Each geometry put in place, new or updated, gets the next number, so a reader can tell builds apart.
  let builds = 0;

  function applyGeometry(geometry) {
    changed();
    builds += 1;
    geometry.userData.build = builds;
    if (state.mesh) state.mesh.visible = true;
    if (!state.mesh) {
      state.mesh = new state.THREE.Mesh(geometry, state.material);
      installSlabPicking(state.THREE, state.mesh);
      state.scene.add(state.mesh);
      prepareShaders();
      return;
    }
    const previous = state.mesh.geometry;
    if (previous === geometry) return;
    state.mesh.geometry = geometry;
    // The kept geometries wait off screen while the other one is shown.
    if (previous !== fast?.geometry && previous !== refined?.geometry) disposeGeometry(previous);
  }

  function cancelPendingRefinement() {
    clearTimeout(state.refineTimerId);
    clearTimeout(state.overlayTimerId);
    state.refineTimerId = null;
    state.overlayTimerId = null;
    refiner?.cancel();
    uploader?.cancel();
  }

  function warnRefineFailed(error, isCurrent) {
    console.warn('Mesh refine failed, keeping fast preview:', error?.message ?? error);
    if (!isCurrent()) return;
    setBadge('Using fast preview.', 'is-warning');
    state.overlayTimerId = setTimeout(() => {
      state.overlayTimerId = null;
      hideBadge();
    }, REFINE_WARNING_MS);
  }

  // The refined geometry is kept too: a new refinement of the same grid sends only its heights, normals
  // and colours, once the triangles and texture coordinates have all reached the card.
  let refined = null; // { geometry, grid, complete }
  let uploader = null;
  let fastUploader = null;

  /** Sends new refined arrays to the card; `ready(geometry)` runs once they are all there. */
  function refinedGeometry(arrays, width, height, options, ready) {
    const grid = `${width}x${height}:${options.shape}:${arrays.colors ? 'colours' : 'plain'}`;
    const layout = slabLayout(width, height, options);
    if (!refined || refined.grid !== grid || !uploader.owns(refined.geometry)) {
      const geometry = uploader.createGeometry(arrays, layout);
      if (refined && state.mesh?.geometry !== refined.geometry) disposeGeometry(refined.geometry);
      refined = { geometry, grid, complete: false };
    }
    const kept = refined;
    setEnvelope(kept.geometry, layout);
    uploader.send(kept.geometry, arrays, !kept.complete, () => {
      kept.complete = true;
      ready(kept.geometry);
    });
    wake();
  }

  /**
   * Refines after a pause. `source` is the depth to build from when the build starts: the caller's own
   * field when its change log can tell that it still holds this update's depth then, else a private copy.
   */
  let lastRefinement = null; // the arguments of the last scheduleRefinedBuild

  function scheduleRefinedBuild(source, width, height, key, token, options) {
    lastRefinement = [source, width, height, key, token, options];
    cancelPendingRefinement();
    setBadge('Refining preview...', 'is-refining');
    const isCurrent = () => token === state.updateToken && key === state.lastFastKey && source.isCurrent();
    state.refineTimerId = setTimeout(() => {
      state.refineTimerId = null;
      // One more turn of the event loop lets waiting input and renders go first.
      setTimeout(async () => {
        if (!isCurrent()) return;
        let arrays;
        try {
          refiner ??= createMeshRefiner();
          arrays = await refiner.build({ depth: source.depth, width, height, options, isCurrent });
        } catch (error) {
          warnRefineFailed(error, isCurrent);
          return;
        }
        if (!arrays || !isCurrent()) return;
        refinedGeometry(arrays, width, height, options, (geometry) => {
          if (!isCurrent()) return;
          applyGeometry(geometry);
          state.lastRefinedKey = key;
          hideBadge();
          resizeRenderer();
        });
      }, 0);
    }, REFINE_DELAY_MS);
  }

  /**
   * Shows `depth`: resolves once its fast slab is made, and puts it on screen then, or once a slab built
   * anew is all on the card. options.onProgress hears how far a fast slab built anew has got (0 to 1);
   * such a slab goes to the card once options.sendAfter (a promise) has settled: the card's work holds up
   * the page's canvas work, a 2D picture being painted, say.
   */
  async function updateDepth(depth, width, height, revision, zScale, options) {
    await ensureInitialised();
    if (!state.loaded) return;
    if (Number.isFinite(zScale) && zScale > 0) state.heightScale = zScale;
    state.clippingOverlayEnabled = options?.clippingOverlayEnabled === true;
    const key = formatPreviewKey({
      revision, width, height, heightScale: state.heightScale,
      clippingOverlayEnabled: state.clippingOverlayEnabled,
      clippingHighThreshold: state.clippingHighThreshold, materialPreset: state.materialPreset,
    });
    if (key === state.lastFastKey && key === state.lastRefinedKey) {
      // A fast build still under way for another key must not land over what is asked for now.
      state.updateToken += 1;
      applyMaterialPreset(state.materialPreset);
      resizeRenderer();
      return;
    }
    state.updateToken += 1;
    const token = state.updateToken;
    const changes = options?.depthChanges ?? null;
    const fastOptions = buildOptions('fast');
    const refinedOptions = buildOptions('refined');
    let built;
    try {
      built = await queueFast(() => fastGeometry(depth, width, height, changes, fastOptions, options?.onProgress ?? null, options?.sendAfter ?? null));
    } catch (error) {
      // The earlier refinement is now stale and will never clear its badge.
      if (token === state.updateToken) {
        cancelPendingRefinement();
        hideBadge();
      }
      throw error;
    }
    // A newer update came while this one was built or sent: it shows its own.
    if (token !== state.updateToken) return;
    const source = refineSource(depth, width, height, changes);
    const land = (geometry) => {
      if (token !== state.updateToken) return;
      // The marking's material only with the geometry that carries its colours: the mesh on screen until
      // now has none, or other ones.
      applyMaterialPreset(state.materialPreset);
      applyGeometry(geometry);
      state.lastFastKey = key;
      // A fast mesh is on screen now, so no refined mesh stands for any key until one lands;
      // this also covers switching a setting away and back before a refinement landed.
      state.lastRefinedKey = '';
      scheduleRefinedBuild(source, width, height, key, token, refinedOptions);
      state.controls.target.set(0, 0, 0.45 * state.heightScale);
      state.controls.update();
      resizeRenderer();
      wake();
    };
    if (built.geometry) {
      land(built.geometry);
      return;
    }
    // What is shown stays until the new slab is on the card.
    setBadge('Refining preview...', 'is-refining');
    built.sent.then((geometry) => geometry && land(geometry), (error) => {
      console.warn('Fast preview failed:', error?.message ?? error);
      if (token === state.updateToken) {
        cancelPendingRefinement();
        hideBadge();
      }
    });
  }

  return {
    updateDepth,
    setMaterialPreset(name) {
      applyMaterialPreset(name);
      renderFrame();
    },
    setShape(shape) {
      state.previewShape = shape === 'circle' ? 'circle' : 'rect';
    },
    setOrbitEnabled(enabled) {
      if (state.controls) state.controls.enabled = Boolean(enabled);
    },
    getRaycastContext() {
      return {
        THREE: state.THREE,
        mesh: state.mesh,
        camera: state.camera,
        domElement: state.renderer ? state.renderer.domElement : null,
      };
    },
  };
}
