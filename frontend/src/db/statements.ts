// Splits SQL text into statements where SQLite itself would see a statement end: a semicolon
// outside quotes, comments and the body of CREATE TRIGGER ... END.

const enum Tok {
  Semi,
  Ws,
  Other,
  Explain,
  Create,
  Temp,
  Trigger,
  End,
}

// States: 0 invalid, 1 start, 2 normal, 3 explain, 4 create, 5 trigger, 6 semi, 7 end.
const TRANS: number[][] = [
  [1, 0, 2, 3, 4, 2, 2, 2],
  [1, 1, 2, 3, 4, 2, 2, 2],
  [1, 2, 2, 2, 2, 2, 2, 2],
  [1, 3, 3, 2, 4, 2, 2, 2],
  [1, 4, 2, 2, 2, 4, 5, 2],
  [6, 5, 5, 5, 5, 5, 5, 5],
  [6, 6, 5, 5, 5, 5, 5, 7],
  [1, 7, 5, 5, 5, 5, 5, 5],
];

const isIdChar = (c: string) => /[A-Za-z0-9_$]/.test(c) || c.charCodeAt(0) > 0x7f;

function keyword(word: string): Tok {
  switch (word.toLowerCase()) {
    case "create":
      return Tok.Create;
    case "temp":
    case "temporary":
      return Tok.Temp;
    case "trigger":
      return Tok.Trigger;
    case "end":
      return Tok.End;
    case "explain":
      return Tok.Explain;
    default:
      return Tok.Other;
  }
}

// The trimmed, non-empty statements of `sql`, each without its closing semicolon. Text after the
// last complete statement is returned as a final statement.
export function splitStatements(sql: string): string[] {
  const out: string[] = [];
  let state = 0;
  let start = 0;
  let i = 0;
  const push = (end: number) => {
    const text = sql.slice(start, end).trim();
    if (text !== "") out.push(text);
  };
  while (i < sql.length) {
    const c = sql[i];
    let tok: Tok;
    let next = i + 1;
    if (c === ";") {
      tok = Tok.Semi;
    } else if (c === " " || c === "\t" || c === "\n" || c === "\r" || c === "\f") {
      tok = Tok.Ws;
    } else if (c === "/" && sql[i + 1] === "*") {
      const close = sql.indexOf("*/", i + 2);
      next = close < 0 ? sql.length : close + 2;
      tok = Tok.Ws;
    } else if (c === "-" && sql[i + 1] === "-") {
      const nl = sql.indexOf("\n", i + 2);
      next = nl < 0 ? sql.length : nl + 1;
      tok = Tok.Ws;
    } else if (c === "[") {
      const close = sql.indexOf("]", i + 1);
      next = close < 0 ? sql.length : close + 1;
      tok = Tok.Other;
    } else if (c === "'" || c === '"' || c === "`") {
      // A doubled quote inside is two adjacent quoted runs: the same token class either way.
      const close = sql.indexOf(c, i + 1);
      next = close < 0 ? sql.length : close + 1;
      tok = Tok.Other;
    } else if (isIdChar(c)) {
      let j = i + 1;
      while (j < sql.length && isIdChar(sql[j])) j++;
      next = j;
      tok = /[A-Za-z]/.test(c) ? keyword(sql.slice(i, j)) : Tok.Other;
    } else {
      tok = Tok.Other;
    }
    state = TRANS[state][tok];
    if (tok === Tok.Semi && state === 1) {
      push(i);
      start = i + 1;
    }
    i = next;
  }
  push(sql.length);
  return out;
}
