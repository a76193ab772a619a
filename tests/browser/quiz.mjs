// Answers the sample quiz in headless Chromium and checks the thank-you page.
// Usage: node quiz.mjs QUIZ_URL SCREENSHOT_PATH USER_DATA_DIR
// Prints one JSON line with what the page showed; exits non-zero on any failure.
import { chromium } from "playwright-core";

const [quizUrl, screenshotPath, userDataDir] = process.argv.slice(2);
if (!quizUrl || !screenshotPath || !userDataDir) {
  console.error("usage: node quiz.mjs QUIZ_URL SCREENSHOT_PATH USER_DATA_DIR");
  process.exit(2);
}

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  timeout: 60000,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});
try {
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(quizUrl);
  await page.fill("#StudentName", "Zoë");
  await page.fill("#zdStudentEmail", "zoe@pupils.example");
  await page.check('input[name="Q1"][value="Mercury"]');
  await page.check('input[name="Q2"][value="Saturn"]');
  await page.check('input[name="Q3"][value="Saturn"]');
  await page.check('input[name="Q3"][value="Uranus"]');
  await page.check('input[name="Q4"][value="8 minutes"]');
  await Promise.all([page.waitForURL("**/cgi-bin/zdmail"), page.click("#send")]);
  const title = await page.title();
  const text = (await page.textContent("body")).trim();
  await page.screenshot({ path: screenshotPath });
  console.log(JSON.stringify({ title, text }));
} finally {
  await context.close();
}
