export function TodoListPage() {
  return <p>TodoListPage</p>
}
