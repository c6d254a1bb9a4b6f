import { createORPCClient } from "@orpc/client"
import { RPCLink } from "@orpc/client/fetch"
import { createTanstackQueryUtils } from "@orpc/tanstack-query"
import { SERVICE_ORIGIN } from "@/lib/settings"
import type { ServiceClient } from "./contract"
import { nativeFetch } from "./native-fetch"

export const rpcLink = new RPCLink({
  url: `${SERVICE_ORIGIN}/rpc`,
  fetch: (request, init) => nativeFetch(request, { ...init, credentials: "include" }),
})

const rpcClient: ServiceClient = createORPCClient<ServiceClient>(rpcLink)

export const orpc = createTanstackQueryUtils(rpcClient)
