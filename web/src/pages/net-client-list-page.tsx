export function NetClientListPage() {
  return <p>NetClientListPage</p>
}
