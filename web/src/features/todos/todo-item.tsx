import { Trash2 } from "lucide-react"
import { Button } from "@/components/ui/button"
import { Checkbox } from "@/components/ui/checkbox"
import type { TodoItem as Todo } from "@/lib/service/contract"
import { cn } from "@/lib/utils"

/**
 * One task. The checkbox shows the list as last read: a click asks for the change and the box
 * follows once the list has been read again.
 */
export function TodoItem({ todo, onToggle, onDelete }: { todo: Todo; onToggle: () => void; onDelete: () => void }) {
  const boxId = `todo-${todo.id}`
  return (
    <li className="flex items-center justify-between rounded-md border p-2">
      <div className="flex items-center gap-2">
        <Checkbox id={boxId} checked={todo.completed} onCheckedChange={onToggle} />
        <label htmlFor={boxId} className={cn("cursor-pointer", todo.completed && "line-through")}>
          {todo.text}
        </label>
      </div>
      <Button variant="ghost" size="icon" aria-label="Delete todo" onClick={onDelete}>
        <Trash2 size={16} />
      </Button>
    </li>
  )
}
