import { useQuery } from "@tanstack/react-query"
import { useMemo, useState } from "react"
import { Button } from "@/components/ui/button"
import { HStack } from "@/components/ui/hstack"
import { netClientColumns } from "@/features/admin/columns"
import { DataTable } from "@/features/admin/data-table"
import { NetClientDialog } from "@/features/admin/net-client-dialog"
import { PageHeader } from "@/features/admin/page-header"
import { SessionGuard } from "@/features/account/session-guard"
import type { NetClient } from "@/lib/service/contract"
import { orpc } from "@/lib/service/rpc"

const NO_RECORDS: NetClient[] = []

export function NetClientListPage() {
  // Subscribed on mount, whatever the session: the service decides who may read the list.
  const list = useQuery(orpc.admin.netclientList.queryOptions())
  const [creating, setCreating] = useState(false)
  const [editing, setEditing] = useState<NetClient | null>(null)
  const columns = useMemo(() => netClientColumns(setEditing), [])

  return (
    <SessionGuard placeholder="Loading...">
      <div className="container mx-auto my-10">
        <PageHeader
          title="NetClient List"
          rightEl={
            <HStack>
              <Button onClick={() => setCreating(true)}>New</Button>
            </HStack>
          }
        />
        <DataTable columns={columns} data={list.data ?? NO_RECORDS} />
        {creating && <NetClientDialog onClose={() => setCreating(false)} />}
        {editing && <NetClientDialog data={editing} onClose={() => setEditing(null)} />}
      </div>
    </SessionGuard>
  )
}
