#!/usr/bin/env python3
"""scripts/format.sh on a small tree of its own: --check fails and names each misformatted file
(C++ and front-end alike), leaves excluded files alone, and passes once the script has formatted
the tree."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FILES = {
    # Formatted as they are.
    "src/core/good.cpp": '#include "core/good.hpp"\n\nnamespace vf {\n\nint twice(int x) { return 2 * x; }\n\n}  // namespace vf\n',
    "frontend/src/good.ts": 'export const twice = (x: number): number => 2 * x;\n',
    # Misformatted: a brace on its own line, a cramped expression, single quotes and no semicolon.
    "tests/core/bad_test.cpp": "int  f(int x)\n{\n  return x+1;\n}\n",
    "bench/bad.hpp": "#pragma once\nstruct  S{int a;};\n",
    "frontend/src/bad.tsx": "export const n = (a:number)=>{return a*2}\n",
    "frontend/src/bad.css": ".a{color:red}\n",
    # Excluded: generated, and ignored by git.
    "frontend/src/contract/records.gen.ts": "export const  A = {x:1}\n",
    "frontend/ignored/skip.ts": "export const  B = {x:1}\n",
}
BAD = ["tests/core/bad_test.cpp", "bench/bad.hpp", "frontend/src/bad.tsx", "frontend/src/bad.css"]


def run(tree, *args):
    return subprocess.run(["bash", "scripts/format.sh", *args], cwd=tree, capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tree:
        for rel in ["scripts/format.sh", ".clang-format", "frontend/.prettierrc.json", "frontend/.prettierignore"]:
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, rel), os.path.join(tree, rel))
        os.symlink(os.path.join(ROOT, "frontend", "node_modules"), os.path.join(tree, "frontend", "node_modules"))
        for rel, text in FILES.items():
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(tree, ".gitignore"), "w", encoding="utf-8") as f:
            f.write("/frontend/node_modules\n/frontend/ignored/\n")
        subprocess.run(["git", "init", "-q"], cwd=tree, check=True)

        for mode, bad in [("--cpp", BAD[:2]), ("--frontend", BAD[2:])]:
            checked = run(tree, "--check", mode)
            out = checked.stdout + checked.stderr
            if checked.returncode != 1:
                failures.append(f"--check {mode} on a misformatted tree exited {checked.returncode}, not 1:\n{out}")
            for rel in bad:
                if rel.removeprefix("frontend/") not in out:
                    failures.append(f"--check {mode} did not name {rel}:\n{out}")
            for rel in ["src/core/good.cpp", "good.ts", "records.gen.ts", "skip.ts"]:
                if rel in out:
                    failures.append(f"--check {mode} named {rel}, which it should pass or leave alone:\n{out}")

        formatted = run(tree)
        if formatted.returncode != 0:
            failures.append(f"formatting failed:\n{formatted.stdout}{formatted.stderr}")
        again = run(tree, "--check")
        if again.returncode != 0:
            failures.append(f"--check after formatting exited {again.returncode}:\n{again.stdout}{again.stderr}")
        for rel in ["frontend/src/contract/records.gen.ts", "frontend/ignored/skip.ts", "src/core/good.cpp"]:
            with open(os.path.join(tree, rel), encoding="utf-8") as f:
                if f.read() != FILES[rel]:
                    failures.append(f"formatting changed {rel}")
        with open(os.path.join(tree, "tests/core/bad_test.cpp"), encoding="utf-8") as f:
            if f.read() != "int f(int x) { return x + 1; }\n":
                failures.append("clang-format did not use the project's style on tests/core/bad_test.cpp")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
