// The customer page in headless chromium against the real UI server
// (page_server), with the page's clock under the test's control.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const SERVER = process.env.PAGE_SERVER;
const REVIEW_URL = process.env.REVIEW_URL;
const PHONE = process.env.SUPPORT_PHONE;
const ARTIFACTS = process.env.ARTIFACTS || "test-artifacts";
assert.ok(SERVER && REVIEW_URL && PHONE, "PAGE_SERVER, REVIEW_URL and SUPPORT_PHONE must be set");
mkdirSync(ARTIFACTS, { recursive: true });

// Flags that keep chromium off the network and quiet.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-default-apps",
  "--disable-sync",
  "--disable-domain-reliability",
  "--disable-client-side-phishing-detection",
  "--disable-breakpad",
  "--no-first-run",
  "--no-default-browser-check",
  "--metrics-recording-only",
  "--no-pings",
  "--autoplay-policy=no-user-gesture-required",
  "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions",
];

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
});
after(async () => {
  await browser?.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One page_server process: set statuses and outcomes, read the action calls.
class Server {
  constructor() {
    this.proc = spawn(SERVER, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.actions = [];
    this.waiters = [];
    this.url = new Promise((resolve) => (this.gotUrl = resolve));
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      if (line.startsWith("URL ")) this.gotUrl(line.slice(4));
      else if (line === "OK") this.waiters.shift()?.();
      else if (line.startsWith("ACTION ")) {
        const rest = line.slice(7);
        const sp = rest.indexOf(" ");
        this.actions.push({ name: rest.slice(0, sp), fields: JSON.parse(rest.slice(sp + 1)) });
      }
    });
  }
  send(cmd) {
    return new Promise((resolve) => {
      this.waiters.push(resolve);
      this.proc.stdin.write(JSON.stringify(cmd) + "\n");
    });
  }
  calls(name) {
    return this.actions.filter((a) => a.name === name);
  }
  close() {
    this.proc.stdin.end();
    this.proc.kill();
  }
}

// A page on a fresh server, with its clock installed and paused, and the log
// box open: every status carries a sequence mark in its log, so the test can
// tell when a poll that read the newest status has been drawn.
async function open(t, first, { clock = true } = {}) {
  const srv = new Server();
  const page = await browser.newPage({ viewport: { width: 480, height: 720 } });
  await page.addInitScript(() => {
    window.__osc = 0;
    const orig = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function () {
      window.__osc++;
      return orig.call(this);
    };
  });
  t.after(async () => {
    await page.close();
    srv.close();
  });
  let seq = 0;
  let current = first;
  const publish = () => {
    seq++;
    return srv.send({ status: { ...current, log: [...(current.log || []), `seq ${seq}`] } });
  };
  const ctl = {
    srv,
    page,
    // Sets the status; the next poll draws it.
    async status(s) {
      current = s;
      await publish();
    },
    // Advances the page's clock by ms (firing its polls) and waits until a
    // poll that started after this call has been drawn.
    async run(ms = 700) {
      await publish();
      if (clock) await page.clock.runFor(ms);
      await waitFor(page, (want) => document.getElementById("log").textContent.endsWith(want), `seq ${seq}`);
    },
    text: (sel) => page.locator(sel).textContent(),
    hidden: (sel) => page.locator(sel).evaluate((e) => e.hidden || getComputedStyle(e).display === "none"),
  };
  if (clock) {
    await page.clock.install({ time: new Date("2026-12-16T10:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T10:00:01Z"));
  }
  await ctl.status(first);
  await page.goto(await srv.url);
  if (first.code) {
    await page.click("#logBtn");
    await ctl.run();
  }
  return ctl;
}

// Bounded generously: under a loaded CI machine the sanitizer-built server and
// chromium can take seconds to answer a burst of polls.
async function waitFor(page, fn, arg, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + fn.toString() + " " + (arg ?? ""));
    await sleep(25);
  }
}

