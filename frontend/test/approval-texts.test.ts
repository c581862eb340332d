// The chat's approval message as the page renders it, from the table of cases the back-end's test
// renders too (tests/fixtures/channels/approval_text_cases.json): the texts both halves share stay
// the same in both, and where they differ, each differs as the table says.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { test } from "node:test";
import { approvalFallbackText } from "../src/agents/approvals";
import type { ChannelApprovalPayload } from "../src/outbox";

interface ApprovalTextCase {
  name: string;
  request: ChannelApprovalPayload;
  both?: string;
  outbox?: string;
  agents?: string;
}

test("the plain-text approval message matches the table both halves render", () => {
  const table = JSON.parse(readFileSync(resolve("../tests/fixtures/channels/approval_text_cases.json"), "utf8")) as {
    cases: ApprovalTextCase[];
  };
  assert.ok(table.cases.length > 0);
  for (const c of table.cases) {
    const want = c.both ?? c.agents;
    assert.equal(typeof want, "string", c.name);
    if (c.both === undefined) assert.notEqual(c.outbox, c.agents, `${c.name}: texts alike belong in "both"`);
    assert.equal(approvalFallbackText(c.request), want, c.name);
  }
});
