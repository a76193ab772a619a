// Opens each form page at a phone's width (390 px), sends its form to the gateway, and reports
// what the answer page shows: its status, the height of its text as laid out, whether it fits the
// width, and where its link back leads.
// Usage: node pages.mjs SCREENSHOT_DIR USER_DATA_DIR FORM_URL...
// Prints one JSON line (a list of {status, title, textHeight, fontSize, fits, viewport, back});
// exits non-zero on any failure.
import { launchChromium } from "./launch.mjs";

const [screenshotDir, userDataDir, ...formUrls] = process.argv.slice(2);
if (!screenshotDir || !userDataDir || formUrls.length === 0) {
  console.error("usage: node pages.mjs SCREENSHOT_DIR USER_DATA_DIR FORM_URL...");
  process.exit(2);
}

const context = await launchChromium(userDataDir, {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 3,
  isMobile: true,
  hasTouch: true,
});
try {
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const shown = [];
  for (const [i, formUrl] of formUrls.entries()) {
    await page.goto(formUrl);
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().includes("/cgi-bin/zdmail")),
      page.click("#send"),
    ]);
    await page.waitForLoadState();
    const measured = await page.evaluate(() => {
      // The height of the first line of the page's sentence, as the browser laid it out.
      const sentence = document.querySelector("p");
      const range = document.createRange();
      range.selectNodeContents(sentence);
      const line = range.getClientRects()[0];
      const link = document.querySelector("a");
      const viewport = document.querySelector('meta[name="viewport"]');
      return {
        title: document.title,
        textHeight: line ? line.height : 0,
        fontSize: parseFloat(getComputedStyle(sentence).fontSize),
        fits: document.documentElement.scrollWidth <= window.innerWidth,
        viewport: viewport ? viewport.content : null,
        back: link ? link.href : null,
      };
    });
    await page.screenshot({ path: `${screenshotDir}/page${i}.png` });
    shown.push({ status: response.status(), ...measured });
  }
  console.log(JSON.stringify(shown));
} finally {
  await context.close();
}
