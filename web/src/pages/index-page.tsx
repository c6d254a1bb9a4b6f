export function IndexPage() {
  return <p>IndexPage</p>
}
