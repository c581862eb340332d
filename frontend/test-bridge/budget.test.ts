// Context sizes read from running local servers through the back-end's http module.
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { resolvePromptBudget } from "../src/context/budget";
import { httpFetch } from "../src/platform/http";
import type { ProviderConfig } from "../src/models/types";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";

let bridge: BridgeProcess;
let server: any;
before(async () => {
  const mod = await import(pathToFileURL(join(dirname(process.cwd()), "tests", "fakes", "model_server.mjs")).href);
  [bridge, server] = await Promise.all([startBridge(), mod.startModelServer()]);
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.close()]);
});

test("runtime probes: llama.cpp launch arguments, slots and props; Ollama's loaded and configured sizes; an idle server falls back", async () => {
  const deps = {
    env: realEnv(),
    transport: bridge.transport,
    fetch: (url: string, init: any) => httpFetch(bridge.transport, url, init),
  };
  const config = (type: string, name = "Desk"): ProviderConfig => ({
    id: "p",
    name,
    type,
    apiKey: "",
    baseUrl: server.url.replace("127.0.0.1", "localhost"),
  });
  const cases: Array<[string, Record<string, unknown>, string, number, number]> = [
    [
      "openai",
      {
        modelArgs: ["--ctx-size", "32768", "--parallel", "4"],
        slots: [{ n_ctx: 16384 }, { n_ctx: 16384 }],
        props: { default_generation_settings: { n_ctx: 32768 } },
      },
      "llama.cpp runtime ctx-size 32768 / parallel 4",
      8192,
      1024,
    ],
    [
      "openai",
      { props: { default_generation_settings: { n_ctx: 12288 } } },
      "llama.cpp runtime props context",
      12288,
      1024,
    ],
    [
      "ollama",
      { ps: { models: [{ name: "scripted-model", context_length: 4096 }] } },
      "Ollama-compatible runtime context length",
      4096,
      2048,
    ],
    [
      "ollama",
      { show: { parameters: "num_ctx 16384", model_info: { "llama.context_length": 131072 } } },
      "Ollama-compatible configured num_ctx",
      16384,
      4096,
    ],
    ["openai", {}, "OpenAI-compatible local fallback (runtime context unknown)", 32768, 4096],
  ];
  for (const [type, runtime, detail, window, reserved] of cases) {
    server.runtime = { slots: null, props: null, modelArgs: null, ps: null, show: null, ...runtime };
    const b = await resolvePromptBudget({ provider: config(type), model: "scripted-model" }, deps);
    assert.deepEqual(
      [b.source, b.sourceDetail, b.contextWindowTokens, b.reservedOutputTokens],
      [type === "openai" && !Object.keys(runtime).length ? "fallback" : "runtime", detail, window, reserved],
      detail,
    );
  }
});
