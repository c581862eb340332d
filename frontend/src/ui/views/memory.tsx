// Memory Bank: memory packs (list, search, detail with revisions, rename, tags, archive, clone,
// delete), where they are mounted, and the folder memory inbox.
import { useEffect, useState } from "preact/hooks";
import {
  acceptFolderMemoryCandidate,
  archiveMemoryPackById,
  attachPackToOwner,
  cloneMemoryPackById,
  deleteMemoryPackById,
  detachPackFromOwner,
  dismissFolderMemoryCandidate,
  editFolderMemoryCandidate,
  forgetFolderMemoryItem,
  getFolderMemoryPack,
  listChatMemoryFolders,
  listFolderMemoryInbox,
  listMemoryBankMounts,
  listMemoryBankPacks,
  listMountOwnerChoices,
  listPackRevisionHistory,
  renameMemoryPackById,
  restoreMemoryPackById,
  getWorkingBrief,
  refreshConversationWorkingBrief,
  runMemoryBankSearch,
  saveConversationToMemory,
  saveFolderMemoryItem,
  setFolderLearningEnabled,
  updateMemoryPackTagsById,
  type WorkingBrief,
  type CandidateKind,
  type FolderCandidate,
  type MemoryDeps,
  type MemoryPack,
  type MountOwnerChoice,
  type OwnerType,
  type PackState,
} from "../../memory";
import { errorText } from "../../platform";
import { listConversations, type ConversationRow, loadProviderConfigs } from "../../turns";
import {
  briefSections,
  memoryViewDeps,
  mountsByPack,
  OWNER_TYPES,
  ownerLabel,
  packItemCount,
  packSections,
  parseTagInput,
  type MountRow,
} from "./memory-bank";
import { localeDateTime } from "../../intl";

type Revision = Awaited<ReturnType<typeof listPackRevisionHistory>>[number];
type Folder = Awaited<ReturnType<typeof listChatMemoryFolders>>[number];

export default function MemoryBankView() {
  const depsOf = memoryViewDeps.value;
  const [deps, setDeps] = useState<MemoryDeps | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!depsOf) return;
    depsOf().then(setDeps, (err) => setError(errorText(err)));
  }, [depsOf]);
  return (
    <section class="view memory-bank" data-view-title="Memory Bank">
      <h2>Memory Bank</h2>
      {error && <p class="error">{error}</p>}
      {!deps ? <p class="muted">Loading memory…</p> : <Bank deps={deps} />}
    </section>
  );
}

