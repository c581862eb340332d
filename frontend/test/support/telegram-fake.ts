// The Telegram Bot API fake (tests/fakes/telegram_fake.py) as a child process on a free port.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

export interface TelegramFake {
  base: string;
  stop(): void;
}

export async function startTelegramFake(root = process.cwd()): Promise<TelegramFake> {
  const fake = spawn("/usr/bin/python3", [join(dirname(root), "tests", "fakes", "telegram_fake.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise<number>((resolve, reject) => {
    createInterface({ input: fake.stdout! }).once("line", (l) => resolve(Number(l.split(" ")[1])));
    fake.once("exit", (code) => reject(new Error(`telegram fake ended with ${code}`)));
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => void fake.kill() };
}
