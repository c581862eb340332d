// Whether a model reads images: a custom model's declared capabilities win, else the model name.
export type ImageCapability = "supported" | "unsupported" | "unknown";

export interface CustomModelInfo {
  id?: string | null;
  modelId?: string | null;
  displayName?: string | null;
  capabilities?: string[] | null;
}

export const IMAGE_REFUSAL =
  "This model can't read images. Switch to a model that can, or remove the image before sending.";

const UNSUPPORTED = /embedding|rerank|whisper|\btts\b|gpt-oss|deepseek-v4-flash-free/i;
const SUPPORTED = new RegExp(
  [
    "gpt-4o",
    "gpt-4\\.1",
    "gpt-4\\.5",
    "gpt-5",
    "\\bo3\\b",
    "\\bo4\\b",
    "claude-3",
    "claude-4",
    "claude-(?:opus|sonnet|haiku)-[34]",
    "gemini",
    "pixtral",
    "llava",
    "moondream",
    "minicpm.*v",
    "qwen.*vl",
    "qwen.*vision",
    "mllama",
    "llama.*vision",
    "gemma.*vision",
    "\\bvl\\b",
  ].join("|"),
  "i",
);
const CAPABLE = /vision|image|multimodal|\bmm\b/i;

export function modelImageCapability(
  model: string | null | undefined,
  provider: { customModels?: CustomModelInfo[] | null } | null,
): ImageCapability {
  const name = (model ?? "").trim();
  if (!name || !provider) return "unknown";
  const custom = (provider.customModels ?? []).find((m) => [m.modelId, m.id, m.displayName].some((v) => v === name));
  if (custom) return (custom.capabilities ?? []).some((c) => CAPABLE.test(c)) ? "supported" : "unsupported";
  if (UNSUPPORTED.test(name)) return "unsupported";
  if (SUPPORTED.test(name)) return "supported";
  return "unknown";
}
