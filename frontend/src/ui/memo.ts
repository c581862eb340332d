// A component drawn again only when one of its props changed (compared one by one with ===). The
// compatibility layer has one too, but loading it changes how every element's events are handled.
import { h, type Component, type FunctionComponent } from "preact";

export function memo<P extends object>(inner: FunctionComponent<P>): FunctionComponent<P> {
  function changed(this: Component<P>, next: P): boolean {
    const now = this.props as Record<string, unknown>;
    const after = next as Record<string, unknown>;
    for (const k in now) if (k !== "children" && !(k in after)) return true;
    for (const k in after) if (k !== "children" && now[k] !== after[k]) return true;
    return false;
  }
  function Memo(this: Component<P>, props: P) {
    this.shouldComponentUpdate = changed;
    return h(inner, props);
  }
  Memo.displayName = `Memo(${inner.displayName ?? inner.name})`;
  return Memo as FunctionComponent<P>;
}
