// Icons of the shell: plain SVG markup from the icon set, bundled only where used.
import {
  BookOpen,
  Bot,
  Brain,
  CalendarClock,
  Keyboard,
  LayoutDashboard,
  MessagesSquare,
  Puzzle,
  Settings,
  Sparkles,
} from "lucide-static";
import type { ViewId } from "../shell";

export const CONVERSATIONS_ICON = MessagesSquare;

export const VIEW_ICONS: Record<ViewId, string> = {
  agents: Bot,
  settings: Settings,
  tasks: CalendarClock,
  playbooks: BookOpen,
  memory: Brain,
  extensions: Puzzle,
  "extension-full-view": Puzzle,
  shortcuts: Keyboard,
  skills: Sparkles,
  "mission-control": LayoutDashboard,
};

// The markup is the icon set's own static SVG text, never anything from outside.
export function Icon({ svg }: { svg: string }) {
  return <span class="icon" aria-hidden="true" dangerouslySetInnerHTML={{ __html: svg }} />;
}
