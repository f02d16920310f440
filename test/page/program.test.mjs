// The real program in the browser fallback (no display: the page opens in
// "the browser", here chromium), with a workshop on the direct node that this
// test plays over loopback. The page runs on its own clock: these are the
// program's true time limits.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { freePort, launchChromium, sleep, until } from "./chromium.mjs";

const KUNDE = process.env.KUNDE_BIN;
const ARTIFACTS = process.env.ARTIFACTS || "test-artifacts";
const LSAN_SUPP = process.env.LSAN_SUPP || "";
assert.ok(KUNDE, "KUNDE_BIN must be set");
mkdirSync(ARTIFACTS, { recursive: true });

const CODE = "123456";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// One run of kunde in the window mode without a display. Its "browser" is a
// script that hands the page's address to the test.
class Program {
  static async start(t, { control } = {}) {
    const p = new Program();
    p.dir = mkdtempSync(path.join(os.tmpdir(), "kunde-page-"));
    p.port = await freePort();
    const bin = path.join(p.dir, "bin");
    mkdirSync(bin);
    p.urlFile = path.join(p.dir, "url");
    writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${p.urlFile}'\n`);
    chmodSync(path.join(bin, "xdg-open"), 0o700);
    p.state = path.join(p.dir, "state");
    const env = { ...process.env, PATH: bin + ":" + process.env.PATH, HOME: p.dir, XDG_CACHE_HOME: path.join(p.dir, "cache") };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    if (LSAN_SUPP) env.LSAN_OPTIONS = "suppressions=" + LSAN_SUPP;
    control ??= `direct://127.0.0.1:${p.port}?werkstatt=127.0.0.1`;
    p.proc = spawn(KUNDE, ["-code", CODE, "-authkey", "test", "-control", control, "-state", p.state], {
      env,
      stdio: ["ignore", "inherit", "inherit"],
    });
    p.exited = new Promise((resolve) => p.proc.once("exit", resolve));
    t.after(async () => {
      await p.page?.close();
      if (p.proc.exitCode === null && p.proc.signalCode === null) {
        p.proc.kill("SIGKILL");
        await p.exited;
      }
      rmSync(p.dir, { recursive: true, force: true });
    });
    await until(() => existsSync(p.urlFile) && readFileSync(p.urlFile, "utf8").includes("\n"), "the page's address");
    p.page = await browser.newPage({ viewport: { width: 480, height: 720 } });
    await p.page.goto(readFileSync(p.urlFile, "utf8").split("\n")[0]);
    await p.page.locator("#run").waitFor({ state: "visible" });
    return p;
  }
  log() {
    const f = path.join(this.state, "protokoll.txt");
    return existsSync(f) ? readFileSync(f, "utf8") : "";
  }
  text(sel) {
    return this.page.locator(sel).textContent();
  }
  hidden(sel) {
    return this.page.locator(sel).evaluate((e) => e.hidden || getComputedStyle(e).display === "none");
  }
  // Waits until the page, polled on its own, shows the heading.
  async title(want, ms = 30000) {
    await until(async () => (await this.text("#sTitle")) === want, "the heading " + want, ms);
  }
  shot(name) {
    return this.page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });
  }
}

// The workshop's control session over the direct node: it pings every 2 s
// while alive and reads everything the agent sends.
class Workshop {
  static async connect(port) {
    const w = new Workshop();
    w.sock = net.connect({ host: "127.0.0.1", port, localAddress: "127.0.0.1" });
    w.closed = new Promise((resolve) => w.sock.once("close", resolve));
    let buf = Buffer.alloc(0);
    let greeted = false;
    const ok = new Promise((resolve, reject) => {
      w.sock.on("data", (d) => {
        buf = Buffer.concat([buf, d]);
        if (!greeted) {
          const nl = buf.indexOf(10);
          if (nl < 0) return;
          const line = buf.subarray(0, nl + 1).toString();
          buf = buf.subarray(nl + 1);
          greeted = true;
          if (line === "OK\n") resolve();
          else reject(new Error("greeting answered " + JSON.stringify(line)));
        }
        buf = Buffer.alloc(0); // frames are not looked at
      });
      w.sock.once("error", reject);
    });
    w.sock.on("error", () => {});
    w.sock.write(`QZR1 CTRL ${CODE}\n`);
    await ok;
    w.timer = setInterval(() => w.frame("p", "hallo"), 2000);
    return w;
  }
  frame(type, text) {
    const payload = Buffer.from(text);
    const head = Buffer.alloc(5);
    head.writeUInt32BE(payload.length + 1, 0);
    head[4] = type.charCodeAt(0);
    if (!this.sock.destroyed) this.sock.write(Buffer.concat([head, payload]));
  }
  // Falls silent, connection open: as a link that has gone away.
  silence() {
    clearInterval(this.timer);
  }
  // Ends the session in order: its end first, then it reads to the agent's end.
  async close() {
    clearInterval(this.timer);
    this.sock.end();
    await this.closed;
  }
  destroy() {
    clearInterval(this.timer);
    this.sock.destroy();
  }
}

