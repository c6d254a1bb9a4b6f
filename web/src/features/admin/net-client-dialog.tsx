import { useMutation } from "@tanstack/react-query"
import { LoaderCircle } from "lucide-react"
import { useId, useRef, useState } from "react"
import { Controller, useForm } from "react-hook-form"
import { toast } from "sonner"
import { Button } from "@/components/ui/button"
import { Dialog, DialogClose, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog"
import { Input } from "@/components/ui/input"
import { Label } from "@/components/ui/label"
import { Switch } from "@/components/ui/switch"
import type { NetClient } from "@/lib/service/contract"
import { failureMessage, queryClient } from "@/lib/service/query-client"
import { orpc } from "@/lib/service/rpc"

const TEXT_FIELDS = [
  { name: "name", label: "Name" },
  { name: "mac", label: "MAC Address" },
  { name: "lanIP", label: "LAN IP" },
  { name: "publicIP", label: "Public IP" },
] as const

function startValues(data: NetClient | undefined): NetClient {
  return {
    name: data?.name ?? "",
    mac: data?.mac ?? "",
    lanIP: data?.lanIP ?? "",
    publicIP: data?.publicIP ?? "",
    enable: data?.enable ?? true,
  }
}

/**
 * Creates a net client, or edits `data`: both go through the one create procedure. The values
 * are sent as they stand, with no checks. The caller removes the dialog in `onClose`.
 */
export function NetClientDialog({ data, onClose }: { data?: NetClient; onClose: () => void }) {
  const form = useForm<NetClient>({ defaultValues: startValues(data) })
  const save = useMutation(orpc.admin.netclientCreate.mutationOptions())
  const [busy, setBusy] = useState(false)
  // Enter in a field submits without the (disabled) button; the ref sees a run at once.
  const running = useRef(false)
  const id = useId()
  // The caller opens the dialog without a trigger of the kit's, so the kit knows nowhere to put
  // focus back when it goes: it goes back to what had it when the dialog came.
  const [opener] = useState(() => document.activeElement)

  async function submit(values: NetClient) {
    if (running.current) return
    running.current = true
    setBusy(true)
    try {
      await save.mutateAsync(values)
    } catch (failure) {
      // Back to idle with the values kept, so they can be corrected or the dialog cancelled.
      toast.error(failureMessage(failure))
      running.current = false
      setBusy(false)
      return
    }
    // Resolves once the list has been read again, whatever that read's outcome, so the list
    // already shows the stored state when the dialog goes.
    await queryClient.invalidateQueries({ queryKey: orpc.admin.netclientList.queryKey() })
    running.current = false
    setBusy(false)
    onClose()
  }

  return (
    <Dialog
      open
      onOpenChange={(open) => {
        if (!open && !running.current) onClose()
      }}
    >
      <DialogContent
        className="sm:max-w-[425px]"
        onCloseAutoFocus={(event) => {
          if (!(opener instanceof HTMLElement) || !opener.isConnected) return
          event.preventDefault()
          opener.focus()
        }}
      >
        <form className="grid gap-4" onSubmit={form.handleSubmit(submit)}>
          <DialogHeader>
            <DialogTitle>{data ? "Edit NetClient" : "Create NetClient"}</DialogTitle>
            <DialogDescription>description</DialogDescription>
          </DialogHeader>
          {TEXT_FIELDS.map(({ name, label }) => (
            <div key={name} className="grid gap-2">
              <Label htmlFor={`${id}-${name}`}>{label}</Label>
              <Input id={`${id}-${name}`} type="text" {...form.register(name)} />
            </div>
          ))}
          <div className="grid gap-2">
            <Label htmlFor={`${id}-enable`}>Enable</Label>
            <Controller
              control={form.control}
              name="enable"
              render={({ field }) => <Switch id={`${id}-enable`} checked={field.value} onCheckedChange={field.onChange} />}
            />
          </div>
          <DialogFooter>
            <DialogClose asChild>
              <Button type="button" variant="outline" disabled={busy}>
                Cancel
              </Button>
            </DialogClose>
            <Button type="submit" disabled={busy}>
              {busy ? <LoaderCircle className="animate-spin" /> : "Confirm"}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  )
}
