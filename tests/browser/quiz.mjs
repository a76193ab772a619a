// Answers the sample quiz in headless Chromium once per student name, going back to the quiz by
// the thank-you page's link each time, and reports what every thank-you page showed.
// Usage: node quiz.mjs QUIZ_URL SCREENSHOT_PATH USER_DATA_DIR NAME...
// Prints one JSON line (a list of {title, score, quizUrlAfterBack}); exits non-zero on any failure.
import { launchChromium } from "./launch.mjs";

const [quizUrl, screenshotPath, userDataDir, ...names] = process.argv.slice(2);
if (!quizUrl || !screenshotPath || !userDataDir || names.length === 0) {
  console.error("usage: node quiz.mjs QUIZ_URL SCREENSHOT_PATH USER_DATA_DIR NAME...");
  process.exit(2);
}

const context = await launchChromium(userDataDir);
try {
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(quizUrl);
  const shown = [];
  for (const [i, name] of names.entries()) {
    await page.fill("#StudentName", name);
    await page.fill("#zdStudentEmail", `student${i}@pupils.example`);
    await page.check('input[name="Q1"][value="Mercury"]');
    await page.check('input[name="Q2"][value="Saturn"]');
    await page.check('input[name="Q3"][value="Saturn"]');
    await page.check('input[name="Q3"][value="Uranus"]');
    await page.check('input[name="Q4"][value="8 minutes"]');
    await Promise.all([page.waitForURL("**/cgi-bin/zdmail"), page.click("#send")]);
    const title = await page.title();
    const score = (await page.textContent("#score")).trim();
    await page.screenshot({ path: screenshotPath });
    await Promise.all([page.waitForURL("**/quiz.html"), page.click("#back")]);
    shown.push({ title, score, quizUrlAfterBack: page.url() });
  }
  console.log(JSON.stringify(shown));
} finally {
  await context.close();
}
