import test from 'node:test';
import assert from 'node:assert/strict';
import * as THREE from '../../web/vendor/three.module.js';
import { createSimpleOrbitControls } from '../../web/core/simpleOrbitControls.js';

function fakeCanvas() {
  const listeners = {};
  return {
    clientWidth: 400,
    clientHeight: 300,
    captured: new Set(),
    addEventListener(type, handler, options) { listeners[type] = { handler, options }; },
    setPointerCapture(id) { this.captured.add(id); },
    hasPointerCapture(id) { return this.captured.has(id); },
    releasePointerCapture(id) { this.captured.delete(id); },
    fire(type, fields = {}) {
      const event = { pointerId: 1, button: 0, clientX: 0, clientY: 0, deltaX: 0, deltaY: 0, defaultPrevented: false, ...fields };
      event.preventDefault = () => { event.defaultPrevented = true; };
      listeners[type].handler(event);
      return event;
    },
    listeners,
  };
}

function setup() {
  const camera = new THREE.PerspectiveCamera(40, 1, 0.1, 1000);
  camera.position.set(0, -128, 76);
  const canvas = fakeCanvas();
  const controls = createSimpleOrbitControls(THREE, camera, canvas);
  const orbit = () => new THREE.Spherical().setFromVector3(camera.position.clone().sub(controls.target));
  return { camera, canvas, controls, orbit };
}

function drag(canvas, dx, dy, button = 0) {
  canvas.fire('pointerdown', { button, clientX: 100, clientY: 100 });
  canvas.fire('pointermove', { clientX: 100 + dx, clientY: 100 + dy });
  canvas.fire('pointerup', {});
}

test('reads the preview camera into spherical form and registers a non-passive wheel listener', () => {
  const { camera, canvas, orbit } = setup();
  const s = orbit();
  assert.ok(Math.abs(s.radius - 148.86) < 0.01, `radius ${s.radius}`);
  assert.ok(Math.abs(s.theta) < 1e-9);
  assert.ok(Math.abs(s.phi - 2.6058) < 1e-4, `phi ${s.phi}`);
  assert.ok(camera.position.distanceTo(new THREE.Vector3(0, -128, 76)) < 1e-9);
  assert.equal(canvas.listeners.wheel.options?.passive, false);
  assert.equal(canvas.listeners.pointercancel.handler, canvas.listeners.pointerup.handler);
});

test('wheel steps by 1.12 per event, whatever the delta, and stops at the distance limits', () => {
  const cases = [
    { name: 'in', deltaY: -100, steps: 12, expect: 38.2, tol: 0.05 },
    { name: 'in', deltaY: -100, steps: 13, expect: 35, tol: 1e-9 },
    { name: 'out', deltaY: 3, steps: 4, expect: 234.2, tol: 0.05 },
    { name: 'out', deltaY: 500, steps: 5, expect: 260, tol: 1e-9 },
    { name: 'horizontal only goes nearer', deltaY: 0, deltaX: 50, steps: 1, expect: 148.86 / 1.12, tol: 0.01 },
  ];
  for (const c of cases) {
    const { canvas, controls, orbit } = setup();
    let event;
    for (let i = 0; i < c.steps; i += 1) event = canvas.fire('wheel', { deltaY: c.deltaY, deltaX: c.deltaX ?? 0 });
    controls.update();
    assert.ok(Math.abs(orbit().radius - c.expect) < c.tol, `${c.name} ×${c.steps}: ${orbit().radius}`);
    assert.equal(event.defaultPrevented, true);
  }
});

test('while disabled nothing zooms or turns and the page keeps its scrolling', () => {
  const { canvas, controls, orbit } = setup();
  controls.enabled = false;
  const before = orbit();
  const wheel = canvas.fire('wheel', { deltaY: -1 });
  drag(canvas, 100, 0);
  for (let i = 0; i < 50; i += 1) controls.update();
  assert.equal(wheel.defaultPrevented, false);
  assert.ok(Math.abs(orbit().radius - before.radius) < 1e-9);
  assert.ok(Math.abs(orbit().theta - before.theta) < 1e-9);
});

test('a drag turns by its share of the canvas, glides out with damping and keeps going after disabling', () => {
  const { canvas, controls, orbit } = setup();
  // A quarter of the width is a quarter turn about the y axis.
  drag(canvas, 100, 0);
  assert.ok(canvas.captured.size === 0, 'capture released on pointerup');
  const turned = [];
  for (let frame = 1; frame <= 30; frame += 1) {
    controls.update();
    if (frame === 5) controls.enabled = false;
    if ([5, 10, 30].includes(frame)) turned.push(-orbit().theta / (Math.PI / 2));
  }
  assert.deepEqual(turned.map((t) => Number(t.toFixed(2))), [0.34, 0.57, 0.92]);

  const undamped = setup();
  undamped.controls.enableDamping = false;
  drag(undamped.canvas, 0, 30); // a tenth of the height tilts by π/10
  const phi0 = undamped.orbit().phi;
  undamped.controls.update();
  assert.ok(Math.abs(undamped.orbit().phi - (phi0 - Math.PI / 10)) < 1e-9);
  undamped.controls.update();
  assert.ok(Math.abs(undamped.orbit().phi - (phi0 - Math.PI / 10)) < 1e-9, 'no pending turn without damping');
});

test('right and middle buttons never turn; a tilt far past the pole stops short of it', () => {
  for (const button of [1, 2]) {
    const { canvas, controls, orbit } = setup();
    drag(canvas, 150, 120, button);
    for (let i = 0; i < 40; i += 1) controls.update();
    assert.ok(Math.abs(orbit().theta) < 1e-9 && Math.abs(orbit().phi - 2.6058) < 1e-4, `button ${button}`);
  }
  for (const [dy, pole] of [[3000, 0.01], [-3000, Math.PI - 0.01]]) {
    const { canvas, controls, camera, orbit } = setup();
    controls.enableDamping = false;
    drag(canvas, 0, dy);
    controls.update();
    assert.ok(Math.abs(orbit().phi - pole) < 1e-9, `dy ${dy}: phi ${orbit().phi}`);
    assert.ok(Number.isFinite(camera.position.x) && Number.isFinite(camera.quaternion.w));
  }
});

test('moving the target carries the camera with it at the same offset', () => {
  const { camera, controls } = setup();
  const offset = camera.position.clone();
  controls.target.set(0, 0, 3.24);
  controls.update();
  assert.ok(camera.position.clone().sub(controls.target).distanceTo(offset) < 1e-9);
});
