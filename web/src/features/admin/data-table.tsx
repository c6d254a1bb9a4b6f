import { tableFeatures, useTable, type ColumnDef, type RowData } from "@tanstack/react-table"
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table"

// The core row model only: no sorting, filtering, paging, grouping, visibility or selection.
export const dataTableFeatures = tableFeatures({})

export type DataTableColumn<TData extends RowData> = ColumnDef<typeof dataTableFeatures, TData, any>

export function DataTable<TData extends RowData>({ columns, data }: { columns: DataTableColumn<TData>[]; data: TData[] }) {
  const table = useTable({ features: dataTableFeatures, columns, data })
  const rows = table.getRowModel().rows
  return (
    <div className="rounded-md border">
      <Table>
        <TableHeader>
          {table.getHeaderGroups().map((group) => (
            <TableRow key={group.id}>
              {group.headers.map((header) => (
                <TableHead key={header.id}>{header.isPlaceholder ? null : <table.FlexRender header={header} />}</TableHead>
              ))}
            </TableRow>
          ))}
        </TableHeader>
        <TableBody>
          {rows.length ? (
            rows.map((row) => (
              <TableRow key={row.id}>
                {row.getAllCells().map((cell) => (
                  <TableCell key={cell.id}>
                    <table.FlexRender cell={cell} />
                  </TableCell>
                ))}
              </TableRow>
            ))
          ) : (
            <TableRow>
              <TableCell colSpan={columns.length} className="h-24 text-center">
                No results.
              </TableCell>
            </TableRow>
          )}
        </TableBody>
      </Table>
    </div>
  )
}
