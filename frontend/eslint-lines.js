// ESLint formatter: one `path:line:col: rule: message` per finding (paths from the repository's
// root, as the C++ lint prints them), then a count per rule.
import { relative } from "node:path";

export default function format(results) {
  const root = new URL("..", import.meta.url).pathname;
  const lines = [];
  const perRule = new Map();
  for (const file of results) {
    for (const m of file.messages) {
      const rule = m.ruleId ?? (m.fatal ? "parse-error" : "eslint");
      lines.push(`${relative(root, file.filePath)}:${m.line}:${m.column}: ${rule}: ${m.message}`);
      perRule.set(rule, (perRule.get(rule) ?? 0) + 1);
    }
  }
  if (perRule.size > 0) {
    const counts = [...perRule].sort((a, b) => b[1] - a[1]).map(([rule, n]) => `${rule} ${n}`);
    lines.push(`findings per rule: ${counts.join(", ")}`);
  }
  lines.push(`eslint: ${results.length} files, ${lines.length - (perRule.size > 0 ? 1 : 0)} findings`);
  return lines.join("\n") + "\n";
}