test("a workshop that falls silent for 45 s: the link shown as interrupted, never „Fertig“, no review; the technician back continues", async (t) => {
  const p = await Program.start(t);
  const w = await Workshop.connect(p.port);
  t.after(() => w.destroy());
  await until(async () => (await p.text("#s-qz small")) === "verbunden", "the technician connected");
  w.silence();
  const t0 = Date.now();
  let sawFertig = false;
  let sawReview = false;
  while (Date.now() - t0 < 45000) {
    sawFertig ||= (await p.text("#sTitle")) === "Fertig – vielen Dank!";
    sawReview ||= !(await p.hidden("#review"));
    await sleep(250);
  }
  assert.equal(sawFertig, false, "a lost link is no finished job");
  assert.equal(sawReview, false, "no review request for a lost link");
  assert.equal(await p.text("#sTitle"), "Verbindung zum Techniker unterbrochen");
  assert.match(await p.text("#sText"), /Zündung eingeschaltet, ENET-Kabel gesteckt/);
  assert.doesNotMatch(await p.text("#sText"), /abziehen|ausschalten/);
  assert.equal(await p.hidden("#steps"), false);
  assert.match(p.log(), /Verbindung zum Techniker unterbrochen \(20 s ohne Nachricht\)/);
  assert.doesNotMatch(p.log(), /Techniker hat die Sitzung beendet/);
  await p.shot("program-lost.png");

  // The technician comes back: the same session goes on, its time included.
  w.destroy();
  const back = await Workshop.connect(p.port);
  t.after(() => back.destroy());
  await until(async () => (await p.text("#s-qz small")) === "verbunden", "the technician back");
  assert.notEqual(await p.text("#sTitle"), "Verbindung zum Techniker unterbrochen");
  assert.equal(await p.hidden("#review"), true);
  assert.equal(await p.page.isDisabled("#ctext"), false, "the chat is open again");
  await p.shot("program-back.png");
});

test("a workshop that closes its connection: „Fertig“ and the review within 15 s", async (t) => {
  const p = await Program.start(t);
  const w = await Workshop.connect(p.port);
  await until(async () => (await p.text("#s-qz small")) === "verbunden", "the technician connected");
  const t0 = Date.now();
  await w.close();
  await p.title("Fertig – vielen Dank!", 15000);
  assert.ok(Date.now() - t0 < 15000);
  assert.equal(await p.hidden("#review"), false);
  assert.match(p.log(), /Techniker hat die Sitzung beendet/);
});

test("the customer's own end during a session: a neutral end, the chat stays in place, the log says who ended", async (t) => {
  const p = await Program.start(t);
  const w = await Workshop.connect(p.port);
  t.after(() => w.destroy());
  w.frame("C", "Guten Tag, ich beginne jetzt.");
  await p.page.locator("#verlauf .msg").waitFor();
  // The chat card, watched on every frame of the page from here on.
  await p.page.evaluate(() => {
    window.__chatGone = 0;
    const watch = () => {
      if (document.getElementById("chat").hidden) window.__chatGone++;
      requestAnimationFrame(watch);
    };
    watch();
  });
  await p.page.click("#endBtn");
  await p.page.click("#endYes");
  await p.title("Verbindung beendet");
  // In the browser the program ends after the end view; the page keeps it.
  await p.exited;
  await sleep(4000);
  assert.equal(await p.text("#sTitle"), "Verbindung beendet");
  assert.equal(await p.hidden("#weg"), true, "an end the customer chose is not a program gone");
  assert.equal(await p.hidden("#review"), true);
  assert.equal(await p.page.getAttribute("#badge", "class"), "badge aus");
  assert.equal(await p.page.evaluate(() => window.__chatGone), 0, "the chat card never left");
  assert.equal(await p.hidden("#chat"), false);
  assert.match(p.log(), /Kunde hat die Verbindung beendet/);
  assert.doesNotMatch(p.log(), /Techniker hat die Sitzung beendet/);
  await p.shot("program-customer-end.png");
});

test("the program killed under an open page: noticed within 10 s, every spinner stopped, no browser error text", async (t) => {
  const p = await Program.start(t);
  await until(async () => (await p.page.locator(".si.wait").count()) > 0, "a step that waits");
  p.proc.kill("SIGKILL");
  await p.exited;
  const t0 = Date.now();
  await p.page.click("#endBtn");
  await p.page.locator("#weg").waitFor({ state: "visible", timeout: 10000 });
  assert.ok(Date.now() - t0 < 10000);
  assert.match(await p.text("#weg"), /Das Programm läuft nicht mehr.*starten Sie das Programm bitte neu/s);
  assert.doesNotMatch(await p.page.evaluate(() => document.body.innerText), /fetch|Failed|NetworkError/i);
  assert.equal(await p.page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length), 0);
  await p.shot("program-gone.png");
});

test("a retry after a failed bring-up: plain words with a hint, and the first attempt's lines stay in the log", async (t) => {
  const p = await Program.start(t, { control: "direct://" }); // a node that cannot come up
  await p.page.locator("#retry").waitFor({ state: "visible" });
  assert.equal(await p.text("#sText"), "Keine Verbindung zu Quazeno®. Internet prüfen.");
  assert.equal(await p.hidden("#sHint"), false);
  assert.match(await p.text("#sHint"), /WLAN.*Hotspot.*Router/s);
  // The node's own reason is under „Technische Details“, not in the message.
  await p.page.click("#logBtn");
  await until(async () => /Netz: /.test(await p.text("#log")), "the reason in the technical details");
  await p.shot("program-bringup-failed.png");
  const first = p.log().match(/^\d\d:\d\d:\d\d  Netz: .*$/m);
  assert.ok(first, "the first attempt's reason is logged");

  await p.page.click("#retry");
  await until(() => (p.log().match(/Quazeno® Remote startet/g) || []).length === 2, "the second attempt's start in the log");
  const log = p.log();
  const at = log.indexOf(first[0]);
  const mark = log.indexOf("  Neuer Versuch\n");
  assert.ok(at >= 0 && mark > at, log);
  assert.ok(log.lastIndexOf("Quazeno® Remote startet") > mark, log);
});
