// System prompt assembly and the extension renderer's input.
export * from "./system-prompt";
export { buildAgentHarnessInput, readHarnessOverride, type AgentHarnessInput, type HarnessTurnFacts } from "./harness";
