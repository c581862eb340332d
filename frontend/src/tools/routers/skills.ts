// Skill tools: installed skills (personal and the workspace's), the skills catalog, installs.
import type { AnswerOf } from "../../contract";
import type { DispatchContext, FamilyRouter } from "../dispatch";
import { clamp, fail, json, ok, text } from "./common";

type InstalledSkill = AnswerOf<"skills_list_installed">[number];

const folderName = (p: string) =>
  p
    .replace(/[\\/]+$/, "")
    .split(/[\\/]/)
    .pop() ?? p;
// The back-end reads the name from the front matter, the folder's name when it has none.
export const skillName = (s: InstalledSkill) => s.frontMatter.name;

async function installedSkills(ctx: DispatchContext): Promise<InstalledSkill[]> {
  return await ctx.transport.invoke("skills_list_installed", { workspacePath: ctx.workspacePath ?? null });
}

// The installed skill a name refers to: by its name, else by its folder name, case-insensitively.
function findSkill(all: InstalledSkill[], wanted: string): InstalledSkill | undefined {
  const w = wanted.toLowerCase();
  return (
    all.find((s) => skillName(s).toLowerCase() === w) ?? all.find((s) => folderName(s.dirPath).toLowerCase() === w)
  );
}

// "owner/repo", "owner/repo@skill" or "owner/repo/path/to/skill" as the catalog's detail input.
export function catalogRef(ref: string): { repo: string; skillName?: string; skillPath?: string } | null {
  const [base, at] = ref.split("@", 2);
  const parts = base
    .replace(/^https?:\/\/github\.com\//i, "")
    .split("/")
    .filter(Boolean);
  if (parts.length < 2) return null;
  const repo = `${parts[0]}/${parts[1].replace(/\.git$/, "")}`;
  const skillPath = parts.length > 2 ? parts.slice(2).join("/") : undefined;
  return { repo, ...(at ? { skillName: at } : {}), ...(skillPath ? { skillPath } : {}) };
}

const UNKNOWN = (name: string) =>
  `No installed skill is named "${name}". Call list_skills to see the installed skills.`;

export const skillsRouter: FamilyRouter = async (call, ctx) => {
  const i = call.input ?? {};
  const workspacePath = ctx.workspacePath ?? undefined;
  switch (call.name) {
    case "list_skills": {
      const all = await installedSkills(ctx);
      if (!all.length) return ok(call.id, "No skills are installed.");
      return json(
        call.id,
        all.map((s) => ({
          name: skillName(s),
          description: s.frontMatter.description || null,
          source: s.source,
          enabled: s.enabled,
          ...(s.sourceOwner && s.sourceRepo ? { repository: `${s.sourceOwner}/${s.sourceRepo}` } : {}),
        })),
      );
    }
    case "search_skills_catalog": {
      const query = text(i.query);
      if (!query) return fail(call.id, "search_skills_catalog requires a query.");
      const r = await ctx.transport.invoke("skills_catalog_search", {
        input: { query, limit: clamp(i.limit, 10, 1, 50) },
      });
      const hits = Array.isArray(r?.skills) ? r.skills : [];
      if (!hits.length) return ok(call.id, `No catalog skills match "${query}".`);
      return json(
        call.id,
        hits.map((h) => ({
          name: h.name,
          description: h.description ?? null,
          skill: h.packageRef,
          repository: `${h.sourceOwner}/${h.sourceRepo}`,
          installs: h.installCount ?? null,
          installed: h.installed === true,
        })),
      );
    }
    case "get_skill_catalog_entry": {
      const ref = text(i.skill);
      const target = ref ? catalogRef(ref) : null;
      if (!target)
        return fail(
          call.id,
          "get_skill_catalog_entry requires skill as owner/repo, owner/repo@skill or owner/repo/path.",
        );
      const d = await ctx.transport.invoke("skills_catalog_get_detail", {
        input: {
          repo: target.repo,
          ...(ref!.includes("@") ? { packageRef: ref } : {}),
          skillName: target.skillName,
          skillPath: target.skillPath,
        },
      });
      // The instructions in full; the other files by name only (read them after installing).
      return json(call.id, {
        name: d?.name,
        description: d?.description,
        skill: d?.packageRef,
        repository: `${d?.sourceOwner}/${d?.sourceRepo}`,
        skillPath: d?.skillPath,
        instructions: d?.skillContent,
        files: (d?.files ?? []).map((f) => ({ path: f.path, kind: f.kind, size: f.size ?? null })),
      });
    }
    case "install_skill": {
      const repository = text(i.repository);
      const ref = text(i.skill);
      if (repository) {
        const target = catalogRef(repository);
        if (!target) return fail(call.id, "install_skill repository must be a GitHub owner/repo.");
        const r = await ctx.transport.invoke("tool_install_skill_from_github", {
          input: {
            repo: target.repo,
            skill_path: target.skillPath ?? (ref && ref.includes("/") ? ref : undefined),
            name: ref && !ref.includes("/") ? ref : undefined,
          },
        });
        return { toolCallId: call.id, content: r?.output ?? JSON.stringify(r, null, 2), isError: r?.success === false };
      }
      const target = ref ? catalogRef(ref) : null;
      if (!target)
        return fail(call.id, "install_skill requires skill (a catalog entry such as owner/repo@skill) or repository.");
      const r = await ctx.transport.invoke("skills_install_from_catalog", {
        input: {
          repo: target.repo,
          ...(ref!.includes("@") ? { packageRef: ref } : {}),
          skillName: target.skillName,
          skillPath: target.skillPath,
        },
      });
      return { toolCallId: call.id, content: r?.output ?? JSON.stringify(r, null, 2), isError: r?.success === false };
    }
  }
  const name = text(i.skill);
  if (!name) return fail(call.id, `${call.name} requires skill.`);
  const skill = findSkill(await installedSkills(ctx), name);
  if (!skill) return fail(call.id, UNKNOWN(name));
  const ref = { dirPath: skill.dirPath, workspacePath };
  switch (call.name) {
    case "read_skill":
      return ok(call.id, skill.skillContent);
    case "list_skill_files":
      return json(call.id, await ctx.transport.invoke("skills_list_installed_files", { input: ref }));
    case "read_skill_file": {
      const path = text(i.path);
      if (!path) return fail(call.id, "read_skill_file requires path.");
      const r = await ctx.transport.invoke("skills_read_installed_file", { input: { ...ref, path } });
      return typeof r === "string"
        ? ok(call.id, r)
        : typeof r?.content === "string"
          ? ok(call.id, r.content)
          : json(call.id, r);
    }
    case "remove_skill": {
      await ctx.transport.invoke("skills_remove_installed_skill", ref);
      return ok(call.id, `Removed the skill ${skillName(skill)}.`);
    }
  }
  return null;
};
