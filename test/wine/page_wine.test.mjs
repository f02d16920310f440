// kunde.exe under Wine in its browser fallback, with the page in chromium:
// the page that notices its program is gone, and the closed tab that leaves
// no program behind. The Wine prefix is the suite's (KUNDE_WINE_PREFIX).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { freePort, launchChromium, sleep, until as untilFor } from "../page/chromium.mjs";

const EXE = process.env.KUNDE_EXE;
const PREFIX = process.env.KUNDE_WINE_PREFIX;
const ARTIFACTS = process.env.ARTIFACTS || "test-artifacts";
assert.ok(EXE && PREFIX, "KUNDE_EXE and KUNDE_WINE_PREFIX must be set");
mkdirSync(ARTIFACTS, { recursive: true });

// Wine is slower to start than the Linux program.
const until = (fn, what, ms = 60000) => untilFor(fn, what, ms);
const winPath = (p) => "Z:" + p.replaceAll("/", "\\");

// Wine on the suite's prefix, without a display; its session started once.
const wineEnv = {
  ...process.env,
  WINEPREFIX: PREFIX,
  WINEARCH: "win64",
  WINEDEBUG: "-all",
  WINEDLLOVERRIDES: "mscoree,mshtml=;winemenubuilder.exe=d",
};
delete wineEnv.DISPLAY;
delete wineEnv.WAYLAND_DISPLAY;

let browser;
before(async () => {
  execFileSync("wine", ["cmd", "/c", "exit"], { env: wineEnv, stdio: "ignore" });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  try {
    execFileSync("wineserver", ["-k"], { env: wineEnv, stdio: "ignore" });
  } catch {
    // no session left
  }
});

// kunde.exe in the window mode; its page, handed to "the browser" (a
// recording xdg-open behind Wine's rundll32), opened in chromium.
async function startProgram(t, args, extraEnv = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "kunde-wine-page-"));
  const bin = path.join(dir, "bin");
  mkdirSync(bin);
  const urlFile = path.join(dir, "url");
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${urlFile}'\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o700);
  const env = { ...wineEnv, ...extraEnv, PATH: bin + ":" + process.env.PATH };
  const proc = spawn("wine", ["cmd", "/c", winPath(EXE), "-state", winPath(path.join(dir, "Jürgen Müller")), ...args], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => proc.once("exit", (code) => resolve(code)));
  const page = await browser.newPage({ viewport: { width: 480, height: 720 } });
  t.after(async () => {
    await page.close().catch(() => {});
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill("SIGKILL");
      await exited;
    }
    rmSync(dir, { recursive: true, force: true });
  });
  await until(() => existsSync(urlFile) && readFileSync(urlFile, "utf8").includes("\n"), "the page's address");
  await page.goto(readFileSync(urlFile, "utf8").split("\n")[0]);
  return { page, exited, stderr: () => err, running: () => proc.exitCode === null && proc.signalCode === null };
}

test("the program gone under its page: the page says so within 10 s, in German, with nothing turning", async (t) => {
  const port = await freePort();
  const p = await startProgram(t, ["-code", "123456", "-authkey", "test", "-control",
    `direct://127.0.0.1:${port}?werkstatt=127.0.0.1`]);
  await p.page.locator("#run").waitFor({ state: "visible", timeout: 60000 });
  // Ended the hard way (as by the task manager): nothing of it says goodbye.
  execFileSync("wine", ["taskkill", "/f", "/im", "kunde.exe"], { env: wineEnv, stdio: "ignore" });
  await p.exited;
  const t0 = Date.now();
  await p.page.locator("#weg").waitFor({ state: "visible", timeout: 10000 });
  assert.ok(Date.now() - t0 < 10000);
  assert.match(await p.page.locator("#weg").textContent(), /Das Programm läuft nicht mehr.*starten Sie das Programm bitte neu/s);
  assert.doesNotMatch(await p.page.evaluate(() => document.body.innerText), /fetch|Failed|NetworkError/i);
  assert.equal(await p.page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length), 0);
  await p.page.screenshot({ path: path.join(ARTIFACTS, "wine-program-gone.png"), fullPage: true });
});

test("the closed tab at the code entry: kunde.exe ends by itself with exit code 0", async (t) => {
  const p = await startProgram(t, [], { KUNDE_OHNE_SEITE_MS: "3000" });
  await p.page.locator("#start").waitFor({ state: "visible", timeout: 60000 });
  // The open page keeps it running.
  await sleep(6000);
  assert.ok(p.running(), "ended under its open page: " + p.stderr());
  await p.page.close();
  const code = await Promise.race([p.exited, sleep(60000).then(() => "still running")]);
  assert.equal(code, 0, "after the tab was closed: " + p.stderr());
});
