import assert from "node:assert/strict"
import { mkdirSync, writeFileSync, readFileSync, existsSync, rmSync } from "node:fs"
import path from "node:path"
import { after, before, beforeEach, describe, test } from "node:test"
import { BUILD_DIR, ORIGIN, startSession, until } from "./lib/driver.mjs"

// The desktop's default handler for web and mail links, replaced by a recorder: the Moonlight
// double, which appends the address it was started with to a log.
const RECORDER = path.join(BUILD_DIR, "e2e-app", "resources", "squashfs-win64", "moonlight.exe")

function registerRecorder(home) {
  mkdirSync(path.join(home, ".local/share/applications"), { recursive: true })
  mkdirSync(path.join(home, ".config"), { recursive: true })
  const schemes = ["http", "https", "mailto", "tel", "ftp", "file"]
  writeFileSync(
    path.join(home, ".local/share/applications/velmora-link-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nNoDisplay=true\nExec="${RECORDER}" %u\n` +
      `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join("")}\n`,
  )
  writeFileSync(
    path.join(home, ".config/mimeapps.list"),
    `[Default Applications]\n${schemes.map((s) => `x-scheme-handler/${s}=velmora-link-recorder.desktop`).join("\n")}\n`,
  )
}

describe("links the opener takes over", () => {
  let run
  let openedLog
  const opened = () =>
    existsSync(openedLog)
      ? readFileSync(openedLog, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line).argv[1])
      : []

  before(async () => {
    run = await startSession({
      prepareHome: (home) => {
        registerRecorder(home)
        openedLog = path.join(home, "opened.log")
      },
      // The program's environment is the driver's: the recorder writes to this run's log.
      env: (home) => ({ MOONLIGHT_DOUBLE_LOG: path.join(home, "opened.log") }),
    })
  })
  after(async () => {
    await run?.stop()
  })
  // The program's page with a strip of links over it.
  async function showLinks() {
    // The links go into the new document, not into the one the navigation replaces.
    await run.session.load(`${ORIGIN}/todos`)
    await run.session.execute(`
      document.body.insertAdjacentHTML("beforeend", \`
        <div id="links" style="position:fixed;top:0;left:0;z-index:99999;background:#fff">
          <a id="plain" href="https://velmora.example/plain">plain</a>
          <a id="blank" target="_blank" href="https://velmora.example/blank">blank</a>
          <a id="mail" target="_blank" href="mailto:help@velmora.example">mail</a>
          <a id="ftp" target="_blank" href="ftp://velmora.example/file">ftp</a>
          <a id="inner" href="https://velmora.example/inner"><span id="inner-span">inner</span></a>
        </div>\`);
      window.__clicks = [];
      window.addEventListener("click", (e) => window.__clicks.push({ id: e.target.id, prevented: e.defaultPrevented }));
      window.addEventListener("beforeunload", () => { window.__left = true });`)
  }

  beforeEach(async () => {
    rmSync(openedLog, { force: true })
    await showLinks()
  })

  async function clickWith(id, key) {
    const element = await run.session.find(`#${id}`)
    const origin = { "element-6066-11e4-a52e-4f735466cecf": element }
    const keys = key ? [{ type: "keyDown", value: key }] : []
    await run.session.actions([
      { type: "key", id: "keyboard", actions: [...keys, { type: "pause", duration: 0 }, { type: "pause", duration: 0 }, ...(key ? [{ type: "keyUp", value: key }] : [])] },
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin, x: 0, y: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ])
  }

  const CONTROL = "\uE009"
  const SHIFT = "\uE008"
  const META = "\uE03D"
  const ALT = "\uE00A"

  test("target _blank, Ctrl-click and Shift-click open with the system handler and stay", async () => {
    for (const [id, key, url] of [
      ["blank", null, "https://velmora.example/blank"],
      ["plain", CONTROL, "https://velmora.example/plain"],
      ["inner-span", SHIFT, "https://velmora.example/inner"],
      ["mail", null, "mailto:help@velmora.example"],
    ]) {
      rmSync(openedLog, { force: true })
      await clickWith(id, key)
      await until(`${id} opened`, () => opened().includes(url), { timeout: 15000 })
      assert.equal(await run.session.url(), `${ORIGIN}/todos`, id)
      const clicks = await run.session.execute("return window.__clicks")
      assert.equal(clicks.at(-1).prevented, true, id)
    }
  })

  test("plain clicks, Meta or Alt, and other schemes are left to the page", async () => {
    for (const [id, key] of [
      ["ftp", null],
      ["blank", META],
      ["blank", ALT],
    ]) {
      await clickWith(id, key)
      const clicks = await run.session.execute("return window.__clicks")
      assert.equal(clicks.at(-1).prevented, false, `${id} ${key}`)
    }
    await clickWith("plain", null)
    await until("the page to follow the plain link", async () => (await run.session.url()) !== `${ORIGIN}/todos`, { timeout: 15000 }).catch(() => {})
    // A link opened after them all, and none of them: anything the clicks above had handed over is in the log before it.
    await showLinks()
    await clickWith("mail", null)
    await until("the last link opened", () => opened().includes("mailto:help@velmora.example"))
    assert.deepEqual(opened(), ["mailto:help@velmora.example"])
  })
})
