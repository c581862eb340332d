import assert from "node:assert/strict";
import { test } from "node:test";
import { classifyCommand, shellPrefix, splitShellCommand } from "../src/permissions";

// Each command with the approval key a saved choice is stored under, the remembered prefix rule and
// the simple commands the policy sees (null: refused). The values were taken from the word readers
// as they were before they became one; a saved choice must keep matching after any change to it.
const COMMANDS: Array<[command: string, key: string, ruleKey: string | null, simple: string[][] | null]> = [
  ["", "exact.ztntfp", null, null],
  ["   ", "exact.ztntfp", null, null],
  ["ls -la", "read.ls", "terminal.prefix:ls", [["ls", "-la"]]],
  ["git status --short", "git.read.status", "terminal.prefix:git status", [["git", "status", "--short"]]],
  ["git  log   --oneline", "git.read.log", "terminal.prefix:git log", [["git", "log", "--oneline"]]],
  ["GIT_PAGER=cat git diff HEAD~1", "git.read.diff", "terminal.prefix:git diff", null],
  [
    "FOO=1 BAR=2 npm install left-pad",
    "exact.1swrch2",
    "terminal.prefix:npm install",
    [["FOO=1", "BAR=2", "npm", "install", "left-pad"]],
  ],
  ['echo "hello world"', "exact.1eg3i48", "terminal.prefix:echo", [["echo", "hello world"]]],
  ["echo 'it''s'", "exact.1yg2h10", "terminal.prefix:echo its", [["echo", "its"]]],
  ['grep "a\\"b" file.txt', "read.grep", "terminal.prefix:grep", [["grep", 'a"b', "file.txt"]]],
  ["grep 'a\\b' file.txt", "read.grep", "terminal.prefix:grep", [["grep", "a\\b", "file.txt"]]],
  ["cat my\\ file.txt", "read.cat", "terminal.prefix:cat", [["cat", "my file.txt"]]],
  ["cat my\\", "read.cat", "terminal.prefix:cat", [["cat", "my\\"]]],
  ['echo "unterminated', "exact.smnj70", "terminal.prefix:echo unterminated", null],
  ["echo 'unterminated", "exact.4rgu33", "terminal.prefix:echo unterminated", null],
  ['echo ""', "exact.59jl6g", "terminal.prefix:echo", [["echo", ""]]],
  ["echo '' x", "exact.1i53va2", "terminal.prefix:echo", [["echo", "", "x"]]],
  ["rg Привет 文档/", "read.rg", "terminal.prefix:rg", [["rg", "Привет", "文档/"]]],
  ["ПРОГРАММА аргумент", "exact.jmfkyq", "terminal.prefix:программа", [["ПРОГРАММА", "аргумент"]]],
  ["grep -r 'naïve café' docs", "read.grep", "terminal.prefix:grep", [["grep", "-r", "naïve café", "docs"]]],
  ['echo "$HOME"', "exact.kpvy5x", "terminal.prefix:echo", null],
  ["echo $HOME", "exact.kfzp6n", "terminal.prefix:echo", null],
  ['echo "`date`"', "exact.tndqes", null, null],
  ["ls *.ts", "read.ls", "terminal.prefix:ls", null],
  ["ls ~/src", "read.ls", "terminal.prefix:ls", null],
  ["ls {a,b}", "read.ls", "terminal.prefix:ls", null],
  ["ls | wc -l", "exact.1prxu3f", null, [["ls"], ["wc", "-l"]]],
  ["make && make test", "exact.17wes3n", null, [["make"], ["make", "test"]]],
  ["make; ls", "exact.1mj6fk1", null, [["make"], ["ls"]]],
  ["cat a > b", "exact.1tiy4pk", null, null],
  ["sort < in.txt", "exact.1qurhl6", null, null],
  ["echo $(whoami)", "exact.16oyqc8", null, null],
  ["sleep 1 &", "exact.vbajrp", null, [["sleep", "1"]]],
  ["bash -c 'rm -rf /'", "exact.1lloz1s", "terminal.prefix:bash", null],
  ["/usr/bin/sudo ls", "exact.1cfnc57", "terminal.prefix:/usr/bin/sudo ls", [["/usr/bin/sudo", "ls"]]],
  ["env FOO=1 node x.js", "exact.15aro2v", "terminal.prefix:env node", [["env", "FOO=1", "node", "x.js"]]],
  ["command exec ls", "read.ls", "terminal.prefix:command exec", [["command", "exec", "ls"]]],
  [
    "C:\\Tools\\git.exe status",
    "exact.1a3r7y5",
    "terminal.prefix:c:toolsgit.exe status",
    [["C:Toolsgit.exe", "status"]],
  ],
  ["npm run build", "run.npm.run.build", "terminal.prefix:npm run", [["npm", "run", "build"]]],
  ["npm   test", "run.npm.test", "terminal.prefix:npm test", [["npm", "test"]]],
  ["sed -n 1,5p file", "read.sed", "terminal.prefix:sed", [["sed", "-n", "1,5p", "file"]]],
  ["sed -i s/a/b/ file", "exact.11lwiam", "terminal.prefix:sed", [["sed", "-i", "s/a/b/", "file"]]],
  ["mkdir -p out/dir", "fs.mkdir.mkdir", "terminal.prefix:mkdir", [["mkdir", "-p", "out/dir"]]],
  ["cp a b", "exact.1exvn2j", "terminal.prefix:cp a", [["cp", "a", "b"]]],
  ["pytest -q", "run.pytest", "terminal.prefix:pytest", [["pytest", "-q"]]],
  ["tsc --noEmit", "run.tsc", "terminal.prefix:tsc", [["tsc", "--noEmit"]]],
  ["ruff format", "exact.lqgk3r", "terminal.prefix:ruff format", [["ruff", "format"]]],
  ["cargo build --release", "run.cargo.build", "terminal.prefix:cargo build", [["cargo", "build", "--release"]]],
  ["python3 -m http.server", "exact.2i2o9n", "terminal.prefix:python3", [["python3", "-m", "http.server"]]],
  ["a\tb c", "exact.x0706n", "terminal.prefix:a b", [["a", "b", "c"]]],
  ["x=1", "exact.6dib1p", null, [["x=1"]]],
  ['"" ls', "exact.5v25da", "terminal.prefix: ls", null],
  ["'git' 'status'", "git.read.status", "terminal.prefix:git status", [["git", "status"]]],
  ['g"i"t status', "git.read.status", "terminal.prefix:git status", [["git", "status"]]],
  ["git st@tus", "exact.gx4tsi", "terminal.prefix:git", [["git", "st@tus"]]],
  ["docker ps", "exact.mh002q", "terminal.prefix:docker ps", [["docker", "ps"]]],
  ["\\ls", "read.ls", "terminal.prefix:ls", [["ls"]]],
];

test("approval keys, prefix rules and policy words stay as saved choices know them", () => {
  for (const [command, key, ruleKey, simple] of COMMANDS) {
    assert.equal(classifyCommand(command).key, key, command);
    assert.equal(shellPrefix(command)?.ruleKey ?? null, ruleKey, command);
    assert.deepEqual(splitShellCommand(command), simple, command);
  }
});
