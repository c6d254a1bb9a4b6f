// The service's RPC procedures as the page calls them: the inputs it sends, the results it reads.
import type { Client } from "@orpc/client"

type Procedure<TInput, TOutput> = Client<Record<never, never>, TInput, TOutput, Error>
type NoInput = void
type Empty = Record<string, never>

export type MatchingState = "finding" | "waitingConfirm" | "pairing" | "using" | "final"

export interface MatchingRecord {
  state: MatchingState
  context: {
    match?: { publicIP?: string }
    using?: { usingBalance: number; usingMinutes: number }
  }
}

export interface BillingAccount {
  balance: number
}

export interface PaymentLink {
  status: string
}

export interface NetClient {
  name: string
  mac: string
  lanIP: string
  publicIP?: string
  enable: boolean
}

/** The service's own identifier, only ever passed back to it. */
export type TodoId = string | number

export interface TodoItem {
  id: TodoId
  text: string
  completed: boolean
}

// A type alias, not an interface: the RPC client needs its index-signature compatibility.
export type ServiceClient = {
  matching: {
    getCurrent: Procedure<NoInput, MatchingRecord | null>
    startFinding: Procedure<Empty, unknown>
    cancelFinding: Procedure<Empty, unknown>
    confirmWaiting: Procedure<{ pin: number }, unknown>
    cancelWaiting: Procedure<Empty, unknown>
    stopUsing: Procedure<Empty, unknown>
  }
  billing: {
    billingAccount: Procedure<NoInput, BillingAccount>
    updateLatestBillingAccount: Procedure<NoInput, unknown>
    submitDeposit: Procedure<{ amount: number }, { checkoutUrl: string }>
    getLatestPaymentLink: Procedure<{ orderCode: string }, PaymentLink>
  }
  admin: {
    netclientList: Procedure<NoInput, NetClient[]>
    netclientCreate: Procedure<NetClient, unknown>
  }
  todo: {
    getAll: Procedure<NoInput, TodoItem[]>
    create: Procedure<{ text: string }, unknown>
    toggle: Procedure<{ id: TodoId; completed: boolean }, unknown>
    delete: Procedure<{ id: TodoId }, unknown>
  }
}