function Bank({ deps }: { deps: MemoryDeps }) {
  const [archived, setArchived] = useState(false);
  const [query, setQuery] = useState("");
  const [packs, setPacks] = useState<MemoryPack[]>([]);
  const [mounts, setMounts] = useState<MountRow[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  const reload = () => setVersion((v) => v + 1);
  const guard = async (work: () => Promise<unknown>) => {
    try {
      setError(null);
      await work();
    } catch (err) {
      setError(errorText(err));
    }
    reload();
  };
  useEffect(() => {
    void (async () => {
      try {
        const list = query.trim()
          ? (await runMemoryBankSearch(deps, query, { archived, limit: 50 })).map((h) => h.pack)
          : await listMemoryBankPacks(deps.db, { archived });
        setPacks(list);
        setMounts(await listMemoryBankMounts(deps.db));
      } catch (err) {
        setError(errorText(err));
      }
    })();
  }, [deps, archived, query, version]);
  const byPack = mountsByPack(mounts);
  const pack = packs.find((p) => p.id === selected) ?? null;
  return (
    <>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        <input
          aria-label="Search memory"
          placeholder="Search memory packs"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <label class="row">
          <input
            type="checkbox"
            checked={archived}
            onChange={(e) => setArchived((e.target as HTMLInputElement).checked)}
          />{" "}
          Archived
        </label>
      </div>
      <div class="memory-layout">
        <ul class="list pack-list" data-testid="pack-list">
          {packs.length === 0 && (
            <li class="muted">
              {query.trim()
                ? "No packs match."
                : archived
                  ? "No archived packs."
                  : "No memory packs yet. Save a conversation to memory to start one."}
            </li>
          )}
          {packs.map((p) => (
            <li data-pack-id={p.id}>
              <button class={`nav${p.id === selected ? " active" : ""}`} onClick={() => setSelected(p.id)}>
                <strong>{p.title}</strong>{" "}
                <span class="muted">
                  {packItemCount(p)} {packItemCount(p) === 1 ? "item" : "items"}
                  {byPack.get(p.id)?.length
                    ? ` · ${byPack.get(p.id)!.length} ${byPack.get(p.id)!.length === 1 ? "mount" : "mounts"}`
                    : ""}
                </span>
              </button>
            </li>
          ))}
        </ul>
        {pack && (
          <PackDetail
            key={pack.id}
            deps={deps}
            pack={pack}
            mounts={byPack.get(pack.id) ?? []}
            guard={guard}
            onGone={() => setSelected(null)}
            onSelect={setSelected}
          />
        )}
      </div>
      <Briefs deps={deps} packs={packs} version={version} guard={guard} onSaved={setSelected} />
      <Folders deps={deps} version={version} guard={guard} />
    </>
  );
}

function PackDetail(props: {
  deps: MemoryDeps;
  pack: MemoryPack;
  mounts: MountRow[];
  guard: (w: () => Promise<unknown>) => Promise<void>;
  onGone: () => void;
  onSelect: (id: string) => void;
}) {
  const { deps, pack, guard } = props;
  const [title, setTitle] = useState(pack.title);
  const [tags, setTags] = useState(pack.state.tags.join(", "));
  const [revisions, setRevisions] = useState<Revision[]>([]);
  const [shown, setShown] = useState<Revision | null>(null);
  const [ownerType, setOwnerType] = useState<OwnerType>("conversation");
  const [ownerId, setOwnerId] = useState("");
  const [choices, setChoices] = useState<MountOwnerChoice[]>([]);
  const [names, setNames] = useState<Map<string, string>>(new Map());
  useEffect(() => {
    void listPackRevisionHistory(deps.db, pack.id).then(setRevisions, () => setRevisions([]));
  }, [pack.id, pack.currentRevisionId]);
  const mountKey = props.mounts.map((m) => `${m.ownerType}:${m.ownerId}`).join("\n");
  useEffect(() => {
    setOwnerId("");
    void listMountOwnerChoices(deps.db, ownerType).then(setChoices, () => setChoices([]));
  }, [deps, ownerType, mountKey]);
  // The names of the owners this pack is mounted on; an owner that is gone shows its id.
  useEffect(() => {
    const types = [...new Set(props.mounts.map((m) => m.ownerType))];
    void Promise.all(
      types.map(async (t) => (await listMountOwnerChoices(deps.db, t)).map((c) => [`${t}:${c.id}`, c.label] as const)),
    ).then(
      (lists) => setNames(new Map(lists.flat())),
      () => setNames(new Map()),
    );
  }, [deps, mountKey]);
  const state: PackState = shown?.state ?? pack.state;
  return (
    <div class="pack-detail" data-testid="pack-detail">
      <div class="row">
        <input aria-label="Pack title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        <button onClick={() => void guard(() => renameMemoryPackById(deps, pack.id, title))}>Rename</button>
      </div>
      <div class="row">
        <input
          aria-label="Pack tags"
          placeholder="tags, separated by commas"
          value={tags}
          onInput={(e) => setTags((e.target as HTMLInputElement).value)}
        />
        <button
          onClick={() =>
            void guard(() => updateMemoryPackTagsById(deps, { packId: pack.id, tags: parseTagInput(tags) }))
          }
        >
          Save tags
        </button>
      </div>
      <div class="row">
        {pack.archived ? (
          <button onClick={() => void guard(() => restoreMemoryPackById(deps, pack.id))}>Restore</button>
        ) : (
          <button onClick={() => void guard(() => archiveMemoryPackById(deps, pack.id))}>Archive</button>
        )}
        <button onClick={() => void guard(async () => props.onSelect((await cloneMemoryPackById(deps, pack.id)).id))}>
          Clone
        </button>
        <button
          class="danger"
          onClick={() =>
            void guard(async () => {
              await deleteMemoryPackById(deps, pack.id);
              props.onGone();
            })
          }
        >
          Delete
        </button>
      </div>
      {shown && (
        <p class="muted">
          Showing revision {shown.revisionNumber}. <button onClick={() => setShown(null)}>Back to current</button>
        </p>
      )}
      {packSections(state).map((s) => (
        <div class="pack-section">
          <h4>{s.label}</h4>
          <ul>
            {s.lines.map((l) => (
              <li>{l}</li>
            ))}
          </ul>
        </div>
      ))}
      {state.tags.length > 0 && (
        <div class="row">
          {state.tags.map((t) => (
            <span class="tag">{t}</span>
          ))}
        </div>
      )}
      <details>
        <summary>Revisions ({revisions.length})</summary>
        <ul class="list" data-testid="revisions">
          {revisions.map((r) => (
            <li>
              <button class="nav" onClick={() => setShown(r)}>
                #{r.revisionNumber} · {r.reason ?? "update"} · {localeDateTime(new Date(r.createdAt))}
              </button>
            </li>
          ))}
        </ul>
      </details>
      <h4>Mounted on</h4>
      <ul class="list" data-testid="mounts">
        {props.mounts.length === 0 && <li class="muted">Not mounted anywhere.</li>}
        {props.mounts.map((m) => (
          <li class="row">
            <span>
              {ownerLabel(m.ownerType)}: {names.get(`${m.ownerType}:${m.ownerId}`) ?? m.ownerId}
            </span>
            <button
              onClick={() =>
                void guard(() =>
                  detachPackFromOwner(deps, { ownerType: m.ownerType, ownerId: m.ownerId, packId: pack.id }),
                )
              }
            >
              Detach
            </button>
          </li>
        ))}
      </ul>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (ownerId.trim())
            void guard(() => attachPackToOwner(deps, { ownerType, ownerId: ownerId.trim(), packId: pack.id })).then(
              () => setOwnerId(""),
            );
        }}
      >
        <select
          aria-label="Mount owner type"
          value={ownerType}
          onChange={(e) => setOwnerType((e.target as HTMLSelectElement).value as OwnerType)}
        >
          {OWNER_TYPES.map(([k, label]) => (
            <option value={k}>{label}</option>
          ))}
        </select>
        <select
          aria-label="Mount on"
          value={ownerId}
          onChange={(e) => setOwnerId((e.target as HTMLSelectElement).value)}
        >
          <option value="">{choices.length ? "Choose…" : "Nothing to mount on yet"}</option>
          {choices
            .filter((c) => !props.mounts.some((m) => m.ownerType === ownerType && m.ownerId === c.id))
            .map((c) => (
              <option value={c.id}>{c.label}</option>
            ))}
        </select>
        <button type="submit" disabled={!ownerId}>
          Mount
        </button>
      </form>
    </div>
  );
}

