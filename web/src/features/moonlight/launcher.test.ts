import { afterEach, describe, expect, test, vi } from "vitest"
import { buildStreamArgs, openLink, pairMoonlight, streamMoonlight, type StreamOptions } from "./launcher"

const FLAGS = [
  "audioOnHost",
  "multiController",
  "absoluteMouse",
  "mouseButtonsSwap",
  "touchscreenTrackpad",
  "gameOptimization",
  "backgroundGamepad",
  "reverseScrollDirection",
  "swapGamepadButtons",
  "quitAfter",
  "vsync",
  "framePacing",
  "muteOnFocusLoss",
  "keepAwake",
  "performanceOverlay",
  "hdr",
  "yuv444",
] as const
const FLAG_WORDS = [
  "audio-on-host",
  "multi-controller",
  "absolute-mouse",
  "mouse-buttons-swap",
  "touchscreen-trackpad",
  "game-optimization",
  "background-gamepad",
  "reverse-scroll-direction",
  "swap-gamepad-buttons",
  "quit-after",
  "vsync",
  "frame-pacing",
  "mute-on-focus-loss",
  "keep-awake",
  "performance-overlay",
  "hdr",
  "yuv444",
]
const every = (value: boolean) => Object.fromEntries(FLAGS.map((flag) => [flag, value])) as StreamOptions

const HEAD = ["stream", "10.0.0.7", "Desktop"]

describe("buildStreamArgs", () => {
  test.each<[string, StreamOptions, string[]]>([
    ["no options", {}, []],
    ["resolution 720", { resolution: "720" }, ["--720"]],
    ["resolution 1080", { resolution: "1080" }, ["--1080"]],
    ["resolution 1440", { resolution: "1440" }, ["--1440"]],
    ["resolution 4K", { resolution: "4K" }, ["--4K"]],
    ["resolution 4k is not a named one", { resolution: "4k" }, ["--resolution", "4k"]],
    ["any other resolution", { resolution: "1920x1080" }, ["--resolution", "1920x1080"]],
    ["an empty resolution", { resolution: "" }, []],
    ["zero numbers", { fps: 0, bitrate: 0, packetSize: 0 }, []],
    ["empty texts", { displayMode: "", videoCodec: "", videoDecoder: "", audioConfig: "", captureSystemKeys: "" }, []],
    [
      "every valued option, in order",
      { audioConfig: "5.1-surround", videoDecoder: "hardware", videoCodec: "HEVC", displayMode: "windowed", packetSize: 1392, bitrate: 20000, fps: 60 },
      ["--fps", "60", "--bitrate", "20000", "--packet-size", "1392", "--display-mode", "windowed", "--video-codec", "HEVC", "--video-decoder", "hardware", "--audio-config", "5.1-surround"],
    ],
    ["a fractional number as its shortest text", { fps: 59.94 }, ["--fps", "59.94"]],
    ["every flag true", every(true), FLAG_WORDS.map((word) => `--${word}`)],
    ["every flag false", every(false), FLAG_WORDS.map((word) => `--no-${word}`)],
    ["a flag left undefined", { hdr: undefined, vsync: false }, ["--no-vsync"]],
    ["capture keys alone", { captureSystemKeys: "always" }, ["--capture-system-keys", "always"]],
    [
      "capture keys after everything else",
      { captureSystemKeys: "fullscreen", yuv444: true, resolution: "720", fps: 30 },
      ["--720", "--fps", "30", "--yuv444", "--capture-system-keys", "fullscreen"],
    ],
    ["values go in unchecked", { videoCodec: "--hdr; rm -rf /" }, ["--video-codec", "--hdr; rm -rf /"]],
  ])("%s", (_, options, tail) => {
    expect(buildStreamArgs("10.0.0.7", "Desktop", options)).toEqual([...HEAD, ...tail])
  })
})

describe("native runs", () => {
  let calls: { command: string; args: Record<string, unknown> }[]
  function answer(result: (command: string) => Promise<unknown>) {
    calls = []
    window.__VELMORA_INVOKE__ = (command, args) => {
      calls.push({ command, args })
      return result(command)
    }
  }

  afterEach(() => {
    delete window.__VELMORA_INVOKE__
    vi.restoreAllMocks()
  })

  const DEFAULT_LIST = [...HEAD, "--1080", "--fps", "60", "--bitrate", "20000", "--audio-config", "stereo", "--multi-controller", "--no-quit-after", "--vsync"]

  test.each<[string, StreamOptions | undefined, string[]]>([
    ["the defaults", undefined, DEFAULT_LIST],
    ["vsync off", { vsync: false }, DEFAULT_LIST.map((arg) => (arg === "--vsync" ? "--no-vsync" : arg))],
    ["4K", { resolution: "4K" }, DEFAULT_LIST.map((arg) => (arg === "--1080" ? "--4K" : arg))],
    ["a default cleared by an unset field", { quitAfter: undefined }, DEFAULT_LIST.filter((arg) => arg !== "--no-quit-after")],
  ])("a stream with %s", async (_, options, list) => {
    answer(async () => "streamed")
    const log = vi.spyOn(console, "log").mockImplementation(() => {})
    await streamMoonlight("10.0.0.7", options)
    expect(calls).toEqual([{ command: "run_moonlight", args: { args: list } }])
    expect(log).toHaveBeenCalledWith("Moonlight stream output:", "streamed")
  })

  test("a link opens through open_link and passes a refusal on", async () => {
    answer(() => Promise.reject("refused"))
    await expect(openLink("https://velmora.example")).rejects.toBe("refused")
    expect(calls).toEqual([{ command: "open_link", args: { url: "https://velmora.example" } }])
  })

  test("a failed stream passes the rejection on and logs nothing", async () => {
    answer(() => Promise.reject("moonlight crashed"))
    const log = vi.spyOn(console, "log").mockImplementation(() => {})
    const error = vi.spyOn(console, "error").mockImplementation(() => {})
    await expect(streamMoonlight("h")).rejects.toBe("moonlight crashed")
    expect(log).not.toHaveBeenCalled()
    expect(error).not.toHaveBeenCalled()
  })

  test("a pair sends the four-element form and logs its output", async () => {
    answer(async () => "paired")
    const log = vi.spyOn(console, "log").mockImplementation(() => {})
    await expect(pairMoonlight("10.0.0.7", "4821")).resolves.toBe("paired")
    expect(calls).toEqual([{ command: "run_moonlight", args: { args: ["pair", "10.0.0.7", "--pin", "4821"] } }])
    expect(log).toHaveBeenCalledWith("Moonlight pair output:", "paired")
  })

  test("a failed pair writes the error line and still rejects", async () => {
    answer(() => Promise.reject("no such host"))
    const error = vi.spyOn(console, "error").mockImplementation(() => {})
    await expect(pairMoonlight("h", "1000")).rejects.toBe("no such host")
    expect(error).toHaveBeenCalledWith("Moonlight error:", "no such host")
  })
})
