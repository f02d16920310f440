// Makes one copy with the workshop page in chromium, as a technician does:
//
//   node werkstatt_copy.mjs EINGABE.exe SCHLUESSEL CODE AUSGABE.exe [SEITE.html]
//
// SEITE.html is the page to use (default: the source's, for "tskey-" keys).
// Prints the page's message; exit code 1 when the page refused.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";

const [input, key, code, output, pagePath] = process.argv.slice(2);
const page_ = pagePath
  ? path.resolve(pagePath)
  : path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../internal/ui/assets/werkstatt.html");

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.goto("file://" + page_);
  await page.setInputFiles("#prog", input);
  await page.fill("#key", key);
  await page.fill("#code", code);
  const download = page.waitForEvent("download", { timeout: 60000 }).catch(() => null);
  await page.click("#go");
  await page.waitForFunction(() => document.getElementById("msg").textContent !== "", null, { timeout: 60000 });
  console.log(await page.textContent("#msg"));
  if ((await page.getAttribute("#msg", "class")) !== "ok") process.exitCode = 1;
  else await (await download).saveAs(output);
} finally {
  await browser.close();
}
