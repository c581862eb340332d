#!/usr/bin/env python3
"""Writes frontend/src/contract/records.gen.ts: the JSON records the back-end exchanges with the page,
read from the C++ record declarations (struct members plus their VF_JSON_RECORD field lists), as
TypeBox schemas. `--check` fails when the committed file differs from what the sources give."""
import glob
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "frontend", "src", "contract", "records.gen.ts")

# The records that cross the bridge as arguments or answers; the records they hold come along.
ROOTS = """
AttachmentImageData BotContainer BotPromptEvent BotPromptMetadata BotStartupProgress BotState BotUpdatePayload
CatalogSearchInput CatalogSearchResult CatalogSkillDetail CatalogSourceSkills ChannelApprovalRequest ChannelStatus
ChatHistoryFetchRequest ChatHistoryFetchResult ChatHistoryReindexResult ChatHistorySearchHit
ChatHistorySearchRequest CheckpointRestoreResult ComputerUseStatus ContainerRuntimeStatus ContextSaverProgress
ContextSaverStatus ContextScoutCollectFilesInput ContextScoutHit ContextScoutScanInput ContextScoutScanResult EmailProviderConfig
ControlPlaneHttpInput ControlPlaneHttpResult CreateBotParams DetectedLocalAIService EmailDirectRouteInput
EmailReplyRequest EmailSendRequest EnqueueBotPromptResult ExtensionPackageTrustVerifyRequest
FrontendAppLogEntry InboundChannelMessage InstallCatalogSkillInput InstallMcpServerInput InstallSkillInput
InstalledSkill InstalledSkillFileContent InstalledSkillFileList InstalledSkillFileReadInput
InstalledSkillRefInput InstalledUpdateInput LocalAIControlResult LocalAIModelRemovalResult LocalAIStatus
LocalMcpServerInfo ManagedLocalAIService ManagedLocalModelStatus ManagedLocalModelStatusInput
ManagedLocalTextClassificationInput ManagedServiceActionResult ManagedServiceDescriptor
ManagedServiceRecord McpPendingApprovalRecord McpServerConfig ModelDownloadProgress MountAllowlist
NetworkGuardConfig NetworkGuardRefreshResult OllamaRuntimeSettings PrepareFileFromBase64Input
PrepareFileFromBytesInput PrepareFileFromPathInput PreparedAttachment ProviderCustomModelInput QueuedBotPrompt
QueuedChangeMatch QueuedChangeStatus ReadImageFileFromPathInput RemoteHostAddress RemoteRelayConnectInput RestoreBotParams
SaveCatalogSourceInput SaveEmailAppPasswordAccountInput SaveSkillsProviderApiKeyInput SenderGroupPolicy
SkillBundle SkillBundleInput SkillBundleWriteResult SkillCatalogSource SkillInstallResult
SkillUpdateResult SkillUpdateStatus SkillsProviderAuth SourceDetailInput StartDownloadInput
StartManagedLocalModelDownloadInput SyncApplyResult SyncAuthState TextEdit TurnQueueItem
TurnQueueItemMetadata TurnQueueSnapshot TurnSubmitResult VonnicPairingGrant VonnicPairingRequestResult VonnicVersionInfo
WorkspaceAccessRootPayload
""".split()

# Members the back-end keeps as text but only ever writes with these values.
NARROWED = {
    ("DirectoryAccessEntry", "access"): 'Lit("read_only", "read_write")',
    ("ApprovalReply", "command"): 'Lit("approve", "approve-all", "deny")',
}


def strip_comments(text):
    return re.sub(r"//[^\n]*", "", text)


