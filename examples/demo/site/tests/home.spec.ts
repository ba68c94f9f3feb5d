import { expect, test } from "@playwright/test";

const home = "<h1>Demo</h1><nav><a href='#shapes'>shapes</a> <a href='#greeter'>greeter</a></nav>";

test("shows the title", async ({ page }) => {
  await page.setContent(home);
  await expect(page.locator("h1")).toHaveText("Demo");
});

test("links every part", async ({ page }) => {
  await page.setContent(home);
  await expect(page.locator("nav a")).toHaveCount(2);
});
