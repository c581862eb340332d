// A view with nothing to show but one plain sentence.
export function EmptyView({ title, text }: { title: string; text: string }) {
  return (
    <section class="view" data-view-title={title}>
      <h2>{title}</h2>
      <p class="muted">{text}</p>
    </section>
  );
}
