// Settings → Local MCP server: the application's own MCP endpoint for outside MCP clients on this
// computer. Opening the page starts the server when it is not running yet; the token is new at
// every start of the application.
import { useEffect, useState } from "preact/hooks";
import type { AnswerOf } from "../../../contract";
import { errorText } from "../../../platform";
import { useServices } from "../../context";

type Info = AnswerOf<"mcp_get_local_server_info">;

// A client configuration an outside MCP client can take as it is.
export function clientConfig(info: Pick<Info, "url" | "authorization_header">, header: string): string {
  return JSON.stringify(
    { mcpServers: { "veldra-fenn": { type: "http", url: info.url, headers: { Authorization: header } } } },
    null,
    2,
  );
}

export default function LocalMcpServerSettings() {
  const { transport } = useServices();
  const [info, setInfo] = useState<Info | null>(null);
  const [shown, setShown] = useState(false);
  // The confirmation of a copy shows beside the button that made it, where the eye is.
  const [note, setNote] = useState<{ key: string; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = async () => {
    setError(null);
    try {
      setInfo(await transport.invoke("mcp_get_local_server_info"));
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const copy = async (key: string, what: string, text: string) => {
    setNote(null);
    try {
      if (!navigator.clipboard) throw new Error("The clipboard is not available.");
      await navigator.clipboard.writeText(text);
      setNote({ key, text: `${what} copied.` });
    } catch (err) {
      setNote({ key, text: `Could not copy: ${errorText(err)}` });
    }
  };
  const noteFor = (key: string) =>
    note?.key === key && (
      <span
        class={note.text.startsWith("Could not") ? "error copy-note" : "muted copy-note"}
        role="status"
        id={`local-mcp-note-${key}`}
      >
        {note.text}
      </span>
    );

  const masked = info ? `Bearer ${info.token_preview}` : "";
  const header = info ? (shown ? info.authorization_header : masked) : "";
  return (
    <section class="view local-mcp-server" data-view-title="Local MCP server">
      <h2>Local MCP server</h2>
      <p class="muted">
        MCP clients on this computer can use Veldra Fenn's tools through this server. It listens only on this computer.
      </p>
      {!info && !error && (
        <p class="muted" role="status">
          Starting the local MCP server…
        </p>
      )}
      {info && (
        <>
          <p id="local-mcp-status" role="status" data-running={String(info.running)}>
            {info.running ? "Running." : "Not running."}
          </p>
          {info.error && (
            <p class="error" role="alert" id="local-mcp-error">
              {info.error}
            </p>
          )}
          <label class="field">
            URL
            <div class="row">
              <input id="local-mcp-url" readOnly value={info.url} spellcheck={false} />
              <button type="button" id="local-mcp-copy-url" onClick={() => void copy("url", "URL", info.url)}>
                Copy
              </button>
              {noteFor("url")}
            </div>
          </label>
          <label class="field">
            Token
            <div class="row">
              <input
                id="local-mcp-token"
                readOnly
                spellcheck={false}
                value={shown ? info.authorization_header.replace(/^Bearer /, "") : info.token_preview}
              />
              <button type="button" id="local-mcp-reveal" onClick={() => setShown(!shown)}>
                {shown ? "Hide" : "Show"}
              </button>
            </div>
          </label>
          <label class="field">
            Authorization header
            <div class="row">
              <input id="local-mcp-header" readOnly spellcheck={false} value={header} />
              <button
                type="button"
                id="local-mcp-copy-header"
                onClick={() => void copy("header", "Header", info.authorization_header)}
              >
                Copy
              </button>
              {noteFor("header")}
            </div>
          </label>
          <p class="muted">The token changes every time Veldra Fenn starts; copy the header again after a restart.</p>
          <h3>Connecting a client</h3>
          <p class="muted">
            Add a server of the Streamable HTTP kind to your MCP client with the URL above, and send the Authorization
            header with every request. Many clients take a configuration like this one:
          </p>
          <pre id="local-mcp-client-config">{clientConfig(info, header)}</pre>
          <div class="row">
            <button
              type="button"
              id="local-mcp-copy-config"
              onClick={() => void copy("config", "Configuration", clientConfig(info, info.authorization_header))}
            >
              Copy configuration
            </button>
            {noteFor("config")}
            {!info.running && (
              <button type="button" id="local-mcp-retry" onClick={() => void load()}>
                Try again
              </button>
            )}
          </div>
          <p class="muted">
            Approval requests stay where they are asked, in the chat or the agent; a connected MCP client can list and
            answer them too.
          </p>
        </>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