def read_sources():
    structs, records, enums = {}, {}, {}
    for path in sorted(glob.glob(os.path.join(ROOT, "src", "**", "*.hpp"), recursive=True)):
        text = strip_comments(open(path, encoding="utf-8").read())
        for m in re.finditer(r"struct\s+(\w+)\s*(?:final\s*)?\{(.*?)\n\};", text, re.S):
            fields = {}
            for decl in m.group(2).split(";"):
                decl = " ".join(decl.split())
                decl = re.sub(r"\{[^{}]*\}", "", decl)
                decl = re.sub(r"\s*=\s*[^,]*", "", decl)
                if "(" in decl:
                    continue
                mm = re.match(r"((?:[\w:]+(?:<.*>)?))\s+(\w+(?:\s*,\s*\w+)*)$", decl)
                if mm:
                    for name in mm.group(2).split(","):
                        fields[name.strip()] = mm.group(1).strip()
            structs.setdefault(m.group(1), fields)
        for m in re.finditer(r"VF_JSON_RECORD(?:_NAMED)?\(\s*(\w+)\s*,(.*?)\);", text, re.S):
            items = []
            for fm in re.finditer(r"VF_(FIELD|OPTIONAL|DEFAULT)\((\w+)\)((?:\s*\.\w+\([^)]*\))*)", m.group(2)):
                key = re.search(r'\.key\("([^"]+)"\)', fm.group(3))
                items.append((fm.group(2), fm.group(1), key.group(1) if key else fm.group(2)))
            records.setdefault(m.group(1), items)
        for m in re.finditer(r"VF_JSON_ENUM\(\s*(\w+)\s*,(.*?)\);", text, re.S):
            enums.setdefault(m.group(1), re.findall(r'"([^"]*)"', m.group(2)))
    return structs, records, enums


def main():
    structs, records, enums = read_sources()

    def schema(cpp):
        t = re.sub(r"\bstd::", "", cpp.strip())
        t = re.sub(r"^(\w+::)+", "", t)
        if m := re.match(r"optional<(.*)>$", t):
            return "Nullable(" + schema(m.group(1)) + ")"
        if m := re.match(r"(?:vector|deque)<(.*)>$", t):
            return "T.Array(" + schema(m.group(1)) + ")"
        if m := re.match(r"(?:map|unordered_map)<string,\s*(.*)>$", t):
            return "T.Record(T.String(), " + schema(m.group(1)) + ")"
        if t in ("string", "string_view"):
            return "T.String()"
        if t == "bool":
            return "T.Boolean()"
        if re.match(r"(u?int\d+_t|int|unsigned|double|float|size_t|long)$", t):
            return "T.Number()"
        if t in enums:
            return "Lit(" + ", ".join('"%s"' % e for e in enums[t]) + ")"
        if t == current[0]:
            return "Self"
        if t in records and t in structs:
            return t
        if t == "SecretMap":
            return "T.Record(T.String(), T.String())"
        return "T.Unknown()"

    order, seen = [], set()
    current = [None]

    def visit(name):
        if name in seen or name not in records or name not in structs:
            return
        seen.add(name)
        for member, _, _ in records[name]:
            for word in re.findall(r"\w+", structs[name].get(member, "")):
                if word != name:
                    visit(word)
        order.append(name)

    for name in ROOTS:
        if name not in records or name not in structs:
            sys.exit(f"gen_records: no record {name} in src/")
        visit(name)

    out = [
        "// Generated by scripts/contract/gen_records.py from the back-end's record declarations; do not edit.",
        'import { Type as T } from "@sinclair/typebox";',
        'import { Lit, Nullable, Opt } from "./schema";',
        "",
    ]
    for name in order:
        current[0] = name
        recursive = any(re.search(r"\b%s\b" % name, structs[name].get(m, "")) for m, _, _ in records[name])
        out.append(f"export const {name} = T.Recursive((Self) => T.Object({{" if recursive else f"export const {name} = T.Object({{")
        for member, kind, key in records[name]:
            s = NARROWED.get((name, member)) or schema(structs[name].get(member, ""))
            if kind == "FIELD":
                out.append(f"  {key}: {s},")
            elif kind == "DEFAULT":
                # Missing in an argument means the default; an answer always holds the member.
                out.append(f"  {key}: T.Optional({s}),")
            else:
                inner = s[len("Nullable("):-1] if s.startswith("Nullable(") else s
                out.append(f"  {key}: Opt({inner}),")
        out.append("}));" if recursive else "});")
        out.append("")
    if not any("Nullable(" in line for line in out[4:]):
        out[2] = 'import { Lit, Opt } from "./schema";'
    text = "\n".join(out)
    if "--check" in sys.argv:
        current = open(OUT, encoding="utf-8").read() if os.path.exists(OUT) else ""
        if current != text:
            sys.exit("frontend/src/contract/records.gen.ts is stale: run scripts/contract/gen_records.py")
        print(f"records.gen.ts is current ({len(order)} records)")
        return
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    open(OUT, "w", encoding="utf-8").write(text)
    print(f"wrote {os.path.relpath(OUT, ROOT)} ({len(order)} records)")


if __name__ == "__main__":
    main()