const live = (over = {}) => ({
  code: "123456",
  netz: true,
  adapter: "eth0",
  cars: [{ ip: "169.254.1.2", vin: "WBA12345678901234" }],
  werkstatt: true,
  tcp: 0,
  fehler: "",
  ...over,
});

const chat = (von, text, zeit = "10:00") => ({ von, text, zeit });

test("start form: digits only, six of them, errors from the server", async (t) => {
  const c = await open(t, { code: "" }, { clock: false });
  const { page, srv } = c;
  await page.locator("#start").waitFor({ state: "visible" });
  assert.equal(await c.hidden("#run"), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "code");
  await page.screenshot({ path: path.join(ARTIFACTS, "page-start.png") });

  await page.locator("#code").pressSequentially("12a34b56");
  assert.equal(await page.inputValue("#code"), "123456");

  await page.fill("#code", "12345");
  await page.click("#go");
  assert.equal(await c.text("#startErr"), "Bitte die 6 Ziffern des Auftragscodes eingeben.");
  await sleep(200);
  assert.equal(srv.calls("start").length, 0, "no request for five digits");

  await srv.send({ fail: { start: "Der Auftragscode ist nicht bekannt." } });
  await page.fill("#code", "654321");
  await page.press("#code", "Enter");
  await waitFor(page, () => document.getElementById("startErr").textContent !== "");
  assert.equal(await c.text("#startErr"), "Der Auftragscode ist nicht bekannt.");
  assert.equal(await c.text("#go"), "Verbinden");
  assert.equal(await page.isEnabled("#go"), true);
  assert.deepEqual(srv.calls("start").at(-1).fields, { code: "654321" });

  await srv.send({ fail: { start: "" } });
  await page.click("#go");
  await waitFor(page, () => document.getElementById("go").textContent === "Verbinde …");
  assert.equal(await page.isEnabled("#go"), false);
  assert.equal(await c.text("#startErr"), "");

  // The next poll with a code switches to the run view; without one, back.
  await c.status({ code: "654321", netz: false });
  await page.locator("#run").waitFor({ state: "visible" });
  assert.equal(await c.text("#fcode"), "654321");
  assert.equal(await c.hidden("#start"), true);
  await c.status({ code: "" });
  await page.locator("#start").waitFor({ state: "visible" });
});

test("session ends only after more than 8 s without the technician", async (t) => {
  const c = await open(t, live());
  const { page, srv } = c;
  assert.equal(await c.text("#sTitle"), "Quazeno® arbeitet an Ihrem Fahrzeug");
  assert.equal(await c.text("#s-qz small"), "verbunden");

  await c.run(7000);
  assert.match(await c.text("#meta"), /Verbunden\s*Sitzung 0:07/);

  await c.status(live({ werkstatt: false }));
  await c.run(700); // the drop is seen here
  await c.run(8000);
  assert.notEqual(await c.text("#sTitle"), "Fertig – vielen Dank!");
  assert.equal(await c.hidden("#review"), true);
  assert.equal(await c.hidden("#steps"), false);
  assert.equal(await c.text("#s-qz small"), "wird verbunden …");
  assert.equal(await page.getAttribute("#l2", "class"), "link wait");

  await c.run(700);
  assert.equal(await c.text("#sTitle"), "Fertig – vielen Dank!");
  assert.equal(await c.text("#sText"), "Die Sitzung ist beendet. Sie können das ENET-Kabel jetzt abziehen und dieses Fenster schließen.");
  assert.equal(await c.hidden("#review"), false);
  assert.equal(await c.hidden("#steps"), true);
  assert.equal(await page.getAttribute("#l2", "class"), "link");
  assert.equal(await c.text("#s-qz small"), "Sitzung beendet");
  assert.equal(await page.isDisabled("#ctext"), true);
  assert.equal(await page.getAttribute("#ctext", "placeholder"), "Sitzung beendet – bei Fragen: " + PHONE);
  await page.screenshot({ path: path.join(ARTIFACTS, "page-ended.png"), fullPage: true });

  // The QR code, read by zbar from a screenshot, is the review URL.
  const shot = path.join(ARTIFACTS, "page-qr.png");
  await page.locator("#qr").screenshot({ path: shot });
  const box = await page.locator("#qr").boundingBox();
  assert.equal(Math.round(box.width), 104);
  const big = path.join(ARTIFACTS, "page-qr-x4.png");
  execFileSync("convert", [shot, "-bordercolor", "white", "-border", "8", "-filter", "point", "-resize", "400%", big]);
  const decoded = execFileSync("zbarimg", ["--quiet", "--raw", big]).toString().trim();
  assert.equal(decoded, REVIEW_URL);

  await page.click("#rate");
  assert.equal(await c.text("#rate"), "Danke!");
  for (let i = 0; i < 40 && srv.calls("bewerten").length === 0; i++) await sleep(25);
  assert.equal(srv.calls("bewerten").length, 1);

  // "Achtung" wins over the ended state; the review card stays.
  await c.status(live({ werkstatt: false, fehler: "Keine Verbindung zum Netz." }));
  await c.run();
  assert.equal(await c.text("#sTitle"), "Achtung");
  assert.equal(await c.text("#sText"), "Keine Verbindung zum Netz.");
  assert.equal(await page.getAttribute("#badge", "class"), "badge bad");
  assert.equal(await c.hidden("#review"), false);

  // A technician who comes back starts a new session, timer from 0.
  await c.status(live());
  await c.run();
  assert.equal(await c.hidden("#review"), true);
  assert.match(await c.text("#meta"), /Sitzung 0:00/);
});

