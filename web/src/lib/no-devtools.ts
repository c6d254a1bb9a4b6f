// Takes the place of the form library's developer-tool client: the program ships no developer
// tools, and that client would otherwise keep calling out for one and queue every form state.
export class EventClient {
  constructor(_options: { pluginId: string; debug?: boolean; enabled?: boolean; reconnectEveryMs?: number }) {}

  emit(_eventSuffix: string, _payload: unknown): void {}

  on(_eventSuffix: string, _listener: (event: unknown) => void, _options?: unknown): () => void {
    return () => {}
  }
}
