import { useQuery } from "@tanstack/react-query"

import { orpc } from "@/lib/service/rpc"
import { queryClient } from "@/lib/service/query-client"

/** The one reader of the PC session record, shared by the panel, "/using" and the balance. */
export function useCurrentMatching() {
  const currentMatchingQuery = useQuery(
    orpc.matching.getCurrent.queryOptions({ refetchInterval: () => 5000, staleTime: 5000, gcTime: 30000 }),
  )
  return { currentMatchingQuery, matching: currentMatchingQuery.data }
}

/** Re-reads the record; the screen follows the service's answer, never a local guess. */
export function refreshCurrentMatching(): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: orpc.matching.getCurrent.queryKey() })
}

/** Sends one request of the flow, then re-reads the record. A failure shows nothing and skips the re-read. */
export async function requestThenRefresh(request: () => Promise<unknown>): Promise<void> {
  try {
    await request()
  } catch {
    return
  }
  await refreshCurrentMatching()
}
