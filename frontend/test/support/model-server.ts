// The scripted model server (tests/fakes/model_server.mjs) as a child process on a free port.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

export interface ModelServer {
  url: string;
  stop(): Promise<void>;
}

export async function startModelServer(root = process.cwd()): Promise<ModelServer> {
  const script = join(dirname(root), "tests", "fakes", "model_server.mjs");
  const child = spawn(process.execPath, [script], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise<{ port: number }>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", (l) => resolve(JSON.parse(l)));
    child.once("exit", (code) => reject(new Error(`model server ended with ${code}`)));
  });
  return {
    url: `http://127.0.0.1:${first.port}`,
    async stop() {
      const gone = new Promise<void>((r) => child.once("exit", () => r()));
      child.stdin?.end();
      await gone;
    },
  };
}
