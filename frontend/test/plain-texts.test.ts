// Texts the window shows a person rather than the raw values behind them: times as the window
// shows times, failures in plain words with their detail after them, agents without a name, a
// mission card's helper chat.
import assert from "node:assert/strict";
import { signal } from "@preact/signals";
import { test } from "node:test";
import { lastCheckedText } from "../src/email/accounts";
import { localeDateTime, shownTime } from "../src/intl";
import { pairingExpiryText, phoneSeenText } from "../src/remote/access";
import { answerParts, plainFailure, type AnswerPart } from "../src/ui/failure-text";
import { agentLabel } from "../src/ui/views/agents/label";
import { shownEvidence } from "../src/ui/views/mission-control";

const ISO = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

test("times a record holds as ISO text are shown as the window shows times", () => {
  const checked = "2026-12-27T08:18:25.723Z";
  const expires = "2026-12-28T05:00:00Z";
  const shown = [
    lastCheckedText(checked),
    pairingExpiryText(expires),
    phoneSeenText({ status: "active", lastSeenAt: checked }),
  ];
  for (const text of shown) assert.doesNotMatch(text, ISO, text);
  assert.deepEqual(shown, [
    `Last checked ${localeDateTime(new Date(checked))}`,
    `(expires ${localeDateTime(new Date(expires))})`,
    `active, last seen ${localeDateTime(new Date(checked))}`,
  ]);
  assert.equal(phoneSeenText({ status: "pending" }), "pending");
  for (const notTime of ["soon", "", "12:00"]) assert.equal(shownTime(notTime), notTime);
});

test("a failure says what failed in plain words, the detail after it", () => {
  const cases: Array<[string, string, string | null]> = [
    [
      "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "Nothing answered at 127.0.0.1, port 9: the service is not running there, or the address is wrong.",
      "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
    ],
    [
      "Failed to download config.json: 404 Not Found for http://127.0.0.1:8/models/ünï/config.json",
      "Failed to download config.json: the server has no file at that address (404 Not Found).",
      "http://127.0.0.1:8/models/ünï/config.json",
    ],
    [
      "403 Forbidden for https://hub.example/x",
      "the server refused access (a sign-in or key is missing, or is not allowed there) (403 Forbidden).",
      "https://hub.example/x",
    ],
    [
      "Could not resolve host: nirgendwo.example",
      "The name nirgendwo.example could not be found: check the address, and that this computer is online.",
      "Could not resolve host: nirgendwo.example",
    ],
    [
      "Operation timed out after 30001 milliseconds with 0 bytes received",
      "The server took too long to answer.",
      "Operation timed out after 30001 milliseconds with 0 bytes received",
    ],
    ["The model refused: context too long.", "The model refused: context too long.", null],
  ];
  for (const [raw, text, detail] of cases) assert.deepEqual(plainFailure(raw), { text, detail }, raw);
});

test("a provider's refusal says what to do in plain words, its own text as the detail", () => {
  const key = (where: string) =>
    `The provider refused the API key. Check the key in Settings → Model providers${where}.`;
  const cases: Array<[string, string | null, string, string]> = [
    [
      'OpenAI API error 401: {"error": {"message": "Incorrect API key provided: sk-…1234.", "code": null}}',
      "Größe GmbH",
      `${key(" → Größe GmbH")} It said: “Incorrect API key provided: sk-…1234”.`,
      'OpenAI API error 401: {"error": {"message": "Incorrect API key provided: sk-…1234.", "code": null}}',
    ],
    [
      'Anthropic API error 403: {"type":"error","error":{"type":"permission_error","message":"forbidden"}}',
      null,
      `${key("")} It said: “forbidden”.`,
      'Anthropic API error 403: {"type":"error","error":{"type":"permission_error","message":"forbidden"}}',
    ],
    [
      "The response stopped before finishing. OpenAI API error 500: <html>upstream down</html>",
      "P",
      "The response stopped before finishing. The provider failed to answer. Send the message again to retry, or try later.",
      "OpenAI API error 500: <html>upstream down</html>",
    ],
    [
      'Ollama error 404: {"error":"model \'qwen\' not found"}',
      "Local AI",
      "The provider has no such model or address: check the model and the base URL in Settings. It said: “model 'qwen' not found”.",
      'Ollama error 404: {"error":"model \'qwen\' not found"}',
    ],
    [
      "OpenAI API error 429: slow down",
      "P",
      "The provider refuses more requests for now. Wait a moment, then send the message again.",
      "OpenAI API error 429: slow down",
    ],
  ];
  for (const [raw, provider, text, detail] of cases)
    assert.deepEqual(plainFailure(raw, provider), { text, detail }, raw);
});

test("an answer is cut at the errors appended to it, each a paragraph of its own", () => {
  const cases: Array<[string, AnswerPart[]]> = [
    ["Just text **Error:** inline", [{ error: false, text: "Just text **Error:** inline" }]],
    ["**Error:** OpenAI API error 401: {}", [{ error: true, text: "OpenAI API error 401: {}" }]],
    [
      "Teil 1 ✓\n\n**Error:** cut\n\nmore",
      [
        { error: false, text: "Teil 1 ✓" },
        { error: true, text: "cut" },
        { error: false, text: "more" },
      ],
    ],
    [
      "a\n\n**Error:** one\n\n**Error:** two",
      [
        { error: false, text: "a" },
        { error: true, text: "one" },
        { error: true, text: "two" },
      ],
    ],
  ];
  for (const [text, parts] of cases) assert.deepEqual(answerParts(text), parts, text);
});

test("an agent without a name shows where it answers, never its id; a card's helper chat is its button", () => {
  const known = {
    agentNames: signal<Record<string, string>>({ named: "Stored name" }),
    channels: signal([{ id: "c1", name: "Teamchat ✓", platform: "telegram" }]),
    presets: signal([{ id: "r1", name: "Büro" }]),
  } as unknown as Parameters<typeof agentLabel>[1];
  const agent = (p: Record<string, unknown>) =>
    ({ id: "yO3Fn-agent-id", name: null, channel_binding: null, workspace_path: null, ...p }) as Parameters<
      typeof agentLabel
    >[0];
  const cases: Array<[Parameters<typeof agentLabel>[0], string]> = [
    [agent({ name: "Ops ü" }), "Ops ü"],
    [agent({ id: "named" }), "Stored name"],
    [
      agent({ channel_binding: { channel_id: "c1", platform: "telegram", chat_id: "tg:12345" } }),
      "Agent in Teamchat ✓ · chat 12345",
    ],
    [
      agent({ channel_binding: { channel_id: "c9", platform: "telegram", chat_id: "tg:7", channel_preset_id: "r1" } }),
      "Agent in Remote route Büro",
    ],
    [agent({ workspace_path: "/home/zoë/projekt/" }), "Agent in projekt"],
    [agent({}), "Unnamed agent"],
  ];
  for (const [a, want] of cases) assert.equal(agentLabel(a, known), want, JSON.stringify(a));
  assert.deepEqual(shownEvidence({ evidence: ["Started", "Child conversation: yO3Fn_x-1", "Handoff: fertig"] }), [
    "Started",
    "Handoff: fertig",
  ]);
});
