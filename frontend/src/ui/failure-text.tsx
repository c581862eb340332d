// Failures as a person reads them: what failed, in plain words, and after it the detail as the
// network layer gave it (curl's text, an HTTP status with its address).

export interface PlainFailure {
  text: string;
  detail: string | null;
}

const CONNECT = /Failed to connect to (\S+) port (\d+)(?: after \d+ ms)?: [^\n]*/i;
const RESOLVE = /Could not resolve (?:host|proxy): (\S+)/i;
const TIMEOUT = /(?:Operation|Connection) timed out after \d+ milliseconds[^\n]*/i;
const TLS =
  /SSL certificate problem|SSL connect error|certificate verify failed|unable to get local issuer certificate/i;
// "404 Not Found for https://host/path", as the downloads report a refused request.
const STATUS_FOR = /\b([1-5]\d\d) ([A-Za-z][A-Za-z' -]*?) for (\S+)/;

function statusWords(status: number): string {
  if (status === 404 || status === 410) return "the server has no file at that address";
  if (status === 401 || status === 403)
    return "the server refused access (a sign-in or key is missing, or is not allowed there)";
  if (status === 429) return "the server refuses more requests for now";
  if (status >= 500) return "the server failed to answer";
  return "the server refused the request";
}

// A model provider's refusal as its client reports it: "OpenAI API error 401: <body>",
// "Anthropic API error 529: <body>", "Ollama error 500: <body>".
const PROVIDER_STATUS = /\b(?:(?:OpenAI|Anthropic) API error|Ollama error) ([1-5]\d\d): ?([\s\S]*)$/;

// The message a provider's error body carries ({"error": {"message"}}, {"error": "..."},
// {"message"}), when it is short enough to read in a sentence.
function bodyMessage(body: string): string | null {
  let v: unknown;
  try {
    v = JSON.parse(body);
  } catch {
    return null;
  }
  const o = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  const e = o.error;
  const m =
    typeof e === "string"
      ? e
      : e && typeof e === "object" && typeof (e as Record<string, unknown>).message === "string"
        ? ((e as Record<string, unknown>).message as string)
        : typeof o.message === "string"
          ? o.message
          : null;
  const t = m?.replace(/\s+/g, " ").trim().replace(/\.+$/, "") ?? "";
  return t && t.length <= 200 ? t : null;
}

function providerWords(status: number, where: string): string {
  if (status === 401 || status === 403)
    return `The provider refused the API key. Check the key in Settings → Model providers${where ? ` → ${where}` : ""}.`;
  if (status === 404) return "The provider has no such model or address: check the model and the base URL in Settings.";
  if (status === 408 || status === 504) return "The provider took too long to answer. Send the message again to retry.";
  if (status === 429) return "The provider refuses more requests for now. Wait a moment, then send the message again.";
  if (status >= 500) return "The provider failed to answer. Send the message again to retry, or try later.";
  return "The provider refused the request.";
}

// The plain reading of a failure's text; a text of none of the known forms stays as it is.
// `provider` names the model provider the failure came from, for the way to its settings.
export function plainFailure(raw: string, provider?: string | null): PlainFailure {
  let m: RegExpExecArray | null;
  if ((m = PROVIDER_STATUS.exec(raw))) {
    const before = raw.slice(0, m.index).trim();
    const said = bodyMessage(m[2].trim());
    const words = providerWords(Number(m[1]), provider?.trim() ?? "");
    return {
      text: `${before ? `${before} ` : ""}${words}${said ? ` It said: “${said}”.` : ""}`,
      detail: raw.slice(m.index),
    };
  }
  if ((m = CONNECT.exec(raw)))
    return {
      text: `Nothing answered at ${m[1]}, port ${m[2]}: the service is not running there, or the address is wrong.`,
      detail: raw,
    };
  if ((m = RESOLVE.exec(raw)))
    return {
      text: `The name ${m[1]} could not be found: check the address, and that this computer is online.`,
      detail: raw,
    };
  if (TIMEOUT.test(raw)) return { text: "The server took too long to answer.", detail: raw };
  if (TLS.test(raw))
    return { text: "The secure connection could not be set up: the server's certificate is not trusted.", detail: raw };
  if ((m = STATUS_FOR.exec(raw))) {
    const before = raw.slice(0, m.index).replace(/[\s:]+$/, "");
    const words = statusWords(Number(m[1]));
    return { text: `${before ? `${before}: ` : ""}${words} (${m[1]} ${m[2]}).`, detail: m[3] };
  }
  return { text: raw, detail: null };
}

// A failure's plain text, its detail after it in a quieter line.
export function FailureText({ text, prefix, provider }: { text: string; prefix?: string; provider?: string | null }) {
  const f = plainFailure(text, provider);
  return (
    <>
      {prefix}
      {f.text}
      {f.detail && <span class="failure-detail"> Detail: {f.detail}</span>}
    </>
  );
}

// An answer's text cut at the errors the turn appended to it ("**Error:** <text>", a paragraph of
// its own): the text between them, and each error's text.
export type AnswerPart = { error: boolean; text: string };

const ERROR_MARK = "**Error:** ";

export function answerParts(text: string): AnswerPart[] {
  const out: AnswerPart[] = [];
  let rest = text;
  for (;;) {
    const at = rest.startsWith(ERROR_MARK) ? 0 : rest.indexOf(`\n\n${ERROR_MARK}`);
    if (at < 0) break;
    const start = at === 0 ? 0 : at + 2;
    if (at > 0) out.push({ error: false, text: rest.slice(0, at) });
    const body = rest.slice(start + ERROR_MARK.length);
    const end = body.indexOf("\n\n");
    out.push({ error: true, text: end < 0 ? body : body.slice(0, end) });
    rest = end < 0 ? "" : body.slice(end + 2);
  }
  if (rest || !out.length) out.push({ error: false, text: rest });
  return out;
}
