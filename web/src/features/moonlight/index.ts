export { buildStreamArgs, openLink, pairMoonlight, STREAM_DEFAULTS, streamMoonlight } from "./launcher"
export type { MoonlightArgList, StreamOptions } from "./launcher"
