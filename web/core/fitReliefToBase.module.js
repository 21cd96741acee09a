// The relief cleanup engine as one synchronous call (the computation is in core/fitReliefToBaseSteps).
import { drainSteps } from './slicedRun.js';
import { runFitReliefToBaseSteps } from './fitReliefToBaseSteps.js';

export function runFitReliefToBase(input) {
  return drainSteps(runFitReliefToBaseSteps(input));
}
