// The generated redaction model for bridge tests: made by the fixture script, then installed where
// the back-end keeps it (beside the database, as the install flow leaves it).
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";

const FILES = [
  "config.json",
  "tokenizer.json",
  "tokenizer_config.json",
  "viterbi_calibration.json",
  "onnx/model_q4f16.onnx",
  "onnx/model_q4f16.onnx_data",
];

export interface RedactionModel {
  dir: string;
  // The bundle's assets in the form the back-end's install check expects (`VF_FE_BRIDGE_DP_ASSETS`).
  assets: Array<{ relative_path: string; size: number; sha256: string }>;
  remove(): void;
}

export function makeRedactionModel(): RedactionModel {
  const root = mkdtempSync(join(tmpdir(), "vf-dp-models-"));
  execFileSync("/usr/bin/python3", [resolve("../tests/fixtures/models/make_models.py"), root], { stdio: "inherit" });
  const dir = join(root, "redact");
  const assets = FILES.map((f) => {
    const bytes = readFileSync(join(dir, f));
    return { relative_path: f, size: bytes.length, sha256: createHash("sha256").update(bytes).digest("hex") };
  });
  return { dir, assets, remove: () => rmSync(root, { recursive: true, force: true }) };
}

export function findFile(dir: string, name: string): string | null {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const hit = findFile(p, name);
      if (hit) return hit;
    }
  }
  return null;
}

// Copies the model beside the bridge's database with the manifest the install writes.
export function installRedactionModel(bridgeHome: string, model: RedactionModel): void {
  const db = findFile(bridgeHome, "veldra-fenn.db");
  if (!db) throw new Error("the bridge has no database yet");
  const target = join(dirname(db), "data-protection", "openai-privacy-filter", "q4f16");
  mkdirSync(dirname(target), { recursive: true });
  cpSync(model.dir, target, { recursive: true });
  writeFileSync(
    join(target, "manifest.json"),
    JSON.stringify({
      model_id: "openai/privacy-filter",
      variant: "q4f16",
      downloaded_at: new Date().toISOString(),
      assets: model.assets.map((a) => ({ relative_path: a.relative_path, sha256: a.sha256, bytes: a.size })),
    }),
  );
}