// A conversation's working brief, refreshed or saved into a pack on request.
function Briefs(props: {
  deps: MemoryDeps;
  packs: MemoryPack[];
  version: number;
  guard: (w: () => Promise<unknown>) => Promise<void>;
  onSaved: (packId: string) => void;
}) {
  const { deps, guard } = props;
  const [conversations, setConversations] = useState<ConversationRow[]>([]);
  const [conversationId, setConversationId] = useState("");
  const [brief, setBrief] = useState<WorkingBrief | null>(null);
  const [target, setTarget] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void listConversations(deps.db).then(setConversations, () => setConversations([]));
  }, [deps, props.version]);
  useEffect(() => {
    if (!conversationId) {
      setBrief(null);
      return;
    }
    void getWorkingBrief(deps.db, conversationId).then(setBrief, () => setBrief(null));
  }, [deps, conversationId, props.version]);
  const run = (work: (providers: Awaited<ReturnType<typeof loadProviderConfigs>>) => Promise<unknown>) => {
    setBusy(true);
    void guard(async () => work(await loadProviderConfigs(deps.db))).finally(() => setBusy(false));
  };
  return (
    <div class="working-briefs">
      <h3>Working briefs</h3>
      <label class="field">
        Conversation
        <select
          aria-label="Conversation"
          value={conversationId}
          onChange={(e) => setConversationId((e.target as HTMLSelectElement).value)}
        >
          <option value="">Choose a conversation…</option>
          {conversations.map((c) => (
            <option value={c.id}>{c.title}</option>
          ))}
        </select>
      </label>
      {conversationId && (
        <div data-testid="brief">
          {!brief ? (
            <p class="muted">This conversation has no working brief yet.</p>
          ) : (
            <>
              {brief.dirty && <p class="muted">Waiting to be brought up to date ({brief.dirtyReasons.join(", ")}).</p>}
              {briefSections(brief.state).map((s) => (
                <div class="pack-section">
                  <h4>{s.label}</h4>
                  <ul>
                    {s.lines.map((l) => (
                      <li>{l}</li>
                    ))}
                  </ul>
                </div>
              ))}
            </>
          )}
          <div class="row">
            <button
              disabled={busy}
              onClick={() => run((providers) => refreshConversationWorkingBrief(deps, { conversationId, providers }))}
            >
              Refresh brief
            </button>
            <select
              aria-label="Save into"
              value={target}
              onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}
            >
              <option value="">{brief?.linkedPackId ? "Its linked pack" : "A new pack"}</option>
              <option value="__new__">A new pack</option>
              {props.packs
                .filter((p) => !p.archived)
                .map((p) => (
                  <option value={p.id}>{p.title}</option>
                ))}
            </select>
            <button
              class="primary"
              disabled={busy}
              onClick={() =>
                run(async (providers) => {
                  const r = await saveConversationToMemory(deps, {
                    conversationId,
                    providers,
                    targetPackId: target && target !== "__new__" ? target : null,
                    forceNewPack: target === "__new__",
                  });
                  props.onSaved(r.pack.id);
                })
              }
            >
              Save to memory
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

const KINDS: CandidateKind[] = ["fact", "constraint", "decision", "task", "artifact"];

function Folders({
  deps,
  version,
  guard,
}: {
  deps: MemoryDeps;
  version: number;
  guard: (w: () => Promise<unknown>) => Promise<void>;
}) {
  const [folders, setFolders] = useState<Folder[]>([]);
  const [folderId, setFolderId] = useState<string>("");
  const [inbox, setInbox] = useState<FolderCandidate[]>([]);
  const [pack, setPack] = useState<MemoryPack | null>(null);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [kind, setKind] = useState<CandidateKind>("fact");
  const [key, setKey] = useState("");
  const [value, setValue] = useState("");
  useEffect(() => {
    void listChatMemoryFolders(deps).then(setFolders, () => setFolders([]));
  }, [deps, version]);
  const folder = folders.find((f) => f.id === folderId) ?? null;
  useEffect(() => {
    if (!folderId) {
      setInbox([]);
      setPack(null);
      return;
    }
    void listFolderMemoryInbox(deps, folderId).then(setInbox, () => setInbox([]));
    void getFolderMemoryPack(deps, folderId).then(setPack, () => setPack(null));
  }, [deps, folderId, version]);
  const items = pack
    ? ([
        ["fact", pack.state.facts],
        ["constraint", pack.state.constraints],
        ["decision", pack.state.decisions],
      ] as const)
    : [];
  return (
    <div class="folder-memory">
      <h3>Folder memory</h3>
      {folders.length === 0 ? (
        <p class="muted" id="folder-memory-none">
          No chat folders yet. Folder memory belongs to chat folders, groups of chats brought over from an earlier
          version or another device; the folder on this computer that a chat works in is not one.
        </p>
      ) : (
        <label class="field">
          Folder
          <select
            aria-label="Folder"
            value={folderId}
            onChange={(e) => setFolderId((e.target as HTMLSelectElement).value)}
          >
            <option value="">Choose a folder…</option>
            {folders.map((f) => (
              <option value={f.id}>{`${f.name}${f.pendingCount ? ` (${f.pendingCount} waiting)` : ""}`}</option>
            ))}
          </select>
        </label>
      )}
      {folder && (
        <>
          <label class="row">
            <input
              type="checkbox"
              aria-label="Learn from this folder's chats"
              checked={folder.learningEnabled}
              onChange={(e) =>
                void guard(() =>
                  setFolderLearningEnabled(deps, {
                    folderId: folder.id,
                    enabled: (e.target as HTMLInputElement).checked,
                  }),
                )
              }
            />
            Learn from this folder's chats
          </label>
          <h4>Inbox</h4>
          <ul class="list" data-testid="folder-inbox">
            {inbox.length === 0 && <li class="muted">Nothing waiting.</li>}
            {inbox.map((c) => (
              <li data-candidate-id={c.id}>
                <span class="tag">{c.kind}</span> {c.key ? `${c.key}: ` : ""}
                <input
                  aria-label="Suggested memory"
                  value={edits[c.id] ?? c.value}
                  onInput={(e) => setEdits({ ...edits, [c.id]: (e.target as HTMLInputElement).value })}
                />
                {c.rationale && <div class="muted">{c.rationale}</div>}
                <div class="row">
                  <button
                    class="primary"
                    onClick={() =>
                      void guard(async () => {
                        if (edits[c.id] !== undefined && edits[c.id] !== c.value)
                          await editFolderMemoryCandidate(deps, { candidateId: c.id, key: c.key, value: edits[c.id] });
                        await acceptFolderMemoryCandidate(deps, c.id);
                      })
                    }
                  >
                    Accept
                  </button>
                  <button onClick={() => void guard(() => dismissFolderMemoryCandidate(deps, c.id))}>Dismiss</button>
                </div>
              </li>
            ))}
          </ul>
          <h4>Remembered for this folder</h4>
          <ul class="list" data-testid="folder-items">
            {items.flatMap(([k, list]) =>
              list.map((i) => (
                <li class="row">
                  <span class="tag">{k}</span>{" "}
                  <span>
                    {i.key}: {i.value}
                  </span>
                  <button
                    onClick={() =>
                      void guard(() => forgetFolderMemoryItem(deps, { folderId: folder.id, kind: k, itemId: i.id }))
                    }
                  >
                    Forget
                  </button>
                </li>
              )),
            )}
          </ul>
          <form
            class="row"
            onSubmit={(e) => {
              e.preventDefault();
              if (value.trim())
                void guard(() =>
                  saveFolderMemoryItem(deps, {
                    folderId: folder.id,
                    kind,
                    key: key.trim() || null,
                    value: value.trim(),
                  }),
                ).then(() => {
                  setKey("");
                  setValue("");
                });
            }}
          >
            <select
              aria-label="Item kind"
              value={kind}
              onChange={(e) => setKind((e.target as HTMLSelectElement).value as CandidateKind)}
            >
              {KINDS.map((k) => (
                <option value={k}>{k}</option>
              ))}
            </select>
            <input
              aria-label="Item key"
              placeholder="Key (optional)"
              value={key}
              onInput={(e) => setKey((e.target as HTMLInputElement).value)}
            />
            <input
              aria-label="Item value"
              placeholder="What to remember"
              value={value}
              onInput={(e) => setValue((e.target as HTMLInputElement).value)}
            />
            <button type="submit">Remember</button>
          </form>
        </>
      )}
    </div>
  );
}
