import copy from "copy-to-clipboard"
import { CheckCheck, Copy } from "lucide-react"
import { useState } from "react"
import { toast } from "sonner"
import { cn } from "@/lib/utils"

const COPIED_FOR_MS = 1000

/** A value with a copy control that appears on hover and confirms a copy for a second. */
export function CopyableText({ label, text, className }: { label?: string; text?: string; className?: string }) {
  const [hovered, setHovered] = useState(false)
  const [copied, setCopied] = useState(false)

  function onCopy() {
    // Each click runs its own timer; a later click neither cancels nor extends an earlier one.
    let expired = false
    setTimeout(() => {
      expired = true
      setCopied(false)
    }, COPIED_FOR_MS)
    // The clipboard answers later; an answer after this click's second has passed shows nothing.
    void copy(text ?? "")
      .catch(() => false)
      .then((done) => {
        if (!expired) setCopied(done)
      })
    toast("Coppied !")
  }

  return (
    <div
      className={cn("flex w-fit items-center gap-1", className)}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
    >
      {label && <span className="text-gray-500">{label}:</span>}
      <span className="font-semibold">{text}</span>
      {/* Always 14 px wide, so the row keeps its width when the icon comes and goes. */}
      <button type="button" aria-label="Copy" className="inline-flex h-[14px] w-[14px] cursor-pointer text-gray-500" onClick={onCopy}>
        {copied ? <CheckCheck size={14} /> : hovered ? <Copy size={14} /> : null}
      </button>
    </div>
  )
}
