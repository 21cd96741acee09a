// The lit 3D slab of the current depth: a fast mesh on every change, a refined one once
// changes pause. The library is imported on first use, so the page starts without it.
import { createMeshRefiner } from './meshRefiner.js';
import { createSimpleOrbitControls } from './simpleOrbitControls.js';
import { isEmptyRect } from './depthChanges.js';
import {
  CLIPPING_HIGH_COLOR, CLIPPING_HIGH_THRESHOLD, DEFAULT_HEIGHT_SCALE, DEFAULT_MATERIAL_PRESET,
  buildSlabArrays, createSlabGeometry, formatPreviewKey, refreshSlabArrays, resolveMaterialPreset,
  slabEnvelope, slabLayout, updateSlabArrays,
} from './meshPreviewGeometry.js';
import { installSlabPicking, slabTopHeights } from './slabPicking.js';

export {
  CLIPPING_HIGH_COLOR, CLIPPING_HIGH_THRESHOLD, DEFAULT_MATERIAL_PRESET, FAST_DEPTH_SMOOTH_ITERATIONS,
  FAST_MAX_SEG, FAST_SEGMENT_FACTOR, MATERIAL_PRESETS, REFINED_DEPTH_SMOOTH_ITERATIONS, REFINED_MAX_SEG,
  REFINED_MICRO_DETAIL_FACTOR, REFINED_SEGMENT_FACTOR, resolveMaterialPreset,
} from './meshPreviewGeometry.js';

export const THREE_URL = '../vendor/three.module.js';
export const REFINE_DELAY_MS = 40;
export const REFINE_WARNING_MS = 1800;

const LIBRARY_MISSING_TEXT = 'Mesh preview unavailable: missing or invalid local /vendor/three.module file.';
const WEBGL_MISSING_TEXT = '3D preview unavailable: this browser could not start WebGL.';