test("back within 8 s continues the session and its timer", async (t) => {
  const c = await open(t, live());
  await c.run(7000);
  await c.status(live({ werkstatt: false }));
  await c.run(700);
  await c.run(7000);
  await c.status(live({ tcp: 2 }));
  await c.run(700);
  assert.match(await c.text("#meta"), /Diagnose läuft\s*Sitzung 0:16/);
  assert.equal(await c.page.getAttribute("#flow", "class"), "card flow busy");
});

test("no adapter while connected: restart hint only after an adapter was seen", async (t) => {
  const c = await open(t, live({ adapter: "", cars: null }));
  assert.equal(await c.text("#sTitle"), "ENET-Kabel einstecken");
  assert.equal(await c.page.getAttribute("#badge use", "href"), "#i-cable");
  await c.status(live());
  await c.run();
  await c.status(live({ adapter: "", cars: null }));
  await c.run();
  assert.equal(await c.text("#sTitle"), "Bitte kurz warten");
  assert.equal(
    await c.text("#sText"),
    "Das Fahrzeug startet gerade neu – das ist beim Codieren normal. Bitte Kabel stecken und Zündung eingeschaltet lassen.",
  );
});

test("steps and messages follow the status", async (t) => {
  const c = await open(t, live({ netz: false, adapter: "", cars: null, werkstatt: false }));
  const cases = [
    [{ netz: false, adapter: "", cars: null, werkstatt: false }, "Verbindung wird aufgebaut", ["wait", "wird aufgebaut …"], ["idle", "–"]],
    [{ netz: false, adapter: "", cars: null, werkstatt: false, fehler: "Netz kaputt." }, "Achtung", ["bad", "wird aufgebaut …"], ["idle", "–"]],
    [{ adapter: "eth0", cars: [], werkstatt: false }, "Zündung einschalten", ["ok", "verbunden"], ["wait", "wird gesucht …"]],
    [{ cars: [{ vin: "ABCDEFGHIJKLMNOPQ" }], werkstatt: false }, "Alles bereit", ["ok", "verbunden"], ["ok", "FIN ABC DEFGHI JKLMNOPQ"]],
    [{ cars: [{ vin: "ABCDEFGH" }] }, "Quazeno® arbeitet an Ihrem Fahrzeug", ["ok", "verbunden"], ["ok", "FIN ABCDEFGH"]],
    [{ cars: [{ vin: "" }, { vin: "ZZZ" }] }, "Quazeno® arbeitet an Ihrem Fahrzeug", ["ok", "verbunden"], ["ok", "FIN ?"]],
  ];
  for (const [over, title, netz, auto] of cases) {
    await c.status(live(over));
    await c.run();
    assert.equal(await c.text("#sTitle"), title, JSON.stringify(over));
    assert.equal(await c.page.getAttribute("#s-netz .si", "class"), "si " + netz[0]);
    assert.equal(await c.text("#s-netz small"), netz[1]);
    assert.equal(await c.page.getAttribute("#s-auto .si", "class"), "si " + auto[0]);
    assert.equal(await c.text("#s-auto small"), auto[1], JSON.stringify(over));
  }
});

