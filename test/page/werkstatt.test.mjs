// The workshop page in chromium beyond the copy makers' table (that runs in
// page.test.mjs): how a finished copy is reported, and a file far larger
// than the customer program. The page is opened from its folder, as a
// technician gets it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, mkdtempSync, openSync, rmSync, ftruncateSync, readFileSync, writeSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const WERKSTATT = path.resolve(HERE, "../../internal/ui/assets/werkstatt.html");
const FILES = path.resolve(HERE, "../keytrailer/files.py");

let browser, tmp;
before(async () => {
  browser = await launchChromium();
  tmp = mkdtempSync(path.join(os.tmpdir(), "werkstatt-page-"));
  execFileSync("/usr/bin/python3", [FILES, tmp]);
});
after(async () => {
  await browser?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// Submits the form; the message's text and the colour of each of its parts.
async function submit(t, file, key) {
  const page = await browser.newPage();
  t.after(() => page.close());
  const downloads = [];
  page.on("download", (d) => downloads.push(d));
  await page.goto("file://" + WERKSTATT);
  await page.setInputFiles("#prog", file);
  await page.fill("#key", key);
  await page.click("#go");
  await page.waitForFunction(() => document.getElementById("msg").textContent !== "", null, { timeout: 60000 });
  return page.evaluate(() => {
    const msg = document.getElementById("msg");
    const colour = (e) => getComputedStyle(e).color;
    const parts = [...msg.childNodes]
      .filter((n) => n.textContent.trim() !== "")
      .map((n) => [n.textContent.trim(), colour(n.nodeType === Node.TEXT_NODE ? msg : n)]);
    return { text: msg.textContent, kind: msg.className, parts };
  }).then((r) => ({ ...r, downloads: downloads.length }));
}

const GREEN = "rgb(60, 207, 110)";
const RED = "rgb(255, 91, 79)";

test("a copy of an unsigned program is made, and that it is unsigned is a warning, not good news", async (t) => {
  const got = await submit(t, path.join(tmp, "unsigned.exe"), "tskey-auth-k1");
  assert.equal(got.text, "Fertig: Quazeno-Remote.exe wird gespeichert. Das Programm ist nicht signiert.");
  assert.equal(got.kind, "ok");
  assert.equal(got.parts.length, 2, JSON.stringify(got.parts));
  assert.deepEqual(got.parts[0], ["Fertig: Quazeno-Remote.exe wird gespeichert.", GREEN]);
  assert.equal(got.parts[1][0], "Das Programm ist nicht signiert.");
  assert.ok(![GREEN, RED].includes(got.parts[1][1]), "the note's colour: " + got.parts[1][1]);
  assert.equal(got.downloads, 1);

  const signed = await submit(t, path.join(tmp, "signed.exe"), "tskey-auth-k1");
  assert.deepEqual(signed.parts, [
    ["Fertig: Quazeno-Remote.exe wird gespeichert. Das Programm ist signiert; die Signatur bleibt gültig.", GREEN],
  ]);
});

test("a file far larger than the program is refused by its size, and nothing is saved", async (t) => {
  // A sparse file: a program's front, then 1 GiB of nothing on the disk.
  const big = path.join(tmp, "riesig.exe");
  const fd = openSync(big, "w");
  writeSync(fd, readFileSync(path.join(tmp, "unsigned.exe")));
  ftruncateSync(fd, 1024 * 1024 * 1024);
  closeSync(fd);
  const got = await submit(t, big, "tskey-auth-k1");
  assert.equal(got.text,
    "„riesig.exe“ ist viel größer als das Kundenprogramm (1024 MB). Bitte kunde.exe oder eine schon erstellte Kopie auswählen.");
  assert.equal(got.kind, "bad");
  assert.equal(got.downloads, 0);
});
