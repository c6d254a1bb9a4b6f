export function UsingPage() {
  return <p>UsingPage</p>
}
