// The page's assertion helper: live in the tests (as in builds with VF_ASSERTIONS=1).
import nodeAssert from "node:assert/strict";
import { test } from "node:test";
import { assert, AssertionError, assertionsLive } from "../src/assert";

test("a broken assertion throws with its reason; a kept one narrows and passes", () => {
  nodeAssert.equal(assertionsLive, true);
  nodeAssert.throws(
    () => assert(false, "a job that cannot be missing"),
    (e: unknown) =>
      e instanceof AssertionError &&
      e.name === "AssertionError" &&
      e.message === "Assertion failed: a job that cannot be missing",
  );
  for (const kept of [true, 1, "x", {}]) assert(kept, "kept");
  const value: string | undefined = "here";
  assert(value !== undefined, "set above");
  nodeAssert.equal(value.length, 4);
});
