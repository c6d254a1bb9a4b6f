import { QueryCache, QueryClient } from "@tanstack/react-query"
import { toast } from "sonner"

/** The failure's message; the fetch bridge rejects with a bare text, which is its own message. */
export function failureMessage(failure: unknown): string {
  if (typeof failure === "string") return failure
  if (failure instanceof Error) return failure.message
  return String(failure)
}

// Runs once per query that has spent its retries; mutations report at their call sites.
function showQueryError(failure: unknown) {
  toast.error(`Error: ${failureMessage(failure)}`, {
    action: {
      label: "retry",
      onClick: () => {
        void queryClient.invalidateQueries()
      },
    },
  })
}

export const queryClient: QueryClient = new QueryClient({
  queryCache: new QueryCache({ onError: showQueryError }),
})
