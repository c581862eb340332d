// The skills catalog: the search, a hit's detail, installs, and the key of the keyed search.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import { catalogTarget, type CatalogDetail, type CatalogEntry, type ProviderAuth } from "../../../skills";
import type { SkillsShared } from "./shared";
import { SkillPreview } from "./preview";

export function CatalogTab(props: SkillsShared) {
  const { lib, run, busy, installed } = props;
  const [query, setQuery] = useState("");
  const [result, setResult] = useState<{ query: string; provider: string; skills: CatalogEntry[] } | null>(null);
  const [open, setOpen] = useState<{ id: string; detail: CatalogDetail } | null>(null);
  const [clash, setClash] = useState<string | null>(null);
  const installedRefs = new Set(installed.map((s) => s.packageRef).filter(Boolean));

  const search = () =>
    run(`Searching the catalog for "${query.trim()}"…`, async () => {
      const r = await lib.search(query.trim());
      setResult({ query: r.query, provider: r.provider, skills: r.skills });
      setOpen(null);
    });
  const details = (e: CatalogEntry) =>
    run(`Reading ${e.name} from ${e.source}…`, async () => {
      setOpen({ id: e.id, detail: await lib.catalogDetail(e) });
    });
  const install = (e: CatalogEntry, overwrite = false) =>
    run(`Installing ${e.name} from ${e.source}…`, async () => {
      setClash(null);
      try {
        const r = await lib.install({
          ...catalogTarget(e),
          ...props.installTarget,
          ...(overwrite ? { overwrite: true } : {}),
        });
        await props.reload();
        if (!r.success) throw new Error(r.output);
        return r.output;
      } catch (err) {
        if (/already exists/i.test(errorText(err))) setClash(e.id);
        throw err;
      }
    });

  return (
    <div class="skills-catalog">
      <ProviderKey {...props} />
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (query.trim()) void search();
        }}
      >
        <input
          type="search"
          id="catalog-query"
          aria-label="Search the skills catalog"
          placeholder="Search skills"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <button type="submit" id="catalog-search" disabled={!!busy || !query.trim()}>
          Search
        </button>
      </form>
      {result && (
        <>
          <p class="muted" id="catalog-summary">
            {result.skills.length
              ? `${result.skills.length} ${result.skills.length === 1 ? "skill matches" : "skills match"} "${result.query}".`
              : `No catalog skills match "${result.query}".`}
          </p>
          <ul class="list catalog-results">
            {result.skills.map((e) => {
              const have = e.installed || installedRefs.has(e.packageRef);
              return (
                <li key={e.id} data-catalog-id={e.id} data-package-ref={e.packageRef}>
                  <div class="row">
                    <strong>{e.name}</strong>
                    <span class="muted">{e.source}</span>
                    {e.installCount != null && <span class="badge">{e.installCount} installs</span>}
                    {have && (
                      <span class="badge" data-installed>
                        Installed
                      </span>
                    )}
                  </div>
                  {e.description && <div class="muted">{e.description}</div>}
                  <div class="row">
                    <button type="button" class="catalog-details" disabled={!!busy} onClick={() => void details(e)}>
                      Details
                    </button>
                    <button type="button" class="catalog-install" disabled={!!busy} onClick={() => void install(e)}>
                      {have ? "Reinstall" : "Install"}
                    </button>
                    {clash === e.id && (
                      <button
                        type="button"
                        class="catalog-overwrite"
                        disabled={!!busy}
                        onClick={() => void install(e, true)}
                      >
                        Replace the installed copy
                      </button>
                    )}
                  </div>
                  {open?.id === e.id && <SkillPreview detail={open.detail} />}
                </li>
              );
            })}
          </ul>
        </>
      )}
    </div>
  );
}

// The keyed search's API key: saved in the credential store; without one the public search answers.
function ProviderKey({ lib, busy, run }: SkillsShared) {
  const [auth, setAuth] = useState<ProviderAuth | null>(null);
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    lib.providerAuth().then(setAuth, (err) => setError(errorText(err)));
  }, [lib]);
  return (
    <details class="skills-provider-key" id="catalog-provider-key">
      <summary>
        Catalog API key:{" "}
        <span id="catalog-key-status">
          {auth ? (auth.hasApiKey ? "saved" : "none (the public search is used)") : "…"}
        </span>
      </summary>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        <input
          type="password"
          id="catalog-api-key"
          aria-label="Catalog API key"
          placeholder="API key"
          autocomplete="off"
          value={key}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
        <button
          type="button"
          id="catalog-key-save"
          disabled={!!busy || !key.trim()}
          onClick={() =>
            void run("Saving the API key…", async () => {
              setAuth(await lib.saveProviderKey(key.trim()));
              setKey("");
              return "Saved the catalog API key.";
            })
          }
        >
          Save key
        </button>
        {auth?.hasApiKey && (
          <button
            type="button"
            id="catalog-key-remove"
            disabled={!!busy}
            onClick={() =>
              void run("Removing the API key…", async () => {
                setAuth(await lib.removeProviderKey());
                return "Removed the catalog API key.";
              })
            }
          >
            Remove key
          </button>
        )}
      </div>
    </details>
  );
}
