// Orbit camera for the 3D preview: left-drag turns around the target, the wheel zooms,
// and the turn glides out with damping. Uses only the library's Vector3 and Spherical,
// so it runs in Node against a fake canvas.

const POLE_MARGIN = 0.01;
const WHEEL_STEP = 0.12;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

export function createSimpleOrbitControls(THREE, camera, domElement) {
  const spherical = new THREE.Spherical();
  const sphericalDelta = { theta: 0, phi: 0 };
  const offset = new THREE.Vector3();
  let dragging = false;
  let lastX = 0;
  let lastY = 0;

  const controls = {
    enabled: true,
    target: new THREE.Vector3(0, 0, 0),
    enableDamping: true,
    dampingFactor: 0.08,
    rotateSpeed: 1,
    zoomSpeed: 1,
    minDistance: 35,
    maxDistance: 260,
    update,
  };

  function clampRadius() {
    spherical.radius = clamp(spherical.radius, controls.minDistance, controls.maxDistance);
  }

  function update() {
    const d = controls.enableDamping ? controls.dampingFactor : 1;
    spherical.theta += sphericalDelta.theta * d;
    spherical.phi = clamp(spherical.phi + sphericalDelta.phi * d, POLE_MARGIN, Math.PI - POLE_MARGIN);
    clampRadius();
    offset.setFromSpherical(spherical);
    camera.position.copy(controls.target).add(offset);
    camera.lookAt(controls.target);
    if (controls.enableDamping) {
      sphericalDelta.theta *= 1 - controls.dampingFactor;
      sphericalDelta.phi *= 1 - controls.dampingFactor;
    } else {
      sphericalDelta.theta = 0;
      sphericalDelta.phi = 0;
    }
  }

  function onPointerDown(event) {
    if (!controls.enabled || event.button !== 0) return;
    dragging = true;
    lastX = event.clientX;
    lastY = event.clientY;
    try { domElement.setPointerCapture?.(event.pointerId); } catch { /* pointer already gone */ }
  }

  function onPointerMove(event) {
    if (!controls.enabled || !dragging) return;
    const dx = event.clientX - lastX;
    const dy = event.clientY - lastY;
    lastX = event.clientX;
    lastY = event.clientY;
    const w = Math.max(1, domElement.clientWidth || 0);
    const h = Math.max(1, domElement.clientHeight || 0);
    sphericalDelta.theta -= (dx / w) * 2 * Math.PI * controls.rotateSpeed;
    sphericalDelta.phi -= (dy / h) * Math.PI * controls.rotateSpeed;
  }

  function onPointerUp(event) {
    dragging = false;
    try {
      if (domElement.hasPointerCapture?.(event.pointerId)) domElement.releasePointerCapture(event.pointerId);
    } catch { /* capture already released */ }
  }

  function onWheel(event) {
    if (!controls.enabled) return;
    event.preventDefault();
    const step = 1 + WHEEL_STEP * controls.zoomSpeed;
    if (event.deltaY > 0) spherical.radius *= step;
    else spherical.radius /= step;
    clampRadius();
  }

  domElement.addEventListener('pointerdown', onPointerDown);
  domElement.addEventListener('pointermove', onPointerMove);
  domElement.addEventListener('pointerup', onPointerUp);
  domElement.addEventListener('pointercancel', onPointerUp);
  domElement.addEventListener('wheel', onWheel, { passive: false });

  offset.copy(camera.position).sub(controls.target);
  spherical.setFromVector3(offset);
  clampRadius();
  spherical.phi = clamp(spherical.phi, POLE_MARGIN, Math.PI - POLE_MARGIN);
  update();

  return controls;
}
