// Turns presses and drags on the 3D preview into map points for the brush: a ray from the
// pointer into the preview mesh, spaced at least `spacing` map pixels apart within a drag.

export function createSculptController({ getRaycastContext, getDepthSize }) {
  const state = {
    enabled: false,
    painting: false,
    raycaster: null,
    pointer: null,
    lastX: null,
    lastY: null,
    spacing: 6,
  };
  let onStart = null;
  let onPoint = null;
  let onEnd = null;

  function pickDepthPoint(event) {
    const context = getRaycastContext?.();
    if (!context?.THREE || !context.mesh || !context.camera || !context.domElement) return null;
    const size = getDepthSize?.();
    const width = size?.width;
    const height = size?.height;
    if (!width || !height) return null;
    const { THREE } = context;
    if (!state.raycaster) {
      state.raycaster = new THREE.Raycaster();
      state.pointer = new THREE.Vector2();
    }
    const rect = context.domElement.getBoundingClientRect();
    state.pointer.set(
      ((event.clientX - rect.left) / rect.width) * 2 - 1,
      -(((event.clientY - rect.top) / rect.height) * 2 - 1),
    );
    state.raycaster.setFromCamera(state.pointer, context.camera);
    const hit = state.raycaster.intersectObject(context.mesh, false)[0];
    if (!hit || !hit.uv) return null;
    const x = Math.round(hit.uv.x * (width - 1));
    const y = Math.round(hit.uv.y * (height - 1));
    return { x, y, index: y * width + x, u: hit.uv.x, v: hit.uv.y, worldPoint: hit.point.clone() };
  }

  function handlePointerDown(event) {
    if (!state.enabled) return;
    state.lastX = null;
    state.lastY = null;
    state.painting = true;
    onStart?.();
    try { event.currentTarget?.setPointerCapture?.(event.pointerId); } catch { /* pointer already gone */ }
    const point = pickDepthPoint(event);
    if (!point) {
      console.log('[Sculpt V0] No mesh hit.');
      return;
    }
    onPoint?.(point, event);
  }

  // While the page is busy the browser hands several moves over as one event; each is a place the
  // hand went through, and gets the spacing rule.
  function movesOf(event) {
    const moves = typeof event.getCoalescedEvents === 'function' ? event.getCoalescedEvents() : [];
    return moves.length > 0 ? moves : [event];
  }

  function handlePointerMove(event) {
    if (!state.enabled || !state.painting) return;
    for (const move of movesOf(event)) {
      const point = pickDepthPoint(move);
      if (!point) continue;
      if (state.lastX !== null && Math.hypot(point.x - state.lastX, point.y - state.lastY) < state.spacing) continue;
      state.lastX = point.x;
      state.lastY = point.y;
      onPoint?.(point, move);
    }
  }

  function handlePointerUp(event) {
    if (!state.painting) return;
    state.painting = false;
    try {
      const target = event.currentTarget;
      if (target?.hasPointerCapture?.(event.pointerId)) target.releasePointerCapture(event.pointerId);
    } catch { /* capture already released */ }
    onEnd?.();
  }

  /** Ends a drag without its end callback: the map it was drawing on is gone. */
  function cancelStroke() {
    state.painting = false;
  }

  return {
    setEnabled(enabled) { state.enabled = Boolean(enabled); },
    setOnStart(handler) { onStart = handler; },
    setOnPoint(handler) { onPoint = handler; },
    setOnEnd(handler) { onEnd = handler; },
    handlePointerDown,
    handlePointerMove,
    handlePointerUp,
    cancelStroke,
    pickDepthPoint,
  };
}
