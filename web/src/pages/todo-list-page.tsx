import { useMutation, useQuery } from "@tanstack/react-query"
import { LoaderCircle } from "lucide-react"
import { useState } from "react"
import { Button } from "@/components/ui/button"
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card"
import { Input } from "@/components/ui/input"
import { TodoItem } from "@/features/todos/todo-item"
import { orpc } from "@/lib/service/rpc"

export function TodoListPage() {
  const [text, setText] = useState("")
  const list = useQuery(orpc.todo.getAll.queryOptions())
  const refetch = () => void list.refetch()
  const create = useMutation(
    orpc.todo.create.mutationOptions({
      onSuccess: () => {
        refetch()
        setText("")
      },
    }),
  )
  const toggle = useMutation(orpc.todo.toggle.mutationOptions({ onSuccess: refetch }))
  const remove = useMutation(orpc.todo.delete.mutationOptions({ onSuccess: refetch }))
  const blank = text.trim() === ""

  return (
    <Card className="mx-auto my-10 w-full max-w-md">
      <CardHeader>
        <CardTitle>Todo List</CardTitle>
        <CardDescription>Manage your tasks efficiently</CardDescription>
      </CardHeader>
      <CardContent>
        <form
          className="mb-4 flex gap-2"
          onSubmit={(event) => {
            event.preventDefault()
            // Sent as typed: the blanks at its ends are part of the task.
            if (!blank) create.mutate({ text })
          }}
        >
          <Input
            type="text"
            value={text}
            onChange={(event) => setText(event.target.value)}
            placeholder="Add a new task..."
            disabled={create.isPending}
          />
          <Button type="submit" disabled={create.isPending || blank}>
            {create.isPending ? <LoaderCircle size={16} className="animate-spin" /> : "Add"}
          </Button>
        </form>
        {list.isLoading ? (
          <div className="flex justify-center py-4">
            <LoaderCircle size={24} className="animate-spin" />
          </div>
        ) : list.data?.length === 0 ? (
          <p className="text-center">No todos yet. Add one above!</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {list.data?.map((todo) => (
              <TodoItem
                key={todo.id}
                todo={todo}
                onToggle={() => toggle.mutate({ id: todo.id, completed: !todo.completed })}
                onDelete={() => remove.mutate({ id: todo.id })}
              />
            ))}
          </ul>
        )}
      </CardContent>
    </Card>
  )
}
