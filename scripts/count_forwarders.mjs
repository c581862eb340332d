#!/usr/bin/env node
// Counts, over the page's TypeScript (frontend/src), what makes an object hard to follow:
//  - the methods of each class, and those that only forward: a method (getters and setters too,
//    not the constructor) whose body is one statement, `return E;` or `E;`, where E (an `await`,
//    parentheses, `!` and `as` aside) is
//      a call of a member's method, `this.a.b(...)` (a chain of two links or more from `this`),
//      a call of a free function handed one of the object's members, `f(this.a, x)`,
//      a read or a write of a member's property, `this.a.b` or `this.a.b = v`,
//    and every argument (or assigned value) is passed through: a parameter of the method, a member
//    `this.a...`, a literal, or `...` of one of those. Each is marked by what it reaches: an object
//    (or a function) of the page's own code, or one of the language or a library (a Map, an array,
//    a signal), which the text output marks with `*` and leaves out of the count in brackets;
//  - the names that files other than a folder's face (index.ts) re-export: each name of
//    `export { a, b } from`, of `export *` (the target's exports) and of `export { a }` where `a`
//    was imported;
//  - for the named record types (each declaration of the name): their members and optional
//    members, a required member whose type is a record of the page (an interface or an object type
//    declared under the source folder) counted as that record's members, one level deep.
//
// Usage: node scripts/count_forwarders.mjs [--src <folder>] [--json] [--records A,B,...]
// --src defaults to frontend/src beside this script; TypeScript is loaded from the front-end's
// node_modules (beside the source folder, else beside this script). Prints each class with its
// forwarding methods, the files that re-export, each record, and the totals; --json prints the
// same as one JSON object. Exit status 0, 2 when the source folder or TypeScript cannot be read.
import { existsSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const DEFAULT_RECORDS = [
  "SessionTurnInput",
  "SendPipelineDeps",
  "StepLoopInput",
  "BotProcessorDeps",
  "BotRuntime",
  "BotLookups",
  "BotHooks",
  "SendHandlers",
  "SendScouting",
];

function parseArgs(argv) {
  const here = dirname(fileURLToPath(import.meta.url));
  const opts = { src: join(here, "..", "frontend", "src"), json: false, records: DEFAULT_RECORDS };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--json") opts.json = true;
    else if (a === "--src" && i + 1 < argv.length) opts.src = resolve(argv[++i]);
    else if (a === "--records" && i + 1 < argv.length)
      opts.records = argv[++i]
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean);
    else {
      process.stderr.write(`usage: count_forwarders.mjs [--src <folder>] [--json] [--records A,B,...]\n`);
      process.exit(2);
    }
  }
  return { ...opts, here };
}

