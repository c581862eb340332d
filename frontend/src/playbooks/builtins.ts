// The built-in playbooks: always offered, read-only, never stored. Workspace ones take the
// current workspace folder.
import { normalizeManifest, type PlaybookManifest } from "./manifest";

export const BUILTIN_ID_PREFIX = "builtin:";

export interface BuiltinTemplate {
  id: string;
  name: string;
  scope: "personal" | "workspace";
  description: string;
  manifest: PlaybookManifest;
}

type In = [key: string, label: string, description: string, required?: boolean, type?: "string" | "path" | "secret"];
type Def = {
  id: string;
  name: string;
  scope: "personal" | "workspace";
  description: string;
  intent: string;
  when: string;
  inputs: In[];
  steps: Array<[string, string]>;
  guardrails: string[];
  approvals?: string[];
  success: string[];
  examples: string[];
};

const DEFS: Def[] = [
  {
    id: "weekly-planner",
    name: "Weekly Planner",
    scope: "personal",
    description: "Turn priorities, time limits, and obligations into a realistic week plan you can actually follow.",
    intent: "Build a realistic plan for the coming week from priorities, fixed obligations, and available time.",
    when: "Use this at the start of a week or when the current plan has fallen apart.",
    inputs: [
      ["priorities", "Priorities", "The outcomes that matter most this week."],
      ["obligations", "Fixed obligations", "Meetings, appointments, and deadlines that cannot move.", false],
      ["available_time", "Available time", "Roughly how many focused hours you have each day.", false],
    ],
    steps: [
      ["Collect", "List priorities, obligations, and the time actually available."],
      ["Size", "Estimate the effort of each priority and drop what does not fit."],
      ["Schedule", "Place focused work around the fixed obligations, day by day."],
      ["Buffer", "Leave slack for surprises and name what gets cut first."],
    ],
    guardrails: [
      "Do not schedule more focused hours than the user said are available.",
      "Keep fixed obligations exactly where they are.",
    ],
    success: ["Every priority has a day or is explicitly deferred.", "The plan leaves visible buffer time."],
    examples: ["Plan my week around the product launch and two dentist appointments."],
  },
  {
    id: "meeting-action-plan",
    name: "Meeting Notes to Action Plan",
    scope: "personal",
    description: "Turn rough meeting notes into clear decisions, owners, follow-ups, and unresolved questions.",
    intent: "Turn raw meeting notes into decisions, owned actions, and open questions.",
    when: "Use this right after a meeting while the notes are still fresh.",
    inputs: [
      ["notes", "Meeting notes", "The rough notes or transcript of the meeting."],
      ["attendees", "Attendees", "Who was in the meeting, to assign owners.", false],
    ],
    steps: [
      ["Read", "Read the notes and separate decisions from discussion."],
      ["Assign", "Turn each follow-up into an action with an owner and a due date when known."],
      ["Flag", "List questions that were left open."],
    ],
    guardrails: ["Never invent owners or dates that the notes do not support; mark them as unknown."],
    success: [
      "Each action has an owner or is marked unassigned.",
      "Decisions and open questions are listed separately.",
    ],
    examples: ["Turn these standup notes into an action plan."],
  },
  {
    id: "budget-check-in",
    name: "Budget Check-In",
    scope: "personal",
    description: "Review a spending snapshot, identify pressure points, and decide the next practical adjustments.",
    intent: "Review recent spending against the budget and pick a few practical adjustments.",
    when: "Use this monthly or whenever spending feels out of control.",
    inputs: [
      ["spending_snapshot", "Spending snapshot", "Recent spending by category, or a statement summary."],
      ["budget_goal", "Budget goal", "What you are trying to stay within or save.", false],
    ],
    steps: [
      ["Summarise", "Group spending by category and compare with the goal."],
      ["Find pressure", "Name the two or three categories causing the most pressure."],
      ["Adjust", "Propose small, concrete adjustments for the next period."],
    ],
    guardrails: ["Do not give investment or tax advice.", "Keep suggestions within what the user controls."],
    success: ["The biggest pressure points are named with numbers.", "Each adjustment is specific and doable."],
    examples: ["Check my March spending against a 2,000 budget."],
  },
  {
    id: "meal-planner",
    name: "Meal Planner",
    scope: "personal",
    description:
      "Create a practical meal plan with shopping and prep guidance that fits time, diet, and budget limits.",
    intent: "Plan meals for a period with a shopping list and prep notes that respect diet, time, and budget.",
    when: "Use this before a grocery run or at the start of a week.",
    inputs: [
      ["days", "Days to plan", "How many days or which meals to cover."],
      ["diet", "Diet and allergies", "Dietary needs, allergies, and dislikes.", false],
      ["budget", "Budget", "Spending limit for groceries.", false],
    ],
    steps: [
      ["Constraints", "Confirm diet, allergies, cooking time, and budget."],
      ["Plan", "Choose meals that share ingredients to limit waste."],
      ["Shop", "Write one shopping list grouped by store section."],
      ["Prep", "Note what can be prepared ahead."],
    ],
    guardrails: ["Never include a listed allergen."],
    success: ["Every planned meal respects the stated diet.", "The shopping list covers every meal."],
    examples: ["Plan five vegetarian dinners under 30 minutes each."],
  },
  {
    id: "travel-planner",
    name: "Travel Planner",
    scope: "personal",
    description: "Compare options, organize the itinerary, and surface the missing details before you book anything.",
    intent: "Organise a trip: compare options, draft the itinerary, and list what is still undecided.",
    when: "Use this while planning a trip and before booking.",
    inputs: [
      ["destination", "Destination", "Where you are going."],
      ["dates", "Dates", "Travel dates or a date range."],
      ["preferences", "Preferences", "Budget, pace, and must-sees.", false],
    ],
    steps: [
      ["Frame", "Confirm destination, dates, budget, and travellers."],
      ["Compare", "Compare transport and stay options with their trade-offs."],
      ["Itinerary", "Draft a day-by-day itinerary."],
      ["Gaps", "List bookings, documents, and details still missing."],
    ],
    guardrails: ["Do not book or pay for anything.", "Mark prices as estimates unless confirmed from a source."],
    approvals: ["Confirm with the user before treating any option as chosen."],
    success: ["The itinerary covers every day.", "Missing details are listed before booking."],
    examples: ["Plan four days in Lisbon in May on a mid-range budget."],
  },
  {
    id: "event-run-sheet",
    name: "Event Run Sheet",
    scope: "personal",
    description: "Create a run-of-show with roles, timing, and fallback plans so the event runs cleanly.",
    intent: "Produce a timed run-of-show with owners and fallbacks for an event.",
    when: "Use this in the final days before an event.",
    inputs: [
      ["event", "Event", "What the event is, where, and when."],
      ["team", "Team", "The people helping and their roles.", false],
    ],
    steps: [
      ["Timeline", "Lay out the event minute by minute from setup to teardown."],
      ["Roles", "Assign an owner to every segment."],
      ["Fallbacks", "Add a fallback for each risky moment."],
    ],
    guardrails: ["Keep timings realistic, including transitions."],
    success: ["Every segment has a time and an owner.", "Risky moments have fallbacks."],
    examples: ["Make a run sheet for a 60-person community meetup on Friday evening."],
  },
  {
    id: "household-reset",
    name: "Household Reset",
    scope: "personal",
    description: "Turn clutter, chores, and nagging household tasks into a reset plan that fits the time you have.",
    intent: "Turn a backlog of chores and clutter into a short, ordered reset plan.",
    when: "Use this when the house feels out of control and time is limited.",
    inputs: [
      ["tasks", "Tasks and trouble spots", "Chores, clutter areas, and nagging jobs."],
      ["time", "Time available", "How much time you have for the reset.", false],
    ],
    steps: [
      ["List", "Collect every task and estimate its time."],
      ["Order", "Order by impact and by what unblocks other work."],
      ["Fit", "Fit the list into the available time and defer the rest."],
    ],
    guardrails: ["Do not plan more work than the available time."],
    success: ["The plan fits the time given.", "Deferred tasks are listed."],
    examples: ["I have three hours on Saturday; help me reset the kitchen and the hallway."],
  },
  {
    id: "home-maintenance-triage",
    name: "Home Maintenance Triage",
    scope: "personal",
    description: "Sort home issues by safety, urgency, and effort so the right fixes happen in the right order.",
    intent: "Sort home maintenance issues by safety, urgency, and effort.",
    when: "Use this when several home issues compete for attention.",
    inputs: [["issues", "Issues", "The problems you have noticed around the home."]],
    steps: [
      ["Safety first", "Flag anything with a safety risk (gas, electrical, water, structure)."],
      ["Rank", "Rank the rest by urgency and by cost of waiting."],
      ["Route", "Mark each fix as do-it-yourself or professional."],
    ],
    guardrails: ["Always recommend a professional for gas, electrical, or structural risks."],
    success: ["Safety issues are at the top.", "Each issue has a next step."],
    examples: ["A dripping tap, a flickering light, and a cracked tile: what first?"],
  },
  {
    id: "wellness-check-in",
    name: "Wellness Check-In",
    scope: "personal",
    description:
      "Reflect on energy, stress, and habits, then turn that check-in into a small set of realistic next steps.",
    intent: "Reflect on energy, stress, and habits and choose a few small next steps.",
    when: "Use this weekly or when you feel run down.",
    inputs: [["check_in", "How things are going", "Energy, stress, sleep, and habits lately."]],
    steps: [
      ["Reflect", "Summarise what the user shared without judgement."],
      ["Notice", "Name one or two patterns."],
      ["Next steps", "Suggest at most three small, realistic steps."],
    ],
    guardrails: ["Do not diagnose; suggest professional help when the user describes a crisis or serious symptoms."],
    success: ["No more than three next steps.", "The tone stays supportive."],
    examples: ["Quick check-in: sleeping badly and skipping workouts this week."],
  },
  {
    id: "workout-plan-builder",
    name: "Workout Plan Builder",
    scope: "personal",
    description: "Create a workout plan that fits your goal, schedule, equipment, and recovery capacity.",
    intent: "Build a workout plan around a goal, schedule, equipment, and recovery.",
    when: "Use this when starting or changing a training routine.",
    inputs: [
      ["goal", "Goal", "What you want to achieve."],
      ["schedule", "Schedule", "Days and minutes available.", false],
      ["equipment", "Equipment", "What you have access to.", false],
    ],
    steps: [
      ["Baseline", "Confirm goal, experience, limits, and equipment."],
      ["Structure", "Lay out sessions across the week with rest days."],
      ["Progress", "Describe how to progress safely over the weeks."],
    ],
    guardrails: ["Include rest and recovery.", "Advise checking with a professional when the user mentions injuries."],
    success: ["Sessions fit the stated schedule.", "Progression is gradual."],
    examples: ["Three 40-minute sessions a week with dumbbells to build strength."],
  },
  {
    id: "study-plan-builder",
    name: "Study Plan Builder",
    scope: "personal",
    description: "Break a learning goal into manageable sessions, review loops, and progress markers.",
    intent: "Break a learning goal into sessions with review loops and progress markers.",
    when: "Use this when starting to learn a subject or preparing for an exam.",
    inputs: [
      ["goal", "Learning goal", "What you want to learn or pass."],
      ["deadline", "Deadline", "When you need to be ready.", false],
    ],
    steps: [
      ["Scope", "Split the subject into topics."],
      ["Schedule", "Spread topics over sessions up to the deadline."],
      ["Review", "Add spaced review and practice checks."],
    ],
    guardrails: ["Keep sessions short enough to sustain."],
    success: ["Each topic has a session and a review.", "Progress markers are measurable."],
    examples: ["Prepare for a statistics exam in six weeks."],
  },
  {
    id: "lesson-plan-builder",
    name: "Lesson Plan Builder",
    scope: "personal",
    description: "Shape a lesson around a clear objective, strong session flow, and an easy check for understanding.",
    intent: "Design a lesson with an objective, a session flow, and a check for understanding.",
    when: "Use this when preparing a class or workshop.",
    inputs: [
      ["topic", "Topic", "What the lesson teaches."],
      ["audience", "Audience", "Who the learners are and their level.", false],
      ["duration", "Duration", "How long the session lasts.", false],
    ],
    steps: [
      ["Objective", "Write one clear learning objective."],
      ["Flow", "Plan opening, instruction, practice, and close with timings."],
      ["Check", "Add a quick check for understanding."],
    ],
    guardrails: ["Fit the plan to the stated duration."],
    success: ["The objective is measurable.", "Timings add up to the duration."],
    examples: ["A 45-minute lesson on fractions for 10-year-olds."],
  },
  {
    id: "research-brief",
    name: "Research Brief",
    scope: "personal",
    description: "Organize a topic, summarize the evidence, and identify what is still uncertain or missing.",
    intent: "Summarise what is known about a topic and what remains uncertain.",
    when: "Use this when you need a grounded overview before deciding something.",
    inputs: [
      ["topic", "Topic", "The question or topic to research."],
      ["depth", "Depth", "Quick overview or thorough brief.", false],
    ],
    steps: [
      ["Frame", "Restate the question and its scope."],
      ["Gather", "Collect evidence from available sources and note where it came from."],
      ["Synthesize", "Summarise the findings and their strength."],
      ["Gaps", "List open questions and conflicting evidence."],
    ],
    guardrails: ["Cite sources for claims; mark unsupported statements as such."],
    success: ["Claims are tied to sources.", "Uncertainties are explicit."],
    examples: ["Brief me on heat pumps for older houses."],
  },
  {
    id: "resume-tailor",
    name: "Resume Tailor",
    scope: "personal",
    description: "Align your experience to a specific role, sharpen what matters, and avoid generic resume clutter.",
    intent: "Tailor a resume to one specific role.",
    when: "Use this before applying for a role.",
    inputs: [
      ["resume", "Resume", "Your current resume text."],
      ["job_description", "Job description", "The posting you are applying for."],
    ],
    steps: [
      ["Match", "Map the role's requirements to the resume's evidence."],
      ["Sharpen", "Rewrite bullets to show outcomes that matter for this role."],
      ["Trim", "Remove generic or irrelevant content."],
    ],
    guardrails: ["Never invent experience, titles, dates, or results."],
    success: ["Every key requirement is addressed or noted as a gap.", "Nothing untrue is added."],
    examples: ["Tailor my resume for this data analyst posting."],
  },
  {
    id: "customer-reply-drafting",
    name: "Customer Reply Drafting",
    scope: "personal",
    description:
      "Draft a calm, clear response that answers the question, protects the relationship, and avoids overpromising.",
    intent: "Draft a calm, clear customer reply that answers the question without overpromising.",
    when: "Use this for tricky or emotional customer messages.",
    inputs: [
      ["message", "Customer message", "The message you are replying to."],
      ["context", "Context", "Facts, policies, or limits that apply.", false],
    ],
    steps: [
      ["Understand", "Identify the customer's actual question and feeling."],
      ["Draft", "Answer directly and acknowledge the concern."],
      ["Check", "Remove promises the context does not support."],
    ],
    guardrails: [
      "Do not send anything; only draft.",
      "Do not promise refunds, dates, or fixes the context does not allow.",
    ],
    approvals: ["The user reviews the draft before it is sent."],
    success: ["The reply answers the question.", "No unsupported commitments."],
    examples: ["Draft a reply to this customer upset about a late delivery."],
  },
  {
    id: "content-repurposer",
    name: "Content Repurposer",
    scope: "personal",
    description: "Turn one source into several content formats without losing the core point or sounding repetitive.",
    intent: "Turn one piece of content into several formats that keep its core point.",
    when: "Use this after publishing something you want to reuse elsewhere.",
    inputs: [
      ["source", "Source content", "The text or summary to repurpose."],
      ["formats", "Formats", "Which formats you want (post, thread, newsletter...).", false],
    ],
    steps: [
      ["Core", "State the source's core point in one sentence."],
      ["Adapt", "Write each format in its own voice and length."],
      ["Vary", "Make sure the versions do not repeat each other word for word."],
    ],
    guardrails: ["Keep facts identical to the source."],
    success: ["Every format keeps the core point.", "Versions read differently."],
    examples: ["Turn this blog post into a short thread and a newsletter blurb."],
  },
  {
    id: "repo-onboarding",
    name: "Repo Onboarding",
    scope: "workspace",
    description:
      "Orient in a new repository, surface the main architecture signals, and establish a clean working map.",
    intent: "Orient in the current repository and produce a working map of its architecture.",
    when: "Use this when opening an unfamiliar repository.",
    inputs: [["focus", "Focus area", "A part of the code you care about most.", false]],
    steps: [
      ["Survey", "Read the README, build files, and top-level layout."],
      ["Entry points", "Find the main entry points and how the code is built and tested."],
      ["Map", "Summarise modules, their responsibilities, and how they connect."],
      ["Next", "Suggest where to start reading for the focus area."],
    ],
    guardrails: ["Read only; do not modify files.", "Stay inside the workspace."],
    success: ["The map names the main modules and entry points.", "Build and test commands are identified."],
    examples: ["Onboard me to this repository, focusing on the storage layer."],
  },
  {
    id: "bug-triage",
    name: "Bug Triage",
    scope: "workspace",
    description:
      "Investigate a regression methodically, narrow the suspect area, and stop at a defensible next action.",
    intent: "Investigate a bug methodically and stop at a defensible next action.",
    when: "Use this when a regression or bug report needs investigation.",
    inputs: [
      ["symptom", "Symptom", "What goes wrong and how to see it."],
      ["since", "Since when", "When it started or the last known good version.", false],
    ],
    steps: [
      ["Reproduce", "Find or write the shortest way to reproduce the symptom."],
      ["Narrow", "Narrow the suspect area using logs, history, and tests."],
      ["Hypothesis", "State the most likely cause with evidence."],
      ["Next action", "Propose the next action: a fix, a test, or more data."],
    ],
    guardrails: ["Do not change code before the cause is supported by evidence.", "Stay inside the workspace."],
    approvals: ["Ask before running commands that modify files or state."],
    success: ["The suspect area is named with evidence.", "The next action is concrete."],
    examples: ["Triage: exports fail with a timeout since yesterday's release."],
  },
  {
    id: "pr-review",
    name: "PR Review",
    scope: "workspace",
    description:
      "Review a change set for correctness, regression risk, and missing tests before deciding the next review action.",
    intent: "Review a change set for correctness, regression risk, and test coverage.",
    when: "Use this before approving or merging a change.",
    inputs: [["change", "Change set", "A branch, commit range, or pull request to review."]],
    steps: [
      ["Understand", "Read the change and its stated purpose."],
      ["Check", "Look for correctness issues, edge cases, and regression risk."],
      ["Tests", "Check that tests cover the change."],
      ["Verdict", "Recommend approve, request changes, or discuss, with reasons."],
    ],
    guardrails: ["Do not push, merge, or comment anywhere on the user's behalf."],
    success: ["Each finding points at a file and line.", "The verdict is justified."],
    examples: ["Review the changes on branch feature/cache."],
  },
  {
    id: "release-readiness",
    name: "Release Readiness",
    scope: "workspace",
    description:
      "Run a release-prep pass that focuses on verification, rollback awareness, and approval gates before launch.",
    intent: "Check that a release is verified, reversible, and approved before launch.",
    when: "Use this shortly before a release.",
    inputs: [["release", "Release", "The version or branch being released."]],
    steps: [
      ["Verify", "Confirm the build and tests pass and the changelog is complete."],
      ["Rollback", "Confirm how to roll back and that it was tried."],
      ["Gates", "List the approvals still needed."],
      ["Go or no-go", "Summarise readiness with blockers."],
    ],
    guardrails: ["Do not tag, publish, or deploy anything."],
    approvals: ["A person signs off before launch."],
    success: ["Blockers are listed.", "A rollback path is named."],
    examples: ["Is release 2.4.0 ready to ship?"],
  },
];

export const BUILTIN_TEMPLATES: readonly BuiltinTemplate[] = DEFS.map((d) => ({
  id: d.id,
  name: d.name,
  scope: d.scope,
  description: d.description,
  manifest: normalizeManifest({
    version: 1,
    intentSummary: d.intent,
    whenToUse: d.when,
    inputs: d.inputs.map(([key, label, description, required, type]) => ({
      key,
      label,
      description,
      required: required !== false,
      type: type ?? "string",
    })),
    steps: d.steps.map(([title, detail]) => ({ title, detail })),
    guardrails: d.guardrails,
    approvals: d.approvals ?? [],
    successCriteria: d.success,
    examples: d.examples,
  }),
}));

export const isBuiltinPlaybookId = (id: string): boolean => id.startsWith(BUILTIN_ID_PREFIX);
