// assert(condition, why): an invariant that only a fault of the page can break (a state machine in
// a state it cannot reach, a value that cannot be missing), never outside input or an answer of the
// back-end, which get an error the user sees instead.
//
// Live in the unit tests and in builds with the assertions on (CMake's VF_ASSERTIONS: Debug and the
// sanitizer build), where a broken one throws AssertionError. In the other builds build.mjs defines
// VF_ASSERTIONS as false and the check folds away; the condition is still evaluated there, so keep
// it cheap and free of effects.

declare const VF_ASSERTIONS: boolean | undefined;

export const assertionsLive: boolean = typeof VF_ASSERTIONS === "undefined" || VF_ASSERTIONS;

export class AssertionError extends Error {
  override name = "AssertionError";
}

export function assert(condition: unknown, why: string): asserts condition {
  if (assertionsLive && !condition) throw new AssertionError(`Assertion failed: ${why}`);
}