function loadTypeScript(src, here) {
  for (const base of [join(src, ".."), join(here, "..", "frontend")]) {
    const pkg = join(base, "package.json");
    if (!existsSync(pkg)) continue;
    try {
      return createRequire(pkg)("typescript");
    } catch {
      /* try the next */
    }
  }
  return null;
}

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (/\.(ts|tsx)$/.test(name) && !name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

// ---- forwarding methods ----

function strip(ts, e) {
  for (;;) {
    if (ts.isParenthesizedExpression(e) || ts.isAwaitExpression(e) || ts.isNonNullExpression(e)) e = e.expression;
    else if (ts.isAsExpression(e) || ts.isTypeAssertionExpression(e) || ts.isSatisfiesExpression?.(e)) e = e.expression;
    else return e;
  }
}

// Links of a property chain from `this` (`this.a.b` is 2), or 0 when it does not start at `this`.
function thisChain(ts, e) {
  let links = 0;
  e = strip(ts, e);
  while (ts.isPropertyAccessExpression(e) || ts.isElementAccessExpression(e)) {
    links++;
    e = strip(ts, e.expression);
  }
  return e.kind === ts.SyntaxKind.ThisKeyword ? links : 0;
}

function isLiteral(ts, e) {
  const k = e.kind;
  return (
    ts.isStringLiteralLike(e) ||
    ts.isNumericLiteral(e) ||
    k === ts.SyntaxKind.TrueKeyword ||
    k === ts.SyntaxKind.FalseKeyword ||
    k === ts.SyntaxKind.NullKeyword ||
    (ts.isIdentifier(e) && e.text === "undefined")
  );
}

function passedThrough(ts, e, params) {
  e = strip(ts, e);
  if (ts.isSpreadElement(e)) return passedThrough(ts, e.expression, params);
  if (ts.isIdentifier(e)) return params.has(e.text) || e.text === "undefined";
  return isLiteral(ts, e) || thisChain(ts, e) > 0;
}

function parameterNames(ts, method) {
  const names = new Set();
  const add = (n) => {
    if (ts.isIdentifier(n)) names.add(n.text);
    else for (const el of n.elements ?? []) if (!ts.isOmittedExpression(el)) add(el.name);
  };
  for (const p of method.parameters) add(p.name);
  return names;
}

// A member link `.b` (not `[i]`) at the end of a chain of two links or more from `this`.
function memberOfMember(ts, e) {
  e = strip(ts, e);
  return ts.isPropertyAccessExpression(e) && thisChain(ts, e) >= 2;
}

// What the method forwards to, or null: `to` names it ("this.a.b()", "f(this…)", "this.a.b"),
// `object` is the expression whose member it reaches (`this.a`), or `fn` the free function.
function forwardTarget(ts, method) {
  const body = method.body;
  if (!body || body.statements.length !== 1) return null;
  const st = body.statements[0];
  let e;
  if (ts.isReturnStatement(st) && st.expression) e = st.expression;
  else if (ts.isExpressionStatement(st)) e = st.expression;
  else return null;
  e = strip(ts, e);
  if (ts.isVoidExpression(e)) e = strip(ts, e.expression);
  const params = parameterNames(ts, method);
  const text = (n) => n.getText().replace(/\s+/g, "");
  if (ts.isCallExpression(e)) {
    if (!e.arguments.every((a) => passedThrough(ts, a, params))) return null;
    const callee = strip(ts, e.expression);
    if (memberOfMember(ts, callee)) return { to: `${text(callee)}()`, object: callee.expression };
    if (ts.isIdentifier(callee) && e.arguments.some((a) => thisChain(ts, a) > 0))
      return { to: `${callee.text}(this…)`, fn: callee };
    return null;
  }
  if (ts.isBinaryExpression(e) && e.operatorToken.kind === ts.SyntaxKind.EqualsToken) {
    const left = strip(ts, e.left);
    return memberOfMember(ts, left) && passedThrough(ts, e.right, params)
      ? { to: `${text(left)}=`, object: left.expression }
      : null;
  }
  if (memberOfMember(ts, e)) return { to: text(e), object: e.expression };
  return null;
}

function declaredIn(src, decls) {
  return (decls ?? []).some((d) => {
    const file = d.getSourceFile().fileName;
    return !relative(src, file).startsWith("..") && !file.includes("/node_modules/");
  });
}

// Whether the target is an object (or a function) of the page's own code, not a Map, an array,
// a signal, an AbortController or anything else of the language or a library.
function targetIsProject(ts, checker, src, target) {
  if (target.fn) {
    let sym = checker.getSymbolAtLocation(target.fn);
    if (sym && sym.flags & ts.SymbolFlags.Alias) sym = checker.getAliasedSymbol(sym);
    return declaredIn(src, sym?.declarations);
  }
  const type = checker.getNonNullableType(checker.getTypeAtLocation(target.object));
  const parts = type.isUnion() ? type.types : [type];
  return parts.some((t) => declaredIn(src, (t.aliasSymbol ?? t.getSymbol())?.declarations));
}

function className(ts, node) {
  if (node.name) return node.name.text;
  const p = node.parent;
  if (p && ts.isVariableDeclaration(p) && ts.isIdentifier(p.name)) return p.name.text;
  return "(anonymous class)";
}

function countClasses(ts, checker, src, sf, rel) {
  const classes = [];
  const visit = (node) => {
    if (ts.isClassDeclaration(node) || ts.isClassExpression(node)) {
      const methods = [];
      for (const m of node.members) {
        if (!(ts.isMethodDeclaration(m) || ts.isGetAccessorDeclaration(m) || ts.isSetAccessorDeclaration(m))) continue;
        if (!m.body) continue; // an overload or an abstract method
        const kind = ts.isGetAccessorDeclaration(m) ? "get " : ts.isSetAccessorDeclaration(m) ? "set " : "";
        const target = forwardTarget(ts, m);
        methods.push({
          name: kind + m.name.getText(),
          target: target && { to: target.to, project: targetIsProject(ts, checker, src, target) },
        });
      }
      const forwarding = methods
        .filter((m) => m.target)
        .map((m) => ({ method: m.name, to: m.target.to, project: m.target.project }));
      classes.push({
        file: rel,
        line: sf.getLineAndCharacterOfPosition(node.getStart()).line + 1,
        name: className(ts, node),
        methods: methods.length,
        forwarding,
        forwardingToProject: forwarding.filter((f) => f.project).length,
      });
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return classes;
}

// ---- re-exported names ----

// The names a file re-exports, by form: `from` (export { a } from), `star` (export * from, the
// target's exports) and `imported` (export { a } of an imported a).
function reExports(ts, checker, sf) {
  const names = { from: [], star: [], imported: [] };
  const imported = new Set();
  for (const st of sf.statements) {
    if (!ts.isImportDeclaration(st) || !st.importClause) continue;
    const c = st.importClause;
    if (c.name) imported.add(c.name.text);
    const b = c.namedBindings;
    if (b && ts.isNamespaceImport(b)) imported.add(b.name.text);
    else if (b) for (const el of b.elements) imported.add(el.name.text);
  }
  for (const st of sf.statements) {
    if (!ts.isExportDeclaration(st)) continue;
    const clause = st.exportClause;
    if (st.moduleSpecifier) {
      if (!clause) {
        const target = checker.getSymbolAtLocation(st.moduleSpecifier);
        const exported = target ? checker.getExportsOfModule(target).map((s) => s.name) : [];
        names.star.push(...exported.filter((n) => n !== "default").sort());
      } else if (ts.isNamespaceExport(clause)) names.from.push(clause.name.text);
      else names.from.push(...clause.elements.map((el) => el.name.text));
    } else if (clause && ts.isNamedExports(clause)) {
      for (const el of clause.elements)
        if (imported.has((el.propertyName ?? el.name).text)) names.imported.push(el.name.text);
    }
  }
  return names;
}

// ---- record members ----

// The declarations of each record name (two folders may each have their own of a name).
function declarationsOf(ts, files) {
  const map = new Map();
  for (const sf of files)
    for (const st of sf.statements)
      if (ts.isInterfaceDeclaration(st) || ts.isTypeAliasDeclaration(st))
        map.set(st.name.text, [...(map.get(st.name.text) ?? []), st]);
  return map;
}

// The record of the page a member's type names (`services: SendServices`), as its declaration,
// or null (a library's type such as AbortSignal is one member).
function recordOf(ts, checker, src, typeNode) {
  if (!typeNode || !ts.isTypeReferenceNode(typeNode) || typeNode.typeArguments) return null;
  let sym = checker.getSymbolAtLocation(typeNode.typeName);
  if (sym && sym.flags & ts.SymbolFlags.Alias) sym = checker.getAliasedSymbol(sym);
  const decl = (sym?.declarations ?? []).find((d) => ts.isInterfaceDeclaration(d) || ts.isTypeAliasDeclaration(d));
  return decl && declaredIn(src, [decl]) ? decl : null;
}

function ownMembers(ts, decl) {
  const list = ts.isInterfaceDeclaration(decl)
    ? decl.members
    : decl.type && ts.isTypeLiteralNode(decl.type)
      ? decl.type.members
      : null;
  if (!list) return null;
  return list
    .filter((m) => ts.isPropertySignature(m) || ts.isMethodSignature(m))
    .map((m) => ({ name: m.name.getText(), optional: !!m.questionToken, type: m.type }));
}

function recordCount(ts, checker, src, rel, decl) {
  const own = ownMembers(ts, decl);
  if (!own) return null;
  const parts = [];
  let members = 0,
    optional = 0;
  for (const m of own) {
    const record = m.optional ? null : recordOf(ts, checker, src, m.type);
    const sub = record ? ownMembers(ts, record) : null;
    if (sub) {
      const o = sub.filter((s) => s.optional).length;
      parts.push({ member: m.name, record: record.name.text, members: sub.length, optional: o });
      members += sub.length;
      optional += o;
    } else {
      members++;
      if (m.optional) optional++;
    }
  }
  return { name: decl.name.text, file: rel(decl.getSourceFile()), members, optional, subRecords: parts };
}

// ---- report ----

function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!existsSync(opts.src) || !statSync(opts.src).isDirectory()) {
    process.stderr.write(`${opts.src}: not a folder\n`);
    process.exit(2);
  }
  const ts = loadTypeScript(opts.src, opts.here);
  if (!ts) {
    process.stderr.write("TypeScript could not be loaded from the front-end's node_modules\n");
    process.exit(2);
  }
  const paths = sourceFiles(opts.src);
  const program = ts.createProgram(paths, {
    allowJs: false,
    jsx: ts.JsxEmit.Preserve,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    target: ts.ScriptTarget.ES2022,
    resolveJsonModule: true,
    noEmit: true,
    skipLibCheck: true,
  });
  const checker = program.getTypeChecker();
  const files = paths.map((p) => program.getSourceFile(p)).filter(Boolean);
  const rel = (sf) => relative(opts.src, sf.fileName).split("\\").join("/");

  const classes = files.flatMap((sf) => countClasses(ts, checker, opts.src, sf, rel(sf)));
  const reexporting = files
    .filter((sf) => basename(sf.fileName) !== "index.ts")
    .map((sf) => ({ file: rel(sf), ...reExports(ts, checker, sf) }))
    .filter((f) => f.from.length + f.star.length + f.imported.length > 0);
  const decls = declarationsOf(ts, files);
  const records = opts.records.flatMap((name) => {
    const found = (decls.get(name) ?? []).map((d) => recordCount(ts, checker, opts.src, rel, d)).filter(Boolean);
    return found.length ? found : [{ name, missing: true }];
  });

  const sum = (list, f) => list.reduce((n, x) => n + f(x), 0);
  const filesWith = (key) => reexporting.filter((f) => f[key].length > 0).length;
  const totals = {
    classes: classes.length,
    methods: sum(classes, (c) => c.methods),
    forwarding: sum(classes, (c) => c.forwarding.length),
    forwardingToProject: sum(classes, (c) => c.forwardingToProject),
    reexportingFiles: reexporting.length,
    reexportedNames: sum(reexporting, (f) => f.from.length + f.star.length + f.imported.length),
    reexportedFrom: { files: filesWith("from"), names: sum(reexporting, (f) => f.from.length) },
    reexportedStar: { files: filesWith("star"), names: sum(reexporting, (f) => f.star.length) },
    reexportedImported: { files: filesWith("imported"), names: sum(reexporting, (f) => f.imported.length) },
  };
  if (opts.json) {
    process.stdout.write(JSON.stringify({ totals, classes, reexports: reexporting, records }, null, 2) + "\n");
    return;
  }
  const lines = [];
  lines.push("Classes: forwarding methods of all methods (to the page's own objects; * marks the others):");
  const order = (a, b) => b.forwarding.length - a.forwarding.length || a.file.localeCompare(b.file);
  for (const c of [...classes].sort(order)) {
    const own = c.forwardingToProject === c.forwarding.length ? "" : ` (${c.forwardingToProject})`;
    lines.push(`  ${c.name} (${c.file}:${c.line}): ${c.forwarding.length}${own} of ${c.methods}`);
    for (const f of c.forwarding) lines.push(`    ${f.method} -> ${f.to}${f.project ? "" : " *"}`);
  }
  lines.push("Files other than faces that re-export (export { } from; export *; imported names):");
  for (const f of reexporting) {
    const all = [...f.from, ...f.star, ...f.imported];
    lines.push(`  ${f.file}: ${f.from.length}; ${f.star.length}; ${f.imported.length} (${all.join(", ")})`);
  }
  lines.push("Records (members, optional; over their sub-records):");
  for (const r of records) {
    if (r.missing) {
      lines.push(`  ${r.name}: not found`);
      continue;
    }
    const parts = r.subRecords.map((p) => `${p.member}: ${p.record} ${p.members} (${p.optional})`).join(", ");
    lines.push(`  ${r.name}: ${r.members} members, ${r.optional} optional${parts ? ` [${parts}]` : ""}`);
  }
  const t = totals;
  lines.push(
    `Totals: ${t.forwarding} forwarding of ${t.methods} methods in ${t.classes} classes ` +
      `(${t.forwardingToProject} to the page's own objects); ${t.reexportingFiles} files re-export ` +
      `${t.reexportedNames} names (export { } from: ${t.reexportedFrom.names} in ${t.reexportedFrom.files} files; ` +
      `export *: ${t.reexportedStar.names} in ${t.reexportedStar.files}; ` +
      `imported names: ${t.reexportedImported.names} in ${t.reexportedImported.files})`,
  );
  process.stdout.write(lines.join("\n") + "\n");
}

main();
