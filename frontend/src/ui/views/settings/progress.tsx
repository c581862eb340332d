// Pieces the service and local AI pages share: the install progress of services, and a progress line.
import { useEffect, useMemo } from "preact/hooks";
import { ServiceProgressStore, type ServiceProgress } from "../../../shell";
import { useServices } from "../../context";

// The application's store of service progress; a view rendered without it keeps its own.
export function useServiceProgress(): ServiceProgressStore {
  const { serviceProgress, transport } = useServices();
  const own = useMemo(() => (serviceProgress ? null : new ServiceProgressStore()), [serviceProgress]);
  useEffect(() => {
    if (!own) return;
    const offs = [
      transport.listen("local-ai:progress", ({ payload }) => own.apply("local-ai:progress", payload)),
      transport.listen("managed-service:progress", ({ payload }) => own.apply("managed-service:progress", payload)),
    ];
    return () =>
      offs.forEach(
        (p) =>
          void p.then(
            (off) => off(),
            () => {},
          ),
      );
  }, [own]);
  return serviceProgress ?? own!;
}

// A share from 0 to 1 as a whole percentage, or null when there is none.
export const percent = (share: number | null | undefined): number | null =>
  typeof share === "number" && Number.isFinite(share) ? Math.round(Math.min(1, Math.max(0, share)) * 100) : null;

export function ProgressLine({
  progress,
  class: cls,
}: {
  progress: Pick<ServiceProgress, "message" | "progress" | "stage">;
  class?: string;
}) {
  const pct = percent(progress.progress);
  return (
    <div class={`progress-line ${cls ?? ""}`} role="status" data-stage={progress.stage ?? undefined}>
      <span>{progress.message || progress.stage || "Working…"}</span>
      {pct !== null && (
        <progress max={100} value={pct}>
          {pct}%
        </progress>
      )}
      {pct !== null && <span class="muted">{pct}%</span>}
    </div>
  );
}
