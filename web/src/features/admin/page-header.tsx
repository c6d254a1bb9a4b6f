import type { ReactNode } from "react"

export function PageHeader({ title, rightEl }: { title: ReactNode; rightEl?: ReactNode }) {
  return (
    <div className="mb-6 flex items-center gap-4">
      <h1 className="flex-1 text-2xl font-semibold">{title}</h1>
      {rightEl}
    </div>
  )
}
