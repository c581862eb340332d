#!/usr/bin/env python3
"""Finds the temporaries that g++ 12 destroys twice in a statement holding a co_await.

g++ 12 runs the destructor of an aggregate-initialized object twice when the full-expression it
lives in holds a co_await: a braced `Options{...}` or `{...}` of a struct without constructors,
a defaulted argument such as `Options options = {}` that a call leaves out, and a lambda that
captures by value (its closure is such an aggregate). A constructor call (`std::string("x")`) and
the prvalue of a function call are not affected. The second destruction frees memory twice (the
process aborts with "free(): invalid pointer") or corrupts the heap quietly. The compiler gives no
warning, so this check reads the sources.

What it reports, in each statement (full-expression) that holds a co_await, nested lambda bodies
left out (they are statements of their own):
  - a lambda with a by-value capture;
  - a braced initializer of a struct of the scanned sources that is an aggregate and not
    trivially destructible, one with designators (`{.a = 1}`), and a bare `{...}` whose type it
    cannot tell from a declaration of the called function;
  - a parenthesized aggregate initialization of such a struct (`Options(a, b)`);
  - a call that leaves out a parameter whose default is an aggregate initialization of such a
    struct (`Options options = {}`).
The fix is to make the object a named local before the statement and move it in.

A struct counts as an aggregate when it declares no constructor, no virtual member and no
private or protected section; as trivially destructible when each of its members is of a scalar,
pointer, enum, `std::chrono` or trivially destructible aggregate type. A statement the check
misjudges can carry `// co_await-temporaries: ok (<reason>)` on its co_await's line.

Usage: check_co_await_temporaries.py <folder>... Exit status 0 when nothing is found, 1 with the
list of findings (file:line: what), 2 when a folder cannot be read.
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h", ".hxx", ".inc", ".ipp"}
WAIVER = "co_await-temporaries: ok"
SKIPPED_FOLDERS = {"node_modules", ".git"}

TOKEN_RE = re.compile(
    r"""
    (?P<ws>[ \t\r\f\v]+|\\\n)
  | (?P<nl>\n)
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\ \t\n]{0,16})\()
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
  | (?P<number>\.?[0-9](?:[eEpP][+-]|[0-9a-zA-Z_.']|)*)
  | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>::|->|\.\.\.|&&|\|\||[-+*/%^&|=!<>]=|<<=?|[][(){};,.:?~!%^&*+\-=/<>|#@$\\])
    """,
    re.VERBOSE | re.DOTALL,
)

OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {v: k for k, v in OPENERS.items()}

# Types whose objects need no destructor call.
TRIVIAL_WORDS = {
    "bool", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long", "signed",
    "unsigned", "float", "double", "void", "size_t", "ssize_t", "ptrdiff_t", "intptr_t", "uintptr_t",
    "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "byte",
    "string_view", "span", "nullptr_t", "pid_t", "uid_t", "gid_t", "mode_t", "off_t", "time_t",
    "chrono", "milliseconds", "seconds", "minutes", "hours", "microseconds", "nanoseconds", "days",
    "steady_clock", "system_clock", "time_point", "duration", "optional", "array", "pair",
    "std", "const", "constexpr", "static", "inline", "volatile", "mutable", "struct", "enum",
}
# Wrappers that are trivially destructible exactly when what they hold is.
TRANSPARENT_TEMPLATES = {"optional", "array", "pair", "span", "atomic"}
CONTROL_WORDS = {"if", "while", "switch", "for"}
TYPE_KEYWORDS = {"struct", "class", "union", "namespace", "enum"}
DECL_PUNCT = {"::", "<", ">", ",", "&", "&&", "*", "...", "(", ")", "[", "]"}
BLOCK_AFTER = {")", ";", "{", "}", "else", "do", "try", "const", "noexcept", "override", "final", ":"}


@dataclass
class Token:
    kind: str
    text: str
    line: int


@dataclass
class Struct:
    name: str
    aggregate: bool
    member_words: set[str] = field(default_factory=set)
    has_destructor: bool = False
    bases: list[str] = field(default_factory=list)


@dataclass
class Param:
    type_words: list[str]
    default: list[Token] | None


@dataclass
class Finding:
    path: str
    line: int
    what: str


def tokenize(text: str) -> tuple[list[Token], set[int]]:
    """The tokens of a C++ source (comments, preprocessor lines dropped; literals kept as one
    token) and the lines that carry the waiver comment."""
    tokens: list[Token] = []
    waived: set[int] = set()
    line = 1
    pos = 0
    at_line_start = True
    in_directive = False
    n = len(text)
    while pos < n:
        m = TOKEN_RE.match(text, pos)
        if not m:
            pos += 1  # a byte no C++ token starts with (non-ASCII in an identifier, stray @)
            continue
        kind = m.lastgroup
        chunk = m.group(0)
        if kind == "raw":
            end = text.find(")" + m.group("delim") + '"', m.end())
            end = n if end < 0 else end + len(m.group("delim")) + 2
            chunk = text[pos:end]
            kind = "string"
        if kind in ("line_comment", "block_comment") and WAIVER in chunk:
            waived.add(line)
        if kind == "nl":
            at_line_start = True
            in_directive = False
        elif kind == "punct" and chunk == "#" and at_line_start:
            in_directive = True
        elif kind not in ("ws", "line_comment", "block_comment"):
            at_line_start = False
            if not in_directive:
                tokens.append(Token("string" if kind == "char" else kind, chunk, line))
        line += chunk.count("\n")
        pos = pos + len(chunk)
    return tokens, waived


class Source:
    def __init__(self, path: str, text: str):
        self.path = path
        self.tokens, self.waived = tokenize(text)
        self.match = self._match_brackets()
        self.lambdas: dict[int, tuple[int, int]] = {}  # capture '[' -> (body '{', body '}')
        self.lambda_body: set[int] = set()  # '{' of lambda bodies
        self.brace_kind: dict[int, str] = {}  # '{' -> "block" | "init" | "lambda"
        self._find_lambdas()
        self._classify_braces()

    def _match_brackets(self) -> dict[int, int]:
        match: dict[int, int] = {}
        stack: list[int] = []
        for i, t in enumerate(self.tokens):
            if t.kind != "punct":
                continue
            if t.text in OPENERS:
                stack.append(i)
            elif t.text in CLOSERS:
                # Tolerate unbalanced text (a brace inside a disabled #if branch): unwind to the
                # nearest opener of the same kind.
                while stack and self.tokens[stack[-1]].text != CLOSERS[t.text]:
                    stack.pop()
                if stack:
                    j = stack.pop()
                    match[i] = j
                    match[j] = i
        return match

    def text(self, i: int) -> str:
        return self.tokens[i].text if 0 <= i < len(self.tokens) else ""

    def _find_lambdas(self) -> None:
        toks = self.tokens
        for i, t in enumerate(toks):
            if t.text != "[" or i not in self.match:
                continue
            prev = toks[i - 1] if i > 0 else None
            if prev is not None and (prev.kind in ("ident", "number", "string") or prev.text in (")", "]", ">")):
                if prev.text not in ("return", "co_return", "co_await", "co_yield", "throw", "case"):
                    continue  # a subscript or declarator
            if self.text(i + 1) == "[" or (prev is not None and prev.text == "["):
                continue  # an attribute
            j = self.match[i] + 1
            if self.text(j) == "<":  # template parameters
                depth = 0
                while j < len(toks):
                    if toks[j].text == "<":
                        depth += 1
                    elif toks[j].text == ">":
                        depth -= 1
                        if depth == 0:
                            j += 1
                            break
                    j += 1
            if self.text(j) == "(" and j in self.match:
                j = self.match[j] + 1
            while j < len(toks) and toks[j].text != "{":
                w = toks[j].text
                if w in ("mutable", "constexpr", "consteval", "static"):
                    j += 1
                elif w == "noexcept":
                    j += 1
                    if self.text(j) == "(" and j in self.match:
                        j = self.match[j] + 1
                elif w == "->":
                    # the return type runs to the body
                    j += 1
                    while j < len(toks) and toks[j].text not in ("{", ";", ")", "="):
                        if toks[j].text in OPENERS and j in self.match:
                            j = self.match[j]
                        j += 1
                elif w == "[" and self.text(j + 1) == "[" and j in self.match:  # attribute
                    j = self.match[j] + 1
                else:
                    break
            if self.text(j) == "{" and j in self.match:
                self.lambdas[i] = (j, self.match[j])
                self.lambda_body.add(j)

    def _classify_braces(self) -> None:
        toks = self.tokens
        stack: list[str] = []
        for i, t in enumerate(toks):
            if t.text == "{":
                if i in self.lambda_body:
                    kind = "lambda"
                else:
                    kind = self._open_kind(i, stack[-1] if stack else "block")
                self.brace_kind[i] = kind
                stack.append(kind)
            elif t.text == "}" and stack:
                stack.pop()

    def _open_kind(self, i: int, parent: str) -> str:
        prev = self.tokens[i - 1] if i > 0 else None
        if prev is None:
            return "block"
        p = prev.text
        if p == "{":
            return "init" if parent == "init" else "block"
        if p == ":" and parent == "init":
            return "init"
        if p in BLOCK_AFTER or prev.kind == "string":
            return "block"
        if prev.kind == "ident" or p == ">":
            # `struct X : Base<T> {` and `auto f() -> T {` open bodies; `T{...}` is an initializer.
            j = i - 1
            while j >= 0:
                w = self.tokens[j].text
                if w in (";", "{", "}", "(", ",", "=", "return", "co_return", "co_await", "co_yield"):
                    return "init"
                if w in TYPE_KEYWORDS:
                    return "block"
                if w == "->" and self.text(j - 1) in (")", "const", "noexcept", "override"):
                    return "block"
                if w in (")", "]") and j in self.match:
                    j = self.match[j]
                j -= 1
            return "init"
        return "init"


def split_top(toks: list[Token], lo: int, hi: int, match: dict[int, int], angle: bool) -> list[tuple[int, int]]:
    """The comma-separated parts of toks[lo:hi] at bracket depth 0 (angle brackets counted too
    when `angle`, as in a parameter list)."""
    parts: list[tuple[int, int]] = []
    start = lo
    depth = 0
    i = lo
    while i < hi:
        w = toks[i].text
        if w in OPENERS and i in match:
            i = match[i] + 1
            continue
        if angle and w == "<":
            depth += 1
        elif angle and w == ">" and depth > 0:
            depth -= 1
        elif w == "," and depth == 0:
            parts.append((start, i))
            start = i + 1
        i += 1
    if hi > lo:
        parts.append((start, hi))
    return parts


def base_type(words: list[str]) -> tuple[str, list[str]]:
    """The class name a parameter type names (qualifiers, references and namespaces dropped) and
    the words of its template arguments; "*" when it is a pointer."""
    words = [w for w in words if w not in ("const", "volatile", "typename", "&", "&&", "struct", "class")]
    if "*" in words:
        return "*", []
    if "<" in words:
        k = words.index("<")
        head = [w for w in words[:k] if w != "::"]
        return (head[-1] if head else ""), words[k + 1:]
    names = [w for w in words if w != "::"]
    return (names[-1] if names else ""), []


class Index:
    """Structs, enums and defaulted parameters of every scanned source."""

    def __init__(self) -> None:
        self.structs: dict[str, list[Struct]] = {}
        self.classes_with_ctor: set[str] = set()
        self.enums: set[str] = set()
        self.functions: dict[str, list[list[Param]]] = {}
        self._trivial_cache: dict[str, bool] = {}

    def add(self, src: Source) -> None:
        toks = src.tokens
        for i, t in enumerate(toks):
            if t.kind != "ident":
                continue
            if t.text in ("struct", "class", "union") and i + 1 < len(toks) and toks[i + 1].kind == "ident":
                self._add_struct(src, i)
            elif t.text == "enum":
                j = i + 1
                if self.text_at(toks, j) in ("class", "struct"):
                    j += 1
                if j < len(toks) and toks[j].kind == "ident":
                    self.enums.add(toks[j].text)
            elif self.text_at(toks, i + 1) == "(" and (i + 1) in src.match:
                self._add_function(src, i)

    @staticmethod
    def text_at(toks: list[Token], i: int) -> str:
        return toks[i].text if 0 <= i < len(toks) else ""

    def _add_struct(self, src: Source, i: int) -> None:
        toks = src.tokens
        keyword = toks[i].text
        name = toks[i + 1].text
        j = i + 2
        bases: list[str] = []
        while j < len(toks) and toks[j].text not in ("{", ";", "(", "=", ")", ">"):
            if toks[j].kind == "ident" and toks[j].text not in ("final", "public", "private", "protected", "virtual") \
                    and self.text_at(toks, j + 1) != "::":
                bases.append(toks[j].text)
            j += 1
        if self.text_at(toks, j) != "{" or src.brace_kind.get(j) != "block" or j not in src.match:
            return
        end = src.match[j]
        aggregate = keyword != "class"
        has_destructor = False
        words: set[str] = set()
        k = j + 1
        statement: list[Token] = []
        while k < end:
            w = toks[k].text
            if w in OPENERS and k in src.match:
                texts = [t.text for t in statement]
                in_type = texts.count("<") > texts.count(">")  # `std::function<void()>`
                after = src.match[k] + 1
                if w == "{":
                    if statement and statement[0].text in ("struct", "class", "union", "enum"):
                        statement = [Token("punct", "nested", 0)]  # a nested type: its own entry
                    elif not statement or "()" in texts or statement[0].text in ("using", "typedef", "friend", "template"):
                        statement = []  # a member function's body, or no data member
                    else:
                        statement.append(Token("punct", "=", 0))  # a braced default: the type is before it
                elif w == "(" and not in_type:
                    if statement and statement[-1].text == name and (len(statement) < 2 or statement[-2].text != "~"):
                        aggregate = False  # a constructor
                    if statement and statement[-1].text == name and len(statement) >= 2 and statement[-2].text == "~":
                        has_destructor = True
                    statement.append(Token("punct", "()", 0))  # a member function
                else:
                    statement.append(Token("punct", "(type)" if w == "(" else "[]", 0))
                k = after
                continue
            if w == ";":
                self._member_words(statement, words)
                statement = []
            elif w in ("private", "protected") and self.text_at(toks, k + 1) == ":":
                aggregate = False
            elif w == "virtual":
                aggregate = False
            elif w == ":" and statement and statement[-1].text in ("public",):
                statement = []
                k += 1
                continue
            else:
                statement.append(toks[k])
            k += 1
        if not aggregate:
            self.classes_with_ctor.add(name)
        self.structs.setdefault(name, []).append(Struct(name, aggregate, words, has_destructor, bases))

    @staticmethod
    def _member_words(statement: list[Token], words: set[str]) -> None:
        """The identifiers that make up a data member's type (functions, aliases, static members,
        friends and default member initializers left out)."""
        if not statement:
            return
        texts = [t.text for t in statement]
        if texts[0] in ("using", "typedef", "friend", "static", "template", "nested") or "()" in texts \
                or "operator" in texts:
            return
        if "=" in texts:
            texts = texts[: texts.index("=")]
        if not texts:
            return
        texts = texts[:-1]  # the member's name
        if "*" in texts:
            return
        words.update(w for w in texts if re.match(r"[A-Za-z_]", w))

    def _add_function(self, src: Source, i: int) -> None:
        """A declaration's parameters under its name; a call is left out (its arguments are not
        all `type name` or `type name = default`)."""
        toks = src.tokens
        open_ = i + 1
        close = src.match[open_]
        if i > 0 and toks[i - 1].text in (".", "->"):
            return
        params: list[Param] = []
        for lo, hi in split_top(toks, open_ + 1, close, src.match, angle=True):
            part = toks[lo:hi]
            texts = [t.text for t in part]
            k = texts.index("=") if "=" in texts else len(texts)
            decl = part[:k]
            if not decl or any(t.kind not in ("ident", "punct") or (t.kind == "punct" and t.text not in DECL_PUNCT)
                               for t in decl):
                return
            if len(decl) >= 2 and decl[-1].kind == "ident" and decl[-2].text != "::":
                type_words = texts[: k - 1]
            elif k < len(texts):
                type_words = texts[:k]  # an unnamed parameter with a default
            else:
                return
            params.append(Param(type_words, part[k + 1:] if k < len(texts) else None))
        if params:
            self.functions.setdefault(toks[i].text, []).append(params)

    def is_bad_aggregate(self, name: str, args: list[str] | None = None) -> bool:
        """An aggregate of the scanned sources that is not trivially destructible."""
        if name in TRANSPARENT_TEMPLATES and args:
            inner, inner_args = base_type(args)
            return self.is_bad_aggregate(inner, inner_args)
        entries = self.structs.get(name)
        if not entries:
            return False
        return any(s.aggregate and not self.trivially_destructible(name) for s in entries)

    def trivially_destructible(self, name: str, seen: frozenset[str] = frozenset()) -> bool:
        if name in self.enums or name in TRIVIAL_WORDS:
            return True
        if name in self._trivial_cache:
            return self._trivial_cache[name]
        entries = self.structs.get(name)
        if not entries or name in seen:
            return False
        result = True
        for s in entries:
            if s.has_destructor or not s.aggregate:
                result = False
                break
            for w in [*s.member_words, *s.bases]:
                if w in TRIVIAL_WORDS or w in self.enums:
                    continue
                if w in self.structs and self.trivially_destructible(w, seen | {name}):
                    continue
                result = False
                break
            if not result:
                break
        self._trivial_cache[name] = result
        return result

    def param_types_at(self, name: str, index: int) -> list[tuple[str, list[str]]] | None:
        decls = self.functions.get(name)
        if not decls:
            return None
        types = []
        for params in decls:
            if index < len(params):
                types.append(base_type(params[index].type_words))
        return types or None

    def leaves_out_bad_default(self, name: str, nargs: int) -> str | None:
        for params in self.functions.get(name, []):
            required = sum(1 for p in params if p.default is None)
            if not (required <= nargs < len(params)):
                continue
            for p in params[nargs:]:
                if p.default is None:
                    continue
                cls, targs = base_type(p.type_words)
                d = [t.text for t in p.default]
                braced = d and (d[0] == "{" or "{" in d[:-1] and d[-1] == "}")
                paren_with_args = len(d) >= 4 and d[-1] == ")" and d[1] == "(" and d[0] == cls
                if (braced or paren_with_args) and self.is_bad_aggregate(cls, targs):
                    return f"leaves out the defaulted `{' '.join(p.type_words)}` argument of {name}()"
        return None


def statement_range(src: Source, at: int) -> tuple[int, int]:
    """The tokens of the full-expression around the co_await at `at`."""
    toks = src.tokens
    m = src.match
    lo = at - 1
    while lo >= 0:
        w = toks[lo].text
        if w in (")", "]") and lo in m:
            lo = m[lo] - 1
            continue
        if w == "}" and lo in m and src.brace_kind.get(m[lo]) in ("init", "lambda"):
            j = m[lo]
            # a lambda: jump to its introducer
            intro = next((c for c, (b, _) in src.lambdas.items() if b == j), None)
            lo = (intro if intro is not None else j) - 1
            continue
        if w in (";", "}"):
            break
        if w == "{" and src.brace_kind.get(lo) in ("block", "lambda"):
            break
        if w == "(" and lo > 0 and toks[lo - 1].text in CONTROL_WORDS:
            break
        lo -= 1
    hi = at + 1
    while hi < len(toks):
        w = toks[hi].text
        if w in OPENERS and hi in m and m[hi] > hi:
            hi = m[hi] + 1
            continue
        if w in (";", "}"):
            break
        if w == ")" and hi in m and m[hi] > 0 and toks[m[hi] - 1].text in CONTROL_WORDS:
            break
        if w == "{" and src.brace_kind.get(hi) == "block":
            break
        hi += 1
    return lo + 1, hi


def enclosing_call(src: Source, i: int, lo: int) -> tuple[str, int] | None:
    """For a '{' at i inside a call's parentheses: the called name and the argument's index."""
    toks = src.tokens
    j = i - 1
    while j >= lo:
        w = toks[j].text
        if w in (")", "]", "}") and j in src.match:
            j = src.match[j] - 1
            continue
        if w == "(":
            k = j - 1
            if k >= 0 and toks[k].text == ">":  # f<T>(...)
                depth = 0
                while k >= 0:
                    if toks[k].text == ">":
                        depth += 1
                    elif toks[k].text == "<":
                        depth -= 1
                        if depth == 0:
                            k -= 1
                            break
                    k -= 1
            if k >= 0 and toks[k].kind == "ident":
                close = src.match.get(j, j)
                parts = split_top(toks, j + 1, close, src.match, angle=False)
                index = next((n for n, (a, b) in enumerate(parts) if a <= i < b), 0)
                return toks[k].text, index
            return None
        if w in ("{", "[", ";", "="):
            return None
        j -= 1
    return None


def type_before(src: Source, i: int) -> tuple[str, list[str]] | None:
    """The type named right before a '{' or '(' (`ns::T<A>{`), if any."""
    toks = src.tokens
    j = i - 1
    if j < 0:
        return None
    args: list[str] = []
    if toks[j].text == ">":
        depth = 0
        k = j
        while k >= 0:
            if toks[k].text == ">":
                depth += 1
            elif toks[k].text == "<":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        args = [t.text for t in toks[k + 1:j]]
        j = k - 1
    if j >= 0 and toks[j].kind == "ident":
        return toks[j].text, args
    return None


def check_statement(src: Source, index: Index, lo: int, hi: int) -> list[str]:
    toks = src.tokens
    problems: list[str] = []
    i = lo
    init_depth_end = -1  # inside a braced initializer already judged
    while i < hi:
        t = toks[i]
        w = t.text
        if i in src.lambdas:
            body_open, body_close = src.lambdas[i]
            cap_close = src.match[i]
            for a, b in split_top(toks, i + 1, cap_close, src.match, angle=False):
                cap = [x.text for x in toks[a:b]]
                if not cap or cap[0] == "&" or cap == ["this"]:
                    continue
                problems.append(f"a lambda captures `{''.join(cap)}` by value")
                break
            i = body_close + 1
            continue
        if w == "{" and src.brace_kind.get(i) == "init" and i > init_depth_end:
            init_depth_end = src.match.get(i, i)
            designated = toks[i + 1].text == "." if i + 1 < len(toks) else False
            named = type_before(src, i)
            if named is not None and named[0] not in index.structs:
                # `T name{...}` declares a variable: its type is the one before the name
                k = i - 1
                declared = type_before(src, k) if k > 0 and toks[k - 1].kind == "ident" or \
                    (k > 0 and toks[k - 1].text == ">") else None
                if declared is not None and declared[0] in index.structs:
                    named = declared
            if named is not None and named[0] not in ("return", "co_return", "co_await", "co_yield"):
                if index.is_bad_aggregate(*named) or (designated and named[0] not in index.classes_with_ctor):
                    problems.append(f"a braced temporary of aggregate `{named[0]}`")
            else:
                call = enclosing_call(src, i, lo)
                types = index.param_types_at(*call) if call else None
                if designated:
                    problems.append("a designated initializer")
                elif types is None:
                    if toks[i + 1].text != "}" or call is None:
                        problems.append("a braced list whose type the check cannot tell")
                    else:
                        problems.append(f"a `{{}}` argument of {call[0]}() whose type the check cannot tell")
                elif any(index.is_bad_aggregate(c, a) for c, a in types):
                    problems.append(f"a braced temporary passed to {call[0]}()")
        elif w == "(" and t.kind == "punct" and i in src.match:
            named = type_before(src, i)
            if named and src.match[i] > i + 1 and named[0] in index.structs and index.is_bad_aggregate(*named) \
                    and named[0] not in index.functions:
                problems.append(f"a parenthesized aggregate `{named[0]}`")
            if i > 0 and toks[i - 1].kind == "ident" and (i < 2 or toks[i - 2].text not in TYPE_KEYWORDS):
                parts = split_top(toks, i + 1, src.match[i], src.match, angle=False)
                left_out = index.leaves_out_bad_default(toks[i - 1].text, len(parts))
                if left_out:
                    problems.append(f"a call {left_out}")
        i += 1
    return problems


def check_tree(roots: list[Path]) -> tuple[list[Finding], int]:
    sources: list[Source] = []
    for root in roots:
        if not root.is_dir():
            raise OSError(f"{root} is not a folder")
        for path in sorted(root.rglob("*")):
            if SKIPPED_FOLDERS & set(path.relative_to(root).parts[:-1]):
                continue
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                text = path.read_text(encoding="utf-8", errors="replace")
                sources.append(Source(str(path), text))
    index = Index()
    for src in sources:
        index.add(src)
    findings: list[Finding] = []
    statements = 0
    for src in sources:
        seen: set[tuple[int, int]] = set()
        for at, t in enumerate(src.tokens):
            if t.text != "co_await" or t.kind != "ident":
                continue
            lo, hi = statement_range(src, at)
            if (lo, hi) in seen:
                continue
            seen.add((lo, hi))
            statements += 1
            if any(src.tokens[k].line in src.waived for k in range(lo, hi) if src.tokens[k].text == "co_await"):
                continue
            for what in dict.fromkeys(check_statement(src, index, lo, hi)):
                findings.append(Finding(src.path, src.tokens[at].line, what))
    return findings, statements


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print("usage: check_co_await_temporaries.py <folder>...", file=sys.stderr)
        return 2
    roots = [Path(a) for a in argv[1:]]
    try:
        findings, statements = check_tree(roots)
    except OSError as e:
        print(f"check_co_await_temporaries: {e}", file=sys.stderr)
        return 2
    if findings:
        print(f"{len(findings)} statement(s) with a co_await hold a temporary that g++ 12 destroys twice "
              "(make it a named local before the statement):")
        for f in findings:
            print(f"{f.path}:{f.line}: {f.what}")
        return 1
    print(f"{statements} statement(s) with a co_await hold no aggregate temporary")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