let cachedDepsPromise = null;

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

  function renderFrame() {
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
    const moving = cameraShiftPixels() >= REST_SHIFT_PIXELS;
    if (sceneChanged || moving) {
      drawnPosition.copy(state.camera.position);
      drawnQuaternion.copy(state.camera.quaternion);
      renderFrame();
    }
    if (staging) uploadNextPart();
    if (moving || staging || sceneChanged) wake();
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
    material.vertexColors = state.clippingOverlayEnabled;
    material.needsUpdate = true;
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
    let renderer;
    try {
      renderer = new THREE.WebGLRenderer({ antialias: true, powerPreference: 'high-performance' });
    } catch (error) {
      webglUnavailable = true;
      showMessage(WEBGL_MISSING_TEXT);
      console.warn('3D preview disabled:', error?.message ?? error);
      return;
    }
    state.THREE = THREE;
    renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    renderer.setClearColor(0x080c12, 1);
    if (THREE.ACESFilmicToneMapping !== undefined) {
      renderer.toneMapping = THREE.ACESFilmicToneMapping;
      renderer.toneMappingExposure = 1.18;
    }
    state.renderer = renderer;
    state.scene = new THREE.Scene();
    state.camera = new THREE.PerspectiveCamera(40, 1, 0.1, 1000);
    state.camera.position.set(0, -128, 76);

    const controls = createSimpleOrbitControls(THREE, state.camera, renderer.domElement);
    controls.enableDamping = true;
    controls.dampingFactor = 0.08;
    controls.target.set(0, 0, 0.8);
    controls.minDistance = 35;
    controls.maxDistance = 260;
    state.controls = controls;

    state.scene.add(new THREE.AmbientLight(0xffffff, 0.12));
    for (const [color, intensity, position] of [
      [0xfff3df, 2.8, [-128, -178, 62]],
      [0xc8d9ff, 0.18, [104, 126, 118]],
      [0xe8eeff, 0.78, [150, -58, 98]],
    ]) {
      const light = new THREE.DirectionalLight(color, intensity);
      light.position.set(...position);
      state.scene.add(light);
    }

    const preset = resolveMaterialPreset(state.materialPreset);
    state.material = new THREE.MeshStandardMaterial({
      color: preset.color, roughness: preset.roughness, metalness: preset.metalness, side: THREE.DoubleSide,
    });

    // A restored context uploads every geometry again from its arrays, which the refined one has let
    // go: the fast one is shown meanwhile and the refinement is made anew, also when one was still
    // being sent into it (it would land without its triangles).
    renderer.domElement.addEventListener('webglcontextrestored', () => {
      changed();
      if (!refined) return;
      const shown = state.mesh?.geometry === refined.geometry;
      const sending = staging?.geometry === refined.geometry;
      if (shown && fast) applyGeometry(fast.geometry);
      refined.geometry.dispose();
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
  // { geometry, arrays, settings, depth, serial }: serial is the depth's version it shows (null: unknown).
  let fast = null;

  function fastSettings(width, height) {
    const { heightScale, shape, clipping } = buildOptions('fast');
    return `${width}x${height}:${shape}:${heightScale}:${clipping ? `${clipping.threshold}:${clipping.baseColor}` : 'off'}`;
  }

  // Culling and picking test against these bounds first: they hold the slab at any depth, so an update
  // of the heights never leaves them stale.
  function setEnvelope(geometry, layout) {
    const { THREE } = state;
    const { min, max } = slabEnvelope(layout);
    geometry.boundingBox = new THREE.Box3(new THREE.Vector3(...min), new THREE.Vector3(...max));
    geometry.boundingSphere = geometry.boundingBox.getBoundingSphere(new THREE.Sphere());
  }

  function markUpload(attribute, first, count) {
    if (first === null) attribute.clearUpdateRanges();
    else attribute.addUpdateRange(first, count);
    attribute.needsUpdate = true;
  }

  /** The fast geometry for this depth: the kept one brought up to date, or a new one. */
  function fastGeometry(depth, width, height, changes) {
    const settings = fastSettings(width, height);
    if (fast && fast.settings === settings) {
      const rect = changes && fast.depth === depth && fast.serial !== null ? changes.since(fast.serial) : null;
      const { geometry, arrays } = fast;
      const attributes = geometry.attributes;
      if (rect === null) {
        refreshSlabArrays(arrays, depth);
        markUpload(attributes.position, null);
        markUpload(attributes.normal, null);
        if (attributes.color) markUpload(attributes.color, null);
      } else if (!isEmptyRect(rect)) {
        const touched = updateSlabArrays(arrays, depth, rect);
        if (touched) {
          const stride = (arrays.segX + 1) * 3;
          const [t0, t1] = touched.topRows;
          const [n0, n1] = touched.normalRows;
          const bottom = arrays.layout.perLayer * 3;
          markUpload(attributes.position, t0 * stride, (t1 - t0 + 1) * stride);
          if (attributes.color) markUpload(attributes.color, t0 * stride, (t1 - t0 + 1) * stride);
          markUpload(attributes.normal, n0 * stride, (n1 - n0 + 1) * stride);
          markUpload(attributes.normal, bottom + n0 * stride, (n1 - n0 + 1) * stride);
        }
      }
    } else {
      const arrays = buildSlabArrays(depth, width, height, buildOptions('fast'));
      const geometry = createSlabGeometry(state.THREE, arrays);
      setEnvelope(geometry, arrays.layout);
      if (fast && state.mesh?.geometry !== fast.geometry) fast.geometry.dispose();
      fast = { geometry, arrays, settings, depth: null, serial: null };
    }
    fast.depth = depth;
    fast.serial = changes ? changes.serial : null;
    return fast.geometry;
  }

  // Each geometry put in place, new or updated, gets the next number, so a reader can tell builds apart.
  let builds = 0;

  function applyGeometry(geometry) {
    changed();
    builds += 1;
    geometry.userData.build = builds;
    if (!state.mesh) {
      state.mesh = new state.THREE.Mesh(geometry, state.material);
      installSlabPicking(state.THREE, state.mesh);
      state.scene.add(state.mesh);
      return;
    }
    const previous = state.mesh.geometry;
    if (previous === geometry) return;
    state.mesh.geometry = geometry;
    // The kept geometries wait off screen while the other one is shown.
    if (previous !== fast?.geometry && previous !== refined?.geometry) previous.dispose();
  }

  function cancelPendingRefinement() {
    clearTimeout(state.refineTimerId);
    clearTimeout(state.overlayTimerId);
    state.refineTimerId = null;
    state.overlayTimerId = null;
    refiner?.cancel();
    staging = null;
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

  // The refined geometry is kept too: a new refinement of the same grid only replaces its heights,
  // normals and colours, and the triangles and texture coordinates stay on the graphics card. Only a
  // geometry that is all on the card can be reused so: one never drawn would send its new arrays through
  // the stand-in, which never sends the triangles, and then let them go unsent.
  let refined = null; // { geometry, grid, onCard }

  // Once on the graphics card, a refined geometry's arrays are read by nothing but picking, which needs
  // only the heights of the top grid: the rest (tens of megabytes) is let go.
  function releaseArrays(geometry) {
    const slab = geometry.userData.slab;
    slab.heights = slabTopHeights(geometry.attributes.position.array, slab.segX, slab.segY);
    for (const attribute of [geometry.index, ...Object.values(geometry.attributes)]) {
      if (attribute.array.length > 0) attribute.array = new attribute.array.constructor(0);
    }
  }

  function releaseOnceUploaded(geometry, onCard) {
    const attributes = [geometry.index, ...Object.values(geometry.attributes)];
    let waiting = attributes.length;
    for (const attribute of attributes) {
      attribute.onUpload(() => {
        attribute.onUpload(() => {});
        waiting -= 1;
        if (waiting > 0) return;
        releaseArrays(geometry);
        onCard();
      });
    }
  }

  // A kept refined geometry takes its new heights, normals and colours a part per frame, through an
  // invisible stand-in drawn into a one-pixel target, while the fast mesh stays on screen: tens of
  // megabytes sent to the graphics card at once would hold the page for as long as they take.
  const UPLOAD_PART_FLOATS = 1 << 19;
  let staging = null; // { geometry, parts: [[attribute, start, count]], next, done }
  let stagingScene = null;
  let stagingTarget = null;
  let standIn = null;

  function uploadNextPart() {
    const { THREE, renderer } = state;
    if (!stagingScene) {
      stagingScene = new THREE.Scene();
      stagingTarget = new THREE.WebGLRenderTarget(1, 1);
      standIn = new THREE.Mesh(staging.geometry, new THREE.MeshBasicMaterial({ visible: false }));
      standIn.frustumCulled = false;
      stagingScene.add(standIn);
    }
    const { parts, geometry } = staging;
    let budget = UPLOAD_PART_FLOATS;
    while (budget > 0 && staging.next < parts.length) {
      const [attribute, start, count] = parts[staging.next];
      const length = Math.min(count, budget);
      attribute.addUpdateRange(start, length);
      attribute.needsUpdate = true;
      budget -= length;
      if (length === count) staging.next += 1;
      else parts[staging.next] = [attribute, start + length, count - length];
    }
    // Listing a mesh for drawing sends its geometry's pending parts, even when its material draws nothing.
    standIn.geometry = geometry;
    const previous = renderer.getRenderTarget();
    renderer.setRenderTarget(stagingTarget);
    renderer.render(stagingScene, state.camera);
    renderer.setRenderTarget(previous);
    if (staging.next < parts.length) return;
    const { done } = staging;
    staging = null;
    done();
  }

  /** The refined geometry for new arrays; `ready(geometry)` runs once it can be shown. */
  function refinedGeometry(arrays, width, height, options, ready) {
    const grid = `${width}x${height}:${options.shape}:${arrays.colors ? 'colours' : 'plain'}`;
    if (refined && refined.grid === grid && refined.onCard) {
      const { geometry } = refined;
      const parts = [];
      for (const [name, array] of [['position', arrays.positions], ['normal', arrays.normals], ['color', arrays.colors]]) {
        if (!array) continue;
        const attribute = geometry.attributes[name];
        attribute.array = array;
        attribute.clearUpdateRanges();
        parts.push([attribute, 0, array.length]);
      }
      geometry.userData.slab.top = options.heightScale;
      setEnvelope(geometry, slabLayout(width, height, options));
      staging = {
        geometry, parts, next: 0,
        done: () => {
          releaseArrays(geometry);
          ready(geometry);
        },
      };
      wake();
      return;
    }
    const layout = slabLayout(width, height, options);
    const geometry = createSlabGeometry(state.THREE, arrays, layout);
    const kept = { geometry, grid, onCard: false };
    releaseOnceUploaded(geometry, () => { kept.onCard = true; });
    setEnvelope(geometry, layout);
    if (refined && state.mesh?.geometry !== refined.geometry) refined.geometry.dispose();
    refined = kept;
    ready(geometry);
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

  async function updateDepth(depth, width, height, revision, zScale, options) {
    await ensureInitialised();
    if (!state.loaded) return;
    if (Number.isFinite(zScale) && zScale > 0) state.heightScale = zScale;
    state.clippingOverlayEnabled = options?.clippingOverlayEnabled === true;
    applyMaterialPreset(state.materialPreset);
    const key = formatPreviewKey({
      revision, width, height, heightScale: state.heightScale,
      clippingOverlayEnabled: state.clippingOverlayEnabled,
      clippingHighThreshold: state.clippingHighThreshold, materialPreset: state.materialPreset,
    });
    if (key === state.lastFastKey && key === state.lastRefinedKey) {
      resizeRenderer();
      return;
    }
    state.updateToken += 1;
    const token = state.updateToken;
    let geometry;
    try {
      geometry = fastGeometry(depth, width, height, options?.depthChanges ?? null);
    } catch (error) {
      // The kept geometry may be half updated: the next update builds afresh.
      if (fast && state.mesh?.geometry !== fast.geometry) fast.geometry.dispose();
      fast = null;
      // The earlier refinement is now stale and will never clear its badge.
      cancelPendingRefinement();
      hideBadge();
      throw error;
    }
    applyGeometry(geometry);
    state.lastFastKey = key;
    // A fast mesh is on screen now, so no refined mesh stands for any key until one lands;
    // this also covers switching a setting away and back before a refinement landed.
    state.lastRefinedKey = '';
    scheduleRefinedBuild(refineSource(depth, width, height, options?.depthChanges ?? null), width, height, key, token, buildOptions('refined'));
    state.controls.target.set(0, 0, 0.45 * state.heightScale);
    state.controls.update();
    resizeRenderer();
    wake();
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
