import { Button } from "@/components/ui/button"
import { HStack } from "@/components/ui/hstack"
import type { NetClient } from "@/lib/service/contract"
import { CopyableText } from "./copyable-text"
import type { DataTableColumn } from "./data-table"

/** The net-client table's columns; `onEdit` opens the edit dialog on a row's record. */
export function netClientColumns(onEdit: (record: NetClient) => void): DataTableColumn<NetClient>[] {
  return [
    { accessorKey: "name", header: "Name" },
    {
      accessorKey: "mac",
      header: "MAC & LAN IP",
      cell: ({ row }) => (
        <div className="flex flex-col gap-1">
          <CopyableText label="MAC" text={row.original.mac} />
          <CopyableText label="LAN IP" text={row.original.lanIP} />
        </div>
      ),
    },
    {
      accessorKey: "publicIP",
      header: "Public IP",
      cell: ({ row }) => <CopyableText text={row.original.publicIP} />,
    },
    {
      id: "#action",
      header: "Actions",
      cell: ({ row }) => (
        <HStack>
          <Button onClick={() => onEdit(row.original)}>Edit</Button>
          {/* No procedure changes the flag alone; the edit dialog's switch is the way to do it. */}
          <Button>{row.original.enable ? "Disable" : "Enable"}</Button>
        </HStack>
      ),
    },
  ]
}