test("chat: a new technician message on a full history (200) still alerts", async (t) => {
  const full = Array.from({ length: 200 }, (_, i) => chat(i % 2 ? "kunde" : "werkstatt", "Nachricht " + i, "09:00"));
  const c = await open(t, live({ chat: full }));
  const { page } = c;
  assert.equal(await c.hidden("#cneu"), true, "messages present at load raise no alert");
  await c.status(live({ chat: [...full.slice(1), chat("werkstatt", "Noch eine Frage", "10:05")] }));
  await c.run();
  assert.equal(await c.hidden("#cneu"), false, "the history stayed 200 long, yet a message came");
  assert.equal(await page.evaluate(() => window.__osc), 2, "two beeps");
  await page.click("#chat"); // read
  await c.status(live({ chat: [...full.slice(2), chat("werkstatt", "Noch eine Frage", "10:05"), chat("kunde", "Ja?", "10:06")] }));
  await c.run();
  assert.equal(await c.hidden("#cneu"), true, "the customer's own message raises nothing");
});

test("chat: alerts only for new technician messages, text stays text", async (t) => {
  const three = [chat("werkstatt", "Hallo"), chat("kunde", "Hi"), chat("werkstatt", "Zündung an?"), chat("werkstatt", "Danke")];
  const c = await open(t, live({ chat: three }));
  const { page, srv } = c;
  assert.equal(await c.hidden("#chat"), false);
  assert.equal(await c.hidden("#cneu"), true, "messages present at load raise no alert");
  assert.equal(await page.evaluate(() => window.__osc), 0);

  const four = [...three, chat("werkstatt", '<b>fett</b> & <img src=x onerror="window.__pwned=1">\nzweite Zeile', "10:01")];
  await c.status(live({ chat: four, tcp: 1 }));
  await c.run();
  assert.equal(await c.hidden("#cneu"), false);
  assert.equal(await page.getAttribute("#chat", "class"), "card neu");
  assert.equal(await page.evaluate(() => window.__osc), 2, "two beeps");
  const last = page.locator("#verlauf .msg").last();
  assert.equal(await last.locator(".t").textContent(), '<b>fett</b> & <img src=x onerror="window.__pwned=1">\nzweite Zeile');
  assert.equal(await last.locator(".m").textContent(), "Quazeno® · 10:01");
  assert.equal(await page.locator("#verlauf b, #verlauf img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("#verlauf .msg.kunde .m").first().textContent(), "Sie · 10:00");

  // A customer message raises nothing.
  await page.click("#chat"); // read
  assert.equal(await c.hidden("#cneu"), true);
  await c.status(live({ chat: [...four, chat("kunde", "Alles klar", "10:02")], tcp: 1 }));
  await c.run();
  assert.equal(await c.hidden("#cneu"), true);
  assert.equal(await page.evaluate(() => window.__osc), 2);

  // Enter sends, Shift+Enter makes a new line; the text is trimmed.
  await page.click("#ctext");
  await page.keyboard.type("  Erste Zeile");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("zweite  ");
  assert.equal(srv.calls("chat").length, 0);
  const h1 = (await page.locator("#ctext").boundingBox()).height;
  await page.keyboard.press("Enter");
  await waitFor(page, () => document.getElementById("ctext").value === "");
  assert.deepEqual(srv.calls("chat").at(-1).fields, { text: "Erste Zeile\nzweite" });
  const h0 = (await page.locator("#ctext").boundingBox()).height;
  assert.ok(h1 > h0, `text box grows with its content (${h1} > ${h0})`);

  // A failed send keeps the text and shows the message.
  await srv.send({ fail: { chat: "Ihr Techniker ist gerade nicht verbunden." } });
  await page.fill("#ctext", "Noch da?");
  await page.click("#csend");
  await waitFor(page, () => document.getElementById("cerr").textContent !== "");
  assert.equal(await c.text("#cerr"), "Ihr Techniker ist gerade nicht verbunden.");
  assert.equal(await page.inputValue("#ctext"), "Noch da?");

  await page.screenshot({ path: path.join(ARTIFACTS, "page-live-chat.png"), fullPage: true });
});

test("chat card: hidden without technician and messages, empty hint with technician", async (t) => {
  const c = await open(t, live({ werkstatt: false }));
  assert.equal(await c.hidden("#chat"), true);
  await c.status(live());
  await c.run();
  assert.equal(await c.hidden("#chat"), false);
  assert.equal(await c.text("#verlauf"), "Haben Sie eine Frage? Schreiben Sie uns hier – Ihr Techniker sieht es sofort.");
  assert.equal(await c.page.getAttribute("#ctext", "placeholder"), "Ihre Nachricht …");
  assert.equal(await c.page.isEnabled("#ctext"), true);
});

test("a refused token shows nothing but the header", async (t) => {
  const c = await open(t, live(), { clock: false });
  const url = new URL(await c.srv.url);
  url.searchParams.set("t", "0".repeat(32));
  const res = await c.page.goto(url.toString());
  assert.equal(res.status(), 404);
});

test("werkstatt page: a copy of the program with the key trailer, an old key replaced", async (t) => {
  const c = await open(t, { code: "" }, { clock: false });
  const { page } = c;
  await page.goto(new URL("/assets/werkstatt.html", await c.srv.url).toString());
  const program = Buffer.from([0x4d, 0x5a, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0xff, 0xff, 0x51]);
  const trailer = (key) => {
    const k = Buffer.from(key, "utf8");
    const n = Buffer.alloc(4);
    n.writeUInt32LE(k.length);
    return Buffer.concat([k, n, Buffer.from("QZRKEY01")]);
  };
  const build = async (buffer, key, code) => {
    await page.setInputFiles("#prog", { name: "QuazenoRemote.exe", mimeType: "application/octet-stream", buffer });
    await page.fill("#key", key);
    await page.fill("#code", code);
    const [dl] = await Promise.all([page.waitForEvent("download"), page.click("#go")]);
    const chunks = [];
    for await (const ch of await dl.createReadStream()) chunks.push(ch);
    return { name: dl.suggestedFilename(), bytes: Buffer.concat(chunks) };
  };

  const first = await build(program, "tskey-kunde-1", "123456");
  assert.equal(first.name, "QuazenoRemote-123456.exe");
  assert.deepEqual(first.bytes, Buffer.concat([program, trailer("tskey-kunde-1")]));

  const again = await build(first.bytes, "tskey-ä", "");
  assert.equal(again.name, "QuazenoRemote.exe");
  assert.deepEqual(again.bytes, Buffer.concat([program, trailer("tskey-ä")]));

  await page.fill("#key", "");
  await page.click("#go");
  assert.equal(await c.text("#msg"), "Der Schlüssel muss 1 bis 4096 Bytes lang sein.");
});

test("reduced motion: no animation, no running dots", async (t) => {
  const c = await open(t, live({ tcp: 1, cars: null }));
  const style = () =>
    c.page.evaluate(() => ({
      dots: getComputedStyle(document.querySelector(".dots")).display,
      spinner: getComputedStyle(document.querySelector("#s-auto .si")).animationName,
      link: getComputedStyle(document.getElementById("l1")).animationName,
    }));
  assert.deepEqual(await style(), { dots: "block", spinner: "spin", link: "run" });
  await c.page.emulateMedia({ reducedMotion: "reduce" });
  assert.deepEqual(await style(), { dots: "none", spinner: "none", link: "none" });
});
