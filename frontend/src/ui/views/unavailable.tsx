// A view whose features arrive later.
export function NotAvailableYet({ title }: { title: string }) {
  return (
    <section class="view view-unavailable" data-view-title={title}>
      <h2>{title}</h2>
      <p class="muted">{title} is not available yet.</p>
    </section>
  );
}

export function EmptyView({ title, text }: { title: string; text: string }) {
  return (
    <section class="view" data-view-title={title}>
      <h2>{title}</h2>
      <p class="muted">{text}</p>
    </section>
  );
}
