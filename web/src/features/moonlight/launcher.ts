import { invoke } from "@/lib/native/bridge"

/** One Moonlight command line, handed element for element to the program unchanged. */
export type MoonlightArgList = string[]

export interface StreamOptions {
  resolution?: string
  fps?: number
  bitrate?: number
  packetSize?: number
  displayMode?: string
  videoCodec?: string
  videoDecoder?: string
  audioConfig?: string
  audioOnHost?: boolean
  multiController?: boolean
  absoluteMouse?: boolean
  mouseButtonsSwap?: boolean
  touchscreenTrackpad?: boolean
  gameOptimization?: boolean
  backgroundGamepad?: boolean
  reverseScrollDirection?: boolean
  swapGamepadButtons?: boolean
  quitAfter?: boolean
  vsync?: boolean
  framePacing?: boolean
  muteOnFocusLoss?: boolean
  keepAwake?: boolean
  performanceOverlay?: boolean
  hdr?: boolean
  yuv444?: boolean
  captureSystemKeys?: string
}

export const STREAM_DEFAULTS: Readonly<StreamOptions> = Object.freeze({
  resolution: "1080",
  fps: 60,
  bitrate: 20000,
  vsync: true,
  multiController: true,
  audioConfig: "stereo",
  quitAfter: false,
})

// Moonlight knows these four by their own switch; any other value goes through --resolution.
const NAMED_RESOLUTIONS = new Set(["720", "1080", "1440", "4K"])

const VALUED_OPTIONS: readonly [keyof StreamOptions, string][] = [
  ["fps", "--fps"],
  ["bitrate", "--bitrate"],
  ["packetSize", "--packet-size"],
  ["displayMode", "--display-mode"],
  ["videoCodec", "--video-codec"],
  ["videoDecoder", "--video-decoder"],
  ["audioConfig", "--audio-config"],
]

const FLAG_OPTIONS: readonly [keyof StreamOptions, string][] = [
  ["audioOnHost", "audio-on-host"],
  ["multiController", "multi-controller"],
  ["absoluteMouse", "absolute-mouse"],
  ["mouseButtonsSwap", "mouse-buttons-swap"],
  ["touchscreenTrackpad", "touchscreen-trackpad"],
  ["gameOptimization", "game-optimization"],
  ["backgroundGamepad", "background-gamepad"],
  ["reverseScrollDirection", "reverse-scroll-direction"],
  ["swapGamepadButtons", "swap-gamepad-buttons"],
  ["quitAfter", "quit-after"],
  ["vsync", "vsync"],
  ["framePacing", "frame-pacing"],
  ["muteOnFocusLoss", "mute-on-focus-loss"],
  ["keepAwake", "keep-awake"],
  ["performanceOverlay", "performance-overlay"],
  ["hdr", "hdr"],
  ["yuv444", "yuv444"],
]

/** The stream form of the command line; values go in unchecked, Moonlight judges them. */
export function buildStreamArgs(host: string, appName: string, options: StreamOptions): MoonlightArgList {
  const args: MoonlightArgList = ["stream", host, appName]
  const { resolution, captureSystemKeys } = options
  if (resolution) {
    if (NAMED_RESOLUTIONS.has(resolution)) args.push(`--${resolution}`)
    else args.push("--resolution", resolution)
  }
  for (const [field, option] of VALUED_OPTIONS) {
    const value = options[field]
    if (value !== undefined && value !== null && value !== 0 && value !== "") args.push(option, String(value))
  }
  for (const [field, word] of FLAG_OPTIONS) {
    const value = options[field]
    if (value === true) args.push(`--${word}`)
    else if (value === false) args.push(`--no-${word}`)
  }
  if (captureSystemKeys) args.push("--capture-system-keys", captureSystemKeys)
  return args
}

function runMoonlight(args: MoonlightArgList): Promise<string> {
  return invoke("run_moonlight", { args })
}

/** Pairs with the PC; settles when the Moonlight process ends. */
export async function pairMoonlight(host: string, pin: string): Promise<string> {
  try {
    const output = await runMoonlight(["pair", host, "--pin", pin])
    console.log("Moonlight pair output:", output)
    return output
  } catch (failure) {
    console.error("Moonlight error:", failure)
    throw failure
  }
}

/** Streams the PC's desktop; the caller's fields replace the defaults, unset ones included. */
export async function streamMoonlight(host: string, options?: StreamOptions): Promise<void> {
  const merged: StreamOptions = { ...STREAM_DEFAULTS, ...options }
  const output = await runMoonlight(buildStreamArgs(host, "Desktop", merged))
  console.log("Moonlight stream output:", output)
}

export async function openLink(url: string): Promise<void> {
  await invoke("open_link", { url })
}
